// ostmere-launcher: the launcher window without arguments, a headless
// sub-command with one.

#include <cstdio>
#include <cstdlib>

#include "cli/cli.h"
#include "shell/launcher_app.h"

int main(int argc, char** argv) {
    if (argc > 1) return ostmere::run_cli(argc, argv);
    int status = ostmere::run_launcher_app();
    // Update workers and client watchers are never joined; ending without
    // running static destructors keeps a still-running worker from touching
    // torn-down globals.
    std::fflush(nullptr);
    std::_Exit(status);
}
