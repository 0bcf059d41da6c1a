// Reads arbitrary bytes as an initial package for a small build: whatever the
// archive's names, sizes, modes and contents say, nothing may be written
// outside the staging files folder, and only under the entries' positions.

#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One scratch folder per process, removed when the fuzzer exits.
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
    const fs::path package = root / "package.zip";
    const fs::path staging = root / "stage" / ".ostmere-update";
    fs::remove_all(root / "stage");
    fs::create_directories(staging / "files");
    {
        std::ofstream out(package, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }

    std::atomic<bool> cancel{false};
    ostmere::NullProgressSink progress;
    (void)ostmere::install_initial_package({.package_file = package,
                                            .staging_folder = staging,
                                            .files = build_files(),
                                            .cancel_requested = cancel,
                                            .progress = progress});

    // Only the slots "0", "1", "2" may exist, all inside `files`.
    for (const auto& entry : fs::recursive_directory_iterator(root / "stage")) {
        const std::string relative = fs::relative(entry.path(), root / "stage").string();
        if (relative == ".ostmere-update" || relative == ".ostmere-update/files") continue;
        if (relative != ".ostmere-update/files/0" && relative != ".ostmere-update/files/1" &&
            relative != ".ostmere-update/files/2") {
            std::abort();
        }
    }
    return 0;
}
