#pragma once
// The launcher window lives in a module of its own, libostmere-window.so,
// which alone links GTK and WebKitGTK: the headless sub-commands never load
// them, and the program loads the module only to open the window.

#include <filesystem>
#include <vector>

namespace ostmere {

inline constexpr char window_module_file_name[] = "libostmere-window.so";
// The module's one entry point, `extern "C" int ostmere_window_main()`: runs
// the launcher window on the calling (main) thread until it ends and returns
// the exit status (shell/launcher_app.h).
inline constexpr char window_entry_symbol[] = "ostmere_window_main";
using WindowEntry = int (*)();

// Where the program looks for the module, in this order: beside the
// executable (the build folder), then in `installed_folder` taken from the
// executable's folder (an installed program: "../lib/ostmere-launcher").
[[nodiscard]] std::vector<std::filesystem::path> window_module_candidates(
    const std::filesystem::path& program_folder, const std::filesystem::path& installed_folder);

// Loads the first candidate that exists, runs the window and ends the process
// with its status, without unloading the module or running static
// destructors: the toolkit and the web view keep threads that nobody joins.
// When the module cannot be found or loaded, "failed to create launcher
// window: " and why go to stderr and the status is 1. Main thread only.
[[noreturn]] void run_window_and_exit();

}  // namespace ostmere
