// ostmere-launcher: the launcher window without arguments, a headless
// sub-command with one. The window is a module loaded only for the window,
// so the sub-commands start without the GUI toolkit.

#include "cli/cli.h"
#include "window_module.h"

int main(int argc, char** argv) {
    if (argc > 1) return ostmere::run_cli(argc, argv);
    ostmere::run_window_and_exit();
}
