// Holds the install lock of a client folder for another process's test.
//   install_lock_holder hold <client folder>: takes the lock, prints "held" or
//     "error: <message>", then waits until its standard input closes.
//   install_lock_holder idle: prints "idle" and waits the same way (a started
//     program that must not inherit anything).
#include <cstdio>
#include <cstring>
#include <optional>

#include "updater/install_lock.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::optional<ostmere::InstallLock> lock;
    if (std::strcmp(argv[1], "hold") == 0 && argc == 3) {
        auto taken = ostmere::take_install_lock(argv[2]);
        if (!taken) {
            std::printf("error: %s\n", taken.error().message.c_str());
            return 1;
        }
        lock = std::move(*taken);
        std::printf("held\n");
    } else if (std::strcmp(argv[1], "idle") == 0) {
        std::printf("idle\n");
    } else {
        return 2;
    }
    std::fflush(stdout);
    while (std::fgetc(stdin) != EOF) {
    }
    return 0;
}
