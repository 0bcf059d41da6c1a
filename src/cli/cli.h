#pragma once
// The headless sub-commands of ostmere-launcher (update, repair, play, status,
// -h/--help, --version), and --verbose for the first three.

namespace ostmere {

// Runs the sub-command named by argv[1] (argc >= 2) without any window and
// returns the process's exit status.
[[nodiscard]] int run_cli(int argc, char** argv);

}  // namespace ostmere
