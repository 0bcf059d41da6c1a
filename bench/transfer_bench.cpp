// Drives the parallel transfer against a real server for bench/transfer.sh.
//
//   transfer_bench generate <folder> <count> <size>
//       writes <count> objects of <size> random bytes into <folder>/objects,
//       each named by its SHA-256, and prints "<sha256> <size>" per object.
//   transfer_bench fetch <base url> <list file> <client folder> [<cap>]
//       stages every object of the list (as printed by generate) into
//       <client folder>/.ostmere-update/files with run_transfers, downloading
//       into <client folder>/.ostmere-downloads; prints the seconds taken.
//       With a cap (bytes per second) the run's rate limit applies, and a
//       second line gives the rate between the first and the last progress
//       message, which leaves out the closing sync of the downloads.
//
// Not a Google Benchmark: the peers it is compared with are whole programs,
// so it is timed as one.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "updater/progress.h"
#include "updater/settings.h"
#include "updater/transfer/http_client.h"
#include "updater/transfer/rate_limit.h"
#include "updater/transfer/source_list.h"
#include "updater/transfer/transfer_job.h"

namespace {

using namespace ostmere;
namespace fs = std::filesystem;

int usage() {
    std::cerr << "usage: transfer_bench generate <folder> <count> <size>\n"
                 "       transfer_bench fetch <base url> <list file> <client folder> [<cap>]\n";
    return 2;
}

// Keeps the first and the last forwarded message with their times.
class EndsSink final : public ProgressSink {
public:
    using Clock = std::chrono::steady_clock;
    struct Sample {
        Clock::time_point at;
        std::uint64_t done = 0;
    };
    void send(Progress progress) override {
        const Sample sample{Clock::now(), progress.done};
        if (!first) first = sample;
        last = sample;
    }
    std::optional<Sample> first;
    std::optional<Sample> last;
};

int generate(const fs::path& folder, std::size_t count, std::size_t size) {
    fs::create_directories(folder / "objects");
    std::mt19937_64 random(20240611);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t at = 0; at < size; at += 8) {
            const std::uint64_t word = random();
            for (std::size_t b = 0; b < 8 && at + b < size; ++b) bytes[at + b] = static_cast<char>(word >> (8 * b));
        }
        const std::string sha = sha256_hex(bytes);
        std::ofstream(folder / "objects" / sha, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
        std::cout << sha << ' ' << size << '\n';
    }
    return 0;
}

int fetch(const std::string& base_text, const fs::path& list_file, const fs::path& client_folder,
          std::uint64_t cap) {
    std::vector<FileEntry> fetch_list;
    std::uint64_t total = 0;
    std::ifstream list(list_file);
    std::string sha;
    std::uint64_t size = 0;
    while (list >> sha >> size) {
        fetch_list.push_back(FileEntry{.path = "Tessil.app/Contents/Resources/Data/" + std::to_string(fetch_list.size()),
                                       .size = size,
                                       .sha256 = sha,
                                       .executable = false,
                                       .link = std::nullopt});
        total += size;
    }
    auto base = update_base_url(base_text);
    if (!base) {
        std::cerr << base.error().message << '\n';
        return 1;
    }
    const fs::path downloads = client_folder / ".ostmere-downloads";
    const fs::path staging = client_folder / ".ostmere-update" / "files";
    fs::create_directories(downloads);
    fs::create_directories(staging);
    auto client = build_http_client();
    if (!client) {
        std::cerr << client.error().message << '\n';
        return 1;
    }
    SourceList sources({}, *base);
    std::atomic<bool> cancel{false};
    EndsSink progress;
    std::optional<RateLimit> limit;
    if (cap > 0) limit.emplace(cap);
    const auto start = std::chrono::steady_clock::now();
    auto result = run_transfers(TransferSetup{.fetch_list = fetch_list,
                                              .total = total,
                                              .client = **client,
                                              .sources = sources,
                                              .downloads_folder = downloads,
                                              .staging_files_folder = staging,
                                              .cancel_requested = cancel,
                                              .progress = progress,
                                              .rate_limit = limit ? &*limit : nullptr});
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (!result) {
        std::cerr << result.error().message << '\n';
        return 1;
    }
    std::printf("%zu objects, %llu bytes in %.3f s\n", fetch_list.size(), static_cast<unsigned long long>(total),
                elapsed.count());
    if (cap > 0 && progress.first && progress.last && progress.last->at > progress.first->at) {
        const std::chrono::duration<double> span = progress.last->at - progress.first->at;
        std::printf("downloading rate %.0f bytes/s over %.3f s\n",
                    static_cast<double>(progress.last->done - progress.first->done) / span.count(), span.count());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 4 && args[0] == "generate")
        return generate(args[1], std::stoull(args[2]), std::stoull(args[3]));
    if (args.size() == 4 && args[0] == "fetch") return fetch(args[1], args[2], args[3], 0);
    if (args.size() == 5 && args[0] == "fetch") return fetch(args[1], args[2], args[3], std::stoull(args[4]));
    return usage();
}
