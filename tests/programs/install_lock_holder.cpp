// Holds the install lock of a client folder for another process's test.
//   install_lock_holder hold <client folder>: takes the lock, prints "held" or
//     "error: <message>", then waits until its standard input closes.
//   install_lock_holder hold-replaced <client folder>: the same, but SIGUSR1
//     renames <client folder>/.ostmere.lock.new over .ostmere.lock (a test
//     sends it, through strace, while the lock is being taken).
//   install_lock_holder idle: prints "idle" and waits the same way (a started
//     program that must not inherit anything).
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "updater/install/install_lock.h"

namespace {

std::string replacement;
std::string lock_file;

extern "C" void replace_lock_file(int) { std::rename(replacement.c_str(), lock_file.c_str()); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::optional<ostmere::InstallLock> lock;
    const bool replaced = std::strcmp(argv[1], "hold-replaced") == 0;
    if ((std::strcmp(argv[1], "hold") == 0 || replaced) && argc == 3) {
        if (replaced) {
            lock_file = std::string(argv[2]) + "/.ostmere.lock";
            replacement = lock_file + ".new";
            std::signal(SIGUSR1, replace_lock_file);
        }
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
