// Drives install_initial_package for bench/package.sh:
//
//   package_bench <server folder> <client folder>
//       reads the manifest of a folder written by `ostmere-publish --package`,
//       creates <client folder>/.ostmere-update/files and unpacks the
//       manifest's package into it, as a first installation does after the
//       download (every entry hashed and checked, the staged files made
//       durable by one sync of the file system).
//
// Not a Google Benchmark: the peers it is compared with (`bsdtar -xf`,
// `unzip -q`) are whole programs, so it is timed as one, in interleaved
// rounds with them.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "updater/bootstrap/initial_package.h"
#include "updater/manifest/manifest.h"
#include "updater/progress.h"
#include "updater/settings.h"

int main(int argc, char** argv) {
    using namespace ostmere;
    namespace fs = std::filesystem;
    if (argc != 3) {
        std::cerr << "usage: package_bench <server folder> <client folder>\n";
        return 2;
    }
    const fs::path server = argv[1];
    const fs::path staging = fs::path(argv[2]) / ".ostmere-update";
    std::ifstream in(server / "v1" / std::string(platform_name) / "manifest.json", std::ios::binary);
    const std::string json(std::istreambuf_iterator<char>(in), {});
    auto manifest = read_manifest(json);
    if (!manifest || !manifest->bootstrap) {
        std::cerr << "no manifest with a package in " << server << '\n';
        return 2;
    }
    fs::create_directories(staging / "files");
    const std::atomic<bool> cancel{false};
    NullProgressSink sink;
    auto installed = install_initial_package(InitialPackageOptions{.package_file = server / manifest->bootstrap->path,
                                                                   .staging_folder = staging,
                                                                   .files = manifest->files,
                                                                   .cancel_requested = cancel,
                                                                   .progress = sink});
    if (!installed) {
        std::cerr << installed.error().message << '\n';
        return 1;
    }
    return 0;
}
