// Reading and validating a 100,000-entry manifest, against the floor: simdjson's
// on-demand parser walking the same bytes and touching every value without
// building anything. And the same for deep shapes (BM_Deep/<shape>/<path
// components>): one deep path, one of non-ASCII letters, many deep paths, and
// many links through one deep link, each at three sizes.
//
//   manifest_bench [google benchmark flags]     timings
//   manifest_bench --write FILE [ENTRIES]       writes the generated manifest
//   manifest_bench --peak-memory FILE           reads and validates FILE once and
//                                               prints its size and the peak
//                                               resident memory the work added

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "base/sha256.h"
#include "updater/manifest/manifest.h"

namespace {

constexpr std::size_t kEntries = 100'000;
constexpr std::string_view kPlatform = "macos-x86_64";

// A manifest shaped like a real build: deep resource folders, one client
// executable, a few dozen links, an initial package.
std::string generate_manifest(std::size_t entries) {
    ostmere::Manifest manifest;
    manifest.schema_version = 1;
    manifest.platform = std::string(kPlatform);
    manifest.version = "2024.11.3-build.8812";
    manifest.files.reserve(entries);
    ostmere::FileEntry client;
    client.path = "Tessil.app/Contents/MacOS/Tessil";
    client.size = 48'213'992;
    client.sha256 = ostmere::sha256_hex("client");
    client.executable = true;
    manifest.files.push_back(client);
    for (std::size_t i = 1; i < entries; ++i) {
        ostmere::FileEntry entry;
        if (i % 2000 == 0) {
            std::string target = "libengine." + std::to_string(i) + ".dylib";
            entry.path = "Tessil.app/Contents/Frameworks/libengine" + std::to_string(i) + ".dylib";
            entry.size = target.size();
            entry.sha256 = ostmere::sha256_hex(target);
            entry.link = std::move(target);
        } else {
            entry.path = "Tessil.app/Contents/Resources/Data/level" + std::to_string(i % 64) + "/asset_" +
                         std::to_string(i) + ".bin";
            entry.size = (i * 7919) % 5'000'000;
            entry.sha256 = ostmere::sha256_hex(entry.path);
            entry.executable = i % 997 == 0;
        }
        manifest.files.push_back(std::move(entry));
    }
    ostmere::Package package;
    package.sha256 = ostmere::sha256_hex("package");
    package.path = "packages/" + package.sha256 + ".zip";
    package.size = 2'147'483'648ULL;
    manifest.bootstrap = package;
    return ostmere::write_manifest(manifest);
}

const std::string& manifest_text() {
    static const std::string text = generate_manifest(kEntries);
    return text;
}

void BM_ReadManifest(benchmark::State& state) {
    const std::string& text = manifest_text();
    for (auto _ : state) {
        auto manifest = ostmere::read_manifest(text);
        if (!manifest) state.SkipWithError(manifest.error().message.c_str());
        benchmark::DoNotOptimize(manifest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadManifest)->Unit(benchmark::kMillisecond);

// One read and validation of `text`, as a run does; an error ends the benchmark.
void read_and_validate(benchmark::State& state, const std::string& text) {
    auto manifest = ostmere::read_manifest(text);
    if (!manifest) return state.SkipWithError(manifest.error().message.c_str());
    if (auto valid = ostmere::validate_manifest(*manifest, kPlatform); !valid) {
        return state.SkipWithError(valid.error().message.c_str());
    }
    benchmark::DoNotOptimize(manifest);
}

void BM_ReadAndValidateManifest(benchmark::State& state) {
    const std::string& text = manifest_text();
    for (auto _ : state) {
        read_and_validate(state, text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadAndValidateManifest)->Unit(benchmark::kMillisecond);

void BM_ValidateManifest(benchmark::State& state) {
    auto manifest = ostmere::read_manifest(manifest_text());
    for (auto _ : state) {
        auto valid = ostmere::validate_manifest(*manifest, kPlatform);
        if (!valid) state.SkipWithError(valid.error().message.c_str());
        benchmark::DoNotOptimize(valid);
    }
}
BENCHMARK(BM_ValidateManifest)->Unit(benchmark::kMillisecond);

void BM_WriteManifest(benchmark::State& state) {
    auto manifest = ostmere::read_manifest(manifest_text());
    for (auto _ : state) {
        std::string text = ostmere::write_manifest(*manifest);
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * manifest_text().size()));
}
BENCHMARK(BM_WriteManifest)->Unit(benchmark::kMillisecond);

// Deep shapes: read+validate must grow linearly with the number of path
// components, however they are arranged. Each takes the number of components.
std::string deep_manifest(std::string_view shape, std::size_t components) {
    ostmere::Manifest manifest;
    manifest.schema_version = 1;
    manifest.platform = std::string(kPlatform);
    manifest.version = "1";
    const auto add_file = [&](std::string path) {
        ostmere::FileEntry entry;
        entry.sha256 = ostmere::sha256_hex(path);
        entry.path = std::move(path);
        manifest.files.push_back(std::move(entry));
    };
    const auto add_link = [&](std::string path, std::string target) {
        ostmere::FileEntry entry;
        entry.path = std::move(path);
        entry.size = target.size();
        entry.sha256 = ostmere::sha256_hex(target);
        entry.link = std::move(target);
        manifest.files.push_back(std::move(entry));
    };
    const auto repeat = [](std::string_view part, std::size_t times) {
        std::string text;
        text.reserve(part.size() * times);
        for (std::size_t i = 0; i < times; ++i) text += part;
        return text;
    };
    add_file("Tessil.app/Contents/MacOS/Tessil");
    if (shape == "one") {
        add_file(repeat("a/", components) + "f");
    } else if (shape == "accented") {
        add_file(repeat("\xC3\x89/", components) + "f");  // É
    } else if (shape == "many") {
        // Paths of 1,000 components, apart from their first.
        const std::string tail = repeat("a/", 999) + "f";
        for (std::size_t i = 0; i < components / 1000; ++i) {
            std::string path = "p";
            path += std::to_string(i);
            path += '/';
            path += tail;
            add_file(std::move(path));
        }
    } else if (shape == "links") {
        // One link whose text is deep, and a tenth as many links through it.
        add_link("deep", repeat("a/", components) + "f");
        for (std::size_t i = 0; i < components / 10; ++i) {
            const std::string number = std::to_string(i);
            add_link(std::string("k").append(number), std::string("deep/../x").append(number));
        }
    }
    return ostmere::write_manifest(manifest);
}

void BM_Deep(benchmark::State& state, std::string_view shape) {
    const auto components = static_cast<std::size_t>(state.range(0));
    const std::string text = deep_manifest(shape, components);
    for (auto _ : state) {
        {
            read_and_validate(state, text);
        }
        // Every size starts from memory the process has not touched, as a run
        // does: otherwise the smaller sizes reuse freed pages and the larger
        // ones, past the allocator's limits, fault theirs in anew each time.
        state.PauseTiming();
        malloc_trim(0);
        state.ResumeTiming();
    }
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK_CAPTURE(BM_Deep, OnePath, "one")->Arg(100'000)->Arg(400'000)->Arg(1'600'000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Deep, AccentedPath, "accented")->Arg(100'000)->Arg(400'000)->Arg(1'600'000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Deep, ManyPaths, "many")->Arg(100'000)->Arg(400'000)->Arg(1'600'000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Deep, LinksThroughALink, "links")->Arg(100'000)->Arg(400'000)->Arg(1'600'000)->Unit(benchmark::kMillisecond);

namespace ondemand = simdjson::ondemand;

// Touches every value with its cheapest typed access; returns a checksum so
// nothing is optimised away. Strings are not unescaped, nothing is stored.
std::uint64_t touch(ondemand::value value) {
    switch (value.type().value_unsafe()) {
        case ondemand::json_type::object: {
            std::uint64_t sum = 0;
            for (auto field : value.get_object().value_unsafe()) {
                sum += static_cast<std::uint8_t>(*field.key().value_unsafe().raw());
                sum += touch(field.value().value_unsafe());
            }
            return sum;
        }
        case ondemand::json_type::array: {
            std::uint64_t sum = 0;
            for (auto element : value.get_array().value_unsafe()) sum += touch(element.value_unsafe());
            return sum;
        }
        case ondemand::json_type::string:
            return static_cast<std::uint8_t>(*value.get_raw_json_string().value_unsafe().raw());
        case ondemand::json_type::number:
            return value.get_uint64().value_unsafe();
        case ondemand::json_type::boolean:
            return value.get_bool().value_unsafe() ? 1 : 0;
        case ondemand::json_type::null:
            return value.is_null().value_unsafe() ? 2 : 0;
    }
    return 0;
}

// The floor: the padded copy made once and the parser reused, so only the
// indexing and the walk are timed.
void BM_SimdjsonFloor(benchmark::State& state) {
    const std::string& text = manifest_text();
    simdjson::padded_string padded(text);
    ondemand::parser parser;
    for (auto _ : state) {
        ondemand::document document = parser.iterate(padded).value_unsafe();
        std::uint64_t sum = touch(document.get_value().value_unsafe());
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SimdjsonFloor)->Unit(benchmark::kMillisecond);

// The floor as a one-shot reader of a string meets it: the padded copy and the
// parser's buffers are made anew for every document, as read_manifest does.
void BM_SimdjsonFloorOneShot(benchmark::State& state) {
    const std::string& text = manifest_text();
    for (auto _ : state) {
        simdjson::padded_string padded(text);
        ondemand::parser parser;
        ondemand::document document = parser.iterate(padded).value_unsafe();
        std::uint64_t sum = touch(document.get_value().value_unsafe());
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SimdjsonFloorOneShot)->Unit(benchmark::kMillisecond);

// Resident memory in KiB from /proc/self/status ("VmRSS:" or "VmHWM:").
long status_kib(std::string_view field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field)) return std::strtol(line.c_str() + field.size(), nullptr, 10);
    }
    return -1;
}

int peak_memory(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::cerr << "cannot open " << path << "\n";
        return 1;
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    const std::string text = std::move(buffer).str();
    // Reset the high-water mark so that only the work below counts.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = status_kib("VmRSS:");
    {
        auto manifest = ostmere::read_manifest(text);
        if (!manifest) {
            std::cerr << manifest.error().message << "\n";
            return 1;
        }
        auto valid = ostmere::validate_manifest(*manifest, kPlatform);
        if (!valid) {
            std::cerr << valid.error().message << "\n";
            return 1;
        }
    }
    const long peak = status_kib("VmHWM:");
    std::printf("manifest_bytes %zu\nrss_before_kib %ld\npeak_rss_kib %ld\nadded_peak_bytes %ld\n", text.size(),
                before, peak, (peak - before) * 1024);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string_view(argv[1]) == "--write") {
        std::size_t entries = argc >= 4 ? std::strtoull(argv[3], nullptr, 10) : kEntries;
        std::ofstream(argv[2], std::ios::binary) << generate_manifest(entries);
        return 0;
    }
    if (argc >= 3 && std::string_view(argv[1]) == "--peak-memory") return peak_memory(argv[2]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
