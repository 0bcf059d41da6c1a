// The chunk route's CPU work on one core, in MB/s of file bytes: cutting
// (the gear hash alone), SHA-256 of the same bytes for scale, and zstd at the
// publisher's default level over chunks of the default size. The input is
// half text that compresses and half digests that do not, like a game's
// assets. OSTMERE_CHUNK_BENCH_MIB sets its size (default 256).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "updater/chunks/chunker.h"
#include "updater/chunks/zstd_frame.h"

namespace {

using namespace ostmere;

constexpr Chunking kDefault{.min = 256 * 1024, .avg = 1024 * 1024, .max = 4 * 1024 * 1024};

const std::vector<std::uint8_t>& input() {
    static const std::vector<std::uint8_t> data = [] {
        const char* mib = std::getenv("OSTMERE_CHUNK_BENCH_MIB");
        const std::size_t size = (mib && *mib ? std::strtoull(mib, nullptr, 10) : 256) << 20;
        std::vector<std::uint8_t> out;
        out.reserve(size + 256);
        std::uint64_t i = 0;
        while (out.size() < size) {
            // 64 KiB of each kind in turn.
            const bool text = (out.size() >> 16) % 2 == 0;
            const std::string piece = text ? "entity " + std::to_string(i % 977) + " at " + std::to_string(i) + "; "
                                           : sha256_hex(std::to_string(i)).substr(0, 32);
            if (text) {
                out.insert(out.end(), piece.begin(), piece.end());
            } else {
                for (std::size_t k = 0; k < piece.size(); k += 2) {
                    out.push_back(static_cast<std::uint8_t>(std::stoi(piece.substr(k, 2), nullptr, 16)));
                }
            }
            ++i;
        }
        out.resize(size);
        return out;
    }();
    return data;
}

void cut(benchmark::State& state) {
    const auto& data = input();
    for (auto _ : state) {
        std::size_t chunks = 0;
        for (std::size_t at = 0; at < data.size(); ++chunks) {
            at += next_chunk_length(std::span(data).subspan(at), kDefault);
        }
        benchmark::DoNotOptimize(chunks);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

void sha256(benchmark::State& state) {
    const auto& data = input();
    for (auto _ : state) {
        Sha256 digest;
        digest.update(std::as_bytes(std::span(data)));
        benchmark::DoNotOptimize(digest.finish_hex());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

void compress(benchmark::State& state) {
    const auto& data = input();
    std::size_t stored = 0;
    for (auto _ : state) {
        stored = 0;
        for (std::size_t at = 0; at < data.size(); at += kDefault.avg) {
            auto frame = compress_chunk(std::span(data).subspan(at, std::min<std::size_t>(kDefault.avg, data.size() - at)),
                                        default_zstd_level);
            if (!frame) state.SkipWithError(frame.error().cause.c_str());
            stored += frame->size();
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
    state.counters["stored_ratio"] = static_cast<double>(stored) / static_cast<double>(data.size());
}

BENCHMARK(cut)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(sha256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(compress)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
