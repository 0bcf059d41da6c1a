#pragma once
// The launcher program with its window: start-up, then the event loop until
// the launcher state asks to end.

namespace ostmere {

// Runs on the main thread and returns the program's exit status: 0 when the
// launcher ends normally; non-zero after "failed to create launcher window: "
// or "Error: " (web view) was written to standard error. Without a display
// the failure line is followed by one that points to the sub-commands. Every
// update worker and client watcher it started has been joined when it
// returns (see LauncherState for why that never waits for a run or a client).
[[nodiscard]] int run_launcher_app();

}  // namespace ostmere
