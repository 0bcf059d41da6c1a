// Reads arbitrary bytes as an initial package for a small build: whatever the
// archive's names, sizes, modes and contents say, nothing may be written
// anywhere but the staging slots of the entries' positions.
//
// The install runs on a thread with a file-system view of its own whose root
// is a fresh scratch folder (unshare(CLONE_FS), then chroot): a name that
// climbs out with "../" or starts with "/" still lands in that folder, where
// the walk after the install finds it.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/sha256.h"
#include "updater/bootstrap/initial_package.h"

namespace {

namespace fs = std::filesystem;

ostmere::FileEntry file(std::string path, std::string content, bool executable = false) {
    return {std::move(path), content.size(), ostmere::sha256_hex(content), executable, std::nullopt};
}

const std::vector<ostmere::FileEntry>& build_files() {
    static const std::vector<ostmere::FileEntry> files = [] {
        std::vector<ostmere::FileEntry> made{
            file("Tessil.app/Contents/MacOS/Tessil", "#!/bin/sh\n", true),
            file("Tessil.app/Contents/Resources/Data/a.dat", "a"),
        };
        made.push_back({"Tessil.app/Contents/Resources/Data/current", 5, ostmere::sha256_hex("a.dat"), false,
                        std::string("a.dat")});
        return made;
    }();
    return files;
}

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "zip_entry_fuzz: %s\n", what.c_str());
    std::abort();
}

void write_text(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::close(fd) != 0) {
        die(std::string("cannot write ") + path + ": " + std::strerror(errno));
    }
}

// Paths below the scratch root that may exist after an install: the package,
// the staging folder and the build's slots.
const std::set<std::string>& allowed_paths() {
    static const std::set<std::string> allowed = [] {
        std::set<std::string> made = {"package.zip", "client", "client/.ostmere-update",
                                      "client/.ostmere-update/files"};
        for (std::size_t i = 0; i < build_files().size(); ++i) {
            made.insert("client/.ostmere-update/files/" + std::to_string(i));
        }
        return made;
    }();
    return allowed;
}

}  // namespace

// Changing a thread's root folder needs CAP_SYS_CHROOT: without root, the
// process becomes root of a user namespace of its own, which it can only do
// while it has one thread, before the fuzzing starts.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (::geteuid() == 0) return 0;
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER) != 0) die(std::string("cannot enter a user namespace: ") + std::strerror(errno));
    write_text("/proc/self/setgroups", "deny");
    write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One scratch folder per process, emptied before each input and removed
    // when the fuzzer exits.
    struct Scratch {
        fs::path path = fs::temp_directory_path() / ("ostmere-zip-fuzz-" + std::to_string(::getpid()));
        Scratch() { fs::create_directories(path); }
        ~Scratch() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    };
    static const Scratch scratch;
    const fs::path& root = scratch.path;
    for (const auto& entry : fs::directory_iterator(root)) fs::remove_all(entry.path());
    fs::create_directories(root / "client/.ostmere-update/files");
    {
        std::ofstream out(root / "package.zip", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }

    std::thread([jail = root] {
        if (::unshare(CLONE_FS) != 0) die(std::string("unshare(CLONE_FS): ") + std::strerror(errno));
        if (::chroot(jail.c_str()) != 0 || ::chdir("/") != 0) die(std::string("chroot: ") + std::strerror(errno));
        std::atomic<bool> cancel{false};
        ostmere::NullProgressSink progress;
        (void)ostmere::install_initial_package({.package_file = "/package.zip",
                                                .staging_folder = "/client/.ostmere-update",
                                                .files = build_files(),
                                                .cancel_requested = cancel,
                                                .progress = progress});
    }).join();

    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string relative = entry.path().lexically_relative(root).generic_string();
        if (!allowed_paths().contains(relative)) die("written outside the staging slots: /" + relative);
    }
    return 0;
}
