#include "shell/client_launch.h"

#include <thread>
#include <utility>

#include "updater/client_start.h"

namespace ostmere {

Result<void> launch_client(const std::filesystem::path& client_folder, EventSender sender) {
    Result<StartedClient> client = start_client(client_folder);
    if (!client) return fail(client.error());
    // The watcher owns the child and the lock; nobody joins it.
    std::thread([client = std::move(*client), sender = std::move(sender)]() mutable {
        sender.post(ClientExited{wait_for_client(std::move(client))});
    }).detach();
    return {};
}

}  // namespace ostmere
