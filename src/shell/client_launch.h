#pragma once
// The window's Play: the client start-and-wait of updater/client_start.h, with
// the wait on a watcher thread so that the main thread goes on.

#include <filesystem>
#include <thread>

#include "base/error.h"
#include "shell/event_sender.h"

namespace ostmere {

// `start_client` on `client_folder` (its errors unchanged: nothing started,
// lock not held), then a watcher thread that runs `wait_for_client` and posts
// its report as exactly one `ClientExited` through `sender`. Returns without
// waiting for the client. Called on the main thread.
//
// The result is the watcher thread. Destroying it joins it, which waits for
// the client's end: the owner keeps it until the `ClientExited` has arrived.
[[nodiscard]] Result<std::jthread> launch_client(const std::filesystem::path& client_folder, EventSender sender);

}  // namespace ostmere
