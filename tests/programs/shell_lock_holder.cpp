// Holds the install lock of the client folder argv[1] from another process:
// takes it, writes "locked\n" to standard output, and keeps it until its
// standard input reaches the end. Exit status 1 when the lock cannot be taken.

#include <cstdio>
#include <iostream>

#include "updater/install/install_lock.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    auto lock = ostmere::take_install_lock(argv[1]);
    if (!lock) {
        std::fprintf(stderr, "%s\n", lock.error().message.c_str());
        return 1;
    }
    std::fputs("locked\n", stdout);
    std::fflush(stdout);
    while (std::cin.get() != std::char_traits<char>::eof()) {
    }
    return 0;
}
