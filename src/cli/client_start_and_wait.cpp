/*
 * Starts the client, calls `started` only if that succeeded, then blocks until the end; a report
 * from the wait becomes the error.
 */
#include "cli/client_start_and_wait.h"

#include <utility>

#include "updater/client_start.h"

namespace ostmere {

Result<void> start_client_and_wait(const std::filesystem::path& client_folder, FunctionRef<void()> started) {
    Result<StartedClient> client = start_client(client_folder);
    if (!client) return fail(client.error());
    started();
    if (auto report = wait_for_client(std::move(*client))) return fail(std::move(*report));
    return {};
}

}  // namespace ostmere
