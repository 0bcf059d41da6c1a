// The verification scan against the tools that do the same work: without a
// cache it must hash every byte (peer: `openssl dgst -sha256` over the same
// files), with a fresh cache it must only take each file's status (peer: a
// `find` walk printing size and two times). Each scan runs right before its
// peer in the same process, over the same warm tree.
//
// The tree (OSTMERE_VERIFY_FILES files of OSTMERE_VERIFY_FILE_KIB KiB, 100 per
// folder; 20,000 of 64 KiB by default) is written into OSTMERE_VERIFY_TREE,
// which must be an empty folder; without it a temporary folder is used.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "updater/client_folder.h"
#include "updater/manifest.h"
#include "updater/verification_cache.h"
#include "updater/verify.h"

namespace {

namespace fs = std::filesystem;
using namespace ostmere;

struct Tree {
    fs::path folder;
    Manifest manifest;
    bool owned = false;
};

std::size_t env_number(const char* name, std::size_t fallback) {
    const char* text = std::getenv(name);
    return text && *text ? static_cast<std::size_t>(std::strtoull(text, nullptr, 10)) : fallback;
}

Tree& tree() {
    static Tree instance;
    return instance;
}

void make_tree() {
    Tree& t = tree();
    const char* given = std::getenv("OSTMERE_VERIFY_TREE");
    if (given && *given) {
        t.folder = given;
    } else {
        t.folder = fs::temp_directory_path() / ("ostmere-verify-bench-" + std::to_string(std::rand()));
        t.owned = true;
    }
    const std::size_t files = env_number("OSTMERE_VERIFY_FILES", 20'000);
    const std::size_t size = env_number("OSTMERE_VERIFY_FILE_KIB", 64) * 1024;
    t.manifest.schema_version = 1;
    t.manifest.platform = "macos-x86_64";
    t.manifest.version = "bench";

    std::string content(size, '\0');
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    for (std::size_t i = 0; i < files; ++i) {
        for (std::size_t at = 0; at + 8 <= content.size(); at += 8) {  // xorshift: distinct bytes per file
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            std::memcpy(content.data() + at, &state, 8);
        }
        FileEntry entry;
        entry.path = "Tessil.app/Contents/Resources/Data/d" + std::to_string(i / 100) + "/f" + std::to_string(i % 100) +
                     ".bin";
        entry.size = content.size();
        entry.sha256 = sha256_hex(content);
        const fs::path path = t.folder / entry.path;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
        t.manifest.files.push_back(std::move(entry));
    }
}

std::vector<FileEntry> scan(VerificationCache& cache) {
    VisitedFolders visited;
    auto needed = verify_client_files(ScanOptions{.client_folder = tree().folder}, tree().manifest, cache, visited);
    if (!needed || !needed->empty()) {
        std::cerr << "scan failed: " << (needed ? "files needed" : needed.error().message) << '\n';
        std::exit(1);
    }
    return std::move(*needed);
}

void run_shell(benchmark::State& state, const std::string& command) {
    if (std::system(command.c_str()) != 0) state.SkipWithError(("failed: " + command).c_str());
}

// User and system time in ms of this process (or of its waited-for children):
// on a shared machine a steadier measure than elapsed time.
double cpu_ms(int who) {
    rusage usage{};
    getrusage(who, &usage);
    const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Runs `body` for every iteration and reports its CPU time per iteration.
template <class Body>
void timed(benchmark::State& state, int who, Body body) {
    const double before = cpu_ms(who);
    for (auto _ : state) body();
    state.counters["cpu_ms"] = (cpu_ms(who) - before) / static_cast<double>(state.iterations());
}

void scan_without_cache(benchmark::State& state) {
    timed(state, RUSAGE_SELF, [] {
        VerificationCache cache;
        benchmark::DoNotOptimize(scan(cache));
    });
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tree().manifest.files.size() *
                                                      tree().manifest.files.front().size));
}

void openssl_dgst(benchmark::State& state) {
    const std::string command = "cd '" + tree().folder.string() +
                                "' && find Tessil.app -type f -print0 | xargs -0 -n 2000 openssl dgst -sha256 >/dev/null";
    timed(state, RUSAGE_CHILDREN, [&] { run_shell(state, command); });
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tree().manifest.files.size() *
                                                      tree().manifest.files.front().size));
}

void scan_with_fresh_cache(benchmark::State& state) {
    {
        VerificationCache cache;
        scan(cache);
        if (auto saved = save_verification_cache(cache, tree().folder, tree().manifest.files); !saved) {
            state.SkipWithError(saved.error().message.c_str());
            return;
        }
    }
    timed(state, RUSAGE_SELF, [&] {
        VerificationCache cache = load_verification_cache(tree().folder, false);
        if (cache.files.size() != tree().manifest.files.size()) state.SkipWithError("the cache was not loaded");
        benchmark::DoNotOptimize(scan(cache));
    });
}

void find_walk(benchmark::State& state) {
    const std::string command = "find '" + (tree().folder / "Tessil.app").string() + "' -printf '%s %T@ %C@\\n' >/dev/null";
    timed(state, RUSAGE_CHILDREN, [&] { run_shell(state, command); });
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    make_tree();
    const int rounds = static_cast<int>(env_number("OSTMERE_VERIFY_ROUNDS", 5));
    benchmark::RegisterBenchmark("scan_without_cache", scan_without_cache)
        ->Iterations(rounds)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("openssl_dgst", openssl_dgst)
        ->Iterations(rounds)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("scan_with_fresh_cache", scan_with_fresh_cache)
        ->Iterations(rounds)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("find_walk", find_walk)
        ->Iterations(rounds)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (tree().owned) fs::remove_all(tree().folder);
    return 0;
}
