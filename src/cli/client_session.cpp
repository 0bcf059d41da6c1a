/*
 * Starts the client and blocks until it ends; a failed start or a report from the wait becomes the
 * error.
 */
#include "cli/client_session.h"

#include <utility>

#include "updater/client_start.h"

namespace ostmere {

Result<void> run_client_to_end(const std::filesystem::path& client_folder) {
    Result<StartedClient> client = start_client(client_folder);
    if (!client) return fail(client.error());
    if (auto report = wait_for_client(std::move(*client))) return fail(std::move(*report));
    return {};
}

}  // namespace ostmere
