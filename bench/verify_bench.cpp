// Drives the verification scan for bench/verify.sh.
//
//   verify_bench generate <tree> <manifest> <count> <size>
//       writes <count> files of <size> distinct bytes below <tree>/Tessil.app
//       (100 a folder) and their manifest to <manifest>.
//   verify_bench save-cache <tree> <manifest>
//       scans without a cache and saves the verification cache it proved.
//   verify_bench scan <tree> <manifest> [--fresh-cache]
//       scans the tree against the manifest, hashing every file, or with
//       --fresh-cache trusting the saved cache (which must cover every file);
//       prints "seconds <s>": loading the cache and the scan, not the start
//       of the program nor the reading of the manifest, which a run does
//       before its scan. Fails when any file is found wrong.
//
// Not a Google Benchmark: the peers it is compared with are whole programs,
// so it runs as one, round after round with them.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "base/sha256.h"
#include "updater/install/client_folder.h"
#include "updater/manifest/manifest.h"
#include "updater/scan/verification_cache.h"
#include "updater/scan/verify.h"

namespace {

using namespace ostmere;
namespace fs = std::filesystem;

int usage() {
    std::cerr << "usage: verify_bench generate <tree> <manifest> <count> <size>\n"
                 "       verify_bench save-cache <tree> <manifest>\n"
                 "       verify_bench scan <tree> <manifest> [--fresh-cache]\n";
    return 2;
}

int generate(const fs::path& tree, const fs::path& manifest_path, std::size_t count, std::size_t size) {
    Manifest manifest;
    manifest.schema_version = 1;
    manifest.platform = "macos-x86_64";
    manifest.version = "bench";
    std::string block(1 << 20, '\0');
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    for (std::size_t i = 0; i < count; ++i) {
        FileEntry entry;
        entry.path = "Tessil.app/Contents/Resources/Data/d" + std::to_string(i / 100) + "/f" + std::to_string(i % 100) +
                     ".bin";
        entry.size = size;
        const fs::path path = tree / entry.path;
        fs::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary);
        Sha256 digest;
        for (std::size_t written = 0; written < size;) {
            const std::size_t part = std::min(block.size(), size - written);
            for (std::size_t at = 0; at + 8 <= part; at += 8) {  // xorshift: distinct bytes in every file
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                std::memcpy(block.data() + at, &state, 8);
            }
            out.write(block.data(), static_cast<std::streamsize>(part));
            digest.update(std::string_view(block.data(), part));
            written += part;
        }
        if (!out.flush()) {
            std::cerr << "cannot write " << path << '\n';
            return 1;
        }
        entry.sha256 = digest.finish_hex();
        manifest.files.push_back(std::move(entry));
    }
    std::ofstream(manifest_path, std::ios::binary) << write_manifest(manifest);
    return 0;
}

Result<Manifest> load_manifest(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return read_manifest(text);
}

Result<void> scan(const fs::path& tree, const Manifest& manifest, VerificationCache& cache) {
    VisitedFolders visited;
    auto needed = verify_client_files(ScanOptions{.client_folder = tree}, manifest, cache, visited);
    if (!needed) return fail(needed.error());
    if (!needed->empty()) return fail(std::to_string(needed->size()) + " files found wrong, first " + needed->front().path);
    return {};
}

int run(std::string_view command, const fs::path& tree, const fs::path& manifest_path, bool fresh_cache) {
    auto manifest = load_manifest(manifest_path);
    if (!manifest) {
        std::cerr << manifest.error().message << '\n';
        return 1;
    }
    if (command == "save-cache") {
        VerificationCache cache;
        auto scanned = scan(tree, *manifest, cache);
        if (!scanned) {
            std::cerr << scanned.error().message << '\n';
            return 1;
        }
        auto saved = save_verification_cache(cache, tree, manifest->files);
        if (!saved) std::cerr << saved.error().message << '\n';
        return saved ? 0 : 1;
    }
    const auto start = std::chrono::steady_clock::now();
    VerificationCache cache;
    if (fresh_cache) {
        cache = load_verification_cache(tree, false);
        if (cache.files.size() != manifest->files.size()) {
            std::cerr << "the cache covers " << cache.files.size() << " of " << manifest->files.size() << " files\n";
            return 1;
        }
    }
    auto scanned = scan(tree, *manifest, cache);
    const std::chrono::duration<double> taken = std::chrono::steady_clock::now() - start;
    if (!scanned) {
        std::cerr << scanned.error().message << '\n';
        return 1;
    }
    std::printf("seconds %.4f\n", taken.count());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return usage();
    const std::string_view command = argv[1];
    if (command == "generate" && argc == 6) {
        return generate(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10), std::strtoull(argv[5], nullptr, 10));
    }
    if (command == "save-cache" && argc == 4) return run(command, argv[2], argv[3], false);
    if (command == "scan" && (argc == 4 || (argc == 5 && std::string_view(argv[4]) == "--fresh-cache"))) {
        return run(command, argv[2], argv[3], argc == 5);
    }
    return usage();
}
