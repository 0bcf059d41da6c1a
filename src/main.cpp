// ostmere-launcher: the launcher window without arguments, a headless
// sub-command with one.

#include <cstdio>
#include <cstdlib>

#include "cli/cli.h"
#include "shell/launcher_app.h"

int main(int argc, char** argv) {
    if (argc > 1) return ostmere::run_cli(argc, argv);
    int status = ostmere::run_launcher_app();
    // Our own threads (update workers, client watchers) are joined by now.
    // The toolkit and the web view keep threads of their own that nobody
    // joins; ending without static destructors keeps them from touching
    // torn-down globals.
    std::fflush(nullptr);
    std::_Exit(status);
}
