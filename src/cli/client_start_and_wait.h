#pragma once
// The terminal's `play`: the client start-and-wait of updater/client_start.h
// on the calling thread, without a watcher thread.

#include <filesystem>

#include "base/error.h"
#include "base/function_ref.h"

namespace ostmere {

// `start_client` on `client_folder` (its errors unchanged), `started` once
// the client runs, then `wait_for_client`. Success: the client exited with status 0; otherwise the
// wait's report is the error. Blocks the calling thread for the client's
// whole life.
[[nodiscard]] Result<void> start_client_and_wait(const std::filesystem::path& client_folder,
                                                   FunctionRef<void()> started);

}  // namespace ostmere
