// A first installation from the initial package against the tools that unpack
// the same archive: `unzip -q` and `bsdtar -xf`. install_initial_package also
// hashes every entry and checks it against the manifest; the peers only check
// CRC-32s. All three read the same warm archive and write into a fresh folder
// on the same file system; the folder is emptied and the page cache flushed to
// disk (sync) outside the timed part of every round.
//
// The machine may be shared, so besides wall time each contender reports
// `cpu_ms`, the processor time (user + system) of the timed part per round:
// this process's for install_initial_package, the child's for a peer.
//
// OSTMERE_PACKAGE_SERVER: a server folder written by `ostmere-publish
// --package` (the manifest names the package). OSTMERE_PACKAGE_SCRATCH: an
// empty folder for the unpacked copies. OSTMERE_PACKAGE_ROUNDS: rounds per
// contender (3).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <utility>

#include "updater/bootstrap/initial_package.h"
#include "updater/manifest.h"
#include "updater/progress.h"
#include "updater/settings.h"

namespace {

namespace fs = std::filesystem;
using namespace ostmere;

struct Setup {
    Manifest manifest;
    fs::path package;
    fs::path scratch;
    std::uint64_t bytes = 0;  // uncompressed content of the build
};

Setup& setup() {
    static Setup instance;
    return instance;
}

const char* required_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        std::cerr << name << " is not set\n";
        std::exit(2);
    }
    return value;
}

void load() {
    Setup& s = setup();
    const fs::path server = required_env("OSTMERE_PACKAGE_SERVER");
    s.scratch = required_env("OSTMERE_PACKAGE_SCRATCH");
    std::ifstream in(server / "v1" / std::string(platform_name) / "manifest.json", std::ios::binary);
    const std::string json(std::istreambuf_iterator<char>(in), {});
    auto manifest = read_manifest(json);
    if (!manifest || !manifest->bootstrap) {
        std::cerr << "no manifest with a package in " << server << '\n';
        std::exit(2);
    }
    s.manifest = std::move(*manifest);
    s.package = server / s.manifest.bootstrap->path;
    for (const FileEntry& entry : s.manifest.files) s.bytes += entry.size;
}

double cpu_ms(int who) {
    rusage usage{};
    getrusage(who, &usage);
    auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Processor time of the timed parts only, from `who`'s usage.
struct CpuClock {
    int who;
    double total = 0;
    double started = 0;
    void start() { started = cpu_ms(who); }
    void stop() { total += cpu_ms(who) - started; }
};

// An empty output folder, with the previous round's files gone and written back.
fs::path fresh_output(benchmark::State& state, CpuClock& clock, const std::string& name) {
    state.PauseTiming();
    clock.stop();
    const fs::path output = setup().scratch / name;
    fs::remove_all(output);
    fs::create_directories(output);
    if (std::system("sync") != 0) state.SkipWithError("sync failed");
    clock.start();
    state.ResumeTiming();
    return output;
}

void finish(benchmark::State& state, CpuClock& clock, const std::string& name) {
    clock.stop();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * setup().bytes));
    state.counters["cpu_ms"] = clock.total / static_cast<double>(state.iterations());
    fs::remove_all(setup().scratch / name);
}

void install_package(benchmark::State& state) {
    std::atomic<bool> cancel{false};
    NullProgressSink sink;
    CpuClock clock{RUSAGE_SELF};
    clock.start();
    for (auto _ : state) {
        const fs::path staging = fresh_output(state, clock, "install") / ".ostmere-update";
        state.PauseTiming();
        clock.stop();
        fs::create_directories(staging / "files");
        clock.start();
        state.ResumeTiming();
        auto installed = install_initial_package(InitialPackageOptions{.package_file = setup().package,
                                                                       .staging_folder = staging,
                                                                       .files = setup().manifest.files,
                                                                       .cancel_requested = cancel,
                                                                       .progress = sink});
        if (!installed) state.SkipWithError(installed.error().message.c_str());
    }
    finish(state, clock, "install");
}

void run_peer(benchmark::State& state, const std::string& name, const std::string& command_in_output) {
    CpuClock clock{RUSAGE_CHILDREN};
    clock.start();
    for (auto _ : state) {
        const fs::path output = fresh_output(state, clock, name);
        const std::string command = "cd '" + output.string() + "' && " + command_in_output;
        if (std::system(command.c_str()) != 0) state.SkipWithError(("failed: " + command).c_str());
    }
    finish(state, clock, name);
}

void unzip_q(benchmark::State& state) { run_peer(state, "unzip", "unzip -q '" + setup().package.string() + "'"); }

void bsdtar_x(benchmark::State& state) { run_peer(state, "bsdtar", "bsdtar -xf '" + setup().package.string() + "'"); }

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    load();
    const char* rounds_text = std::getenv("OSTMERE_PACKAGE_ROUNDS");
    const int rounds = rounds_text && *rounds_text ? std::atoi(rounds_text) : 3;
    using Function = void (*)(benchmark::State&);
    const std::pair<const char*, Function> contenders[] = {
        {"install_initial_package", install_package}, {"unzip_q", unzip_q}, {"bsdtar_xf", bsdtar_x}};
    for (const auto& [name, function] : contenders) {
        benchmark::RegisterBenchmark(name, function)->Iterations(rounds)->UseRealTime()->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
