#include "shell/client_launch.h"

#include <utility>

#include "updater/client_start.h"

namespace ostmere {

Result<std::jthread> launch_client(const std::filesystem::path& client_folder, EventSender sender) {
    Result<StartedClient> client = start_client(client_folder);
    if (!client) return fail(client.error());
    // The watcher owns the child and the lock.
    return std::jthread([client = std::move(*client), sender = std::move(sender)]() mutable {
        sender.post(ClientExited{wait_for_client(std::move(client))});
    });
}

}  // namespace ostmere
