// The entry point of the window module (window_module.h): the only symbol it
// exports.

#include "shell/launcher_app.h"

extern "C" __attribute__((visibility("default"))) int ostmere_window_main() {
    return ostmere::run_launcher_app();
}
