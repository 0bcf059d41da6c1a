// The player's controls measured on the parallel transfer against a real
// server, for bench/controls.sh.
//
//   controls_bench change <base url> <list file> <client folder> <cap> <new cap>
//       downloads the list (as transfer_bench generate prints it) at <cap>
//       for 5 s, then moves the live cap to <new cap> as the window's panel
//       does; prints the rate between 1 s and 6 s after the change.
//   controls_bench eta <base url> <list file> <client folder> <cap>
//       downloads the list at a steady <cap>; prints the time left the window
//       shows 10 s in (the smoothed rate of updater/download_speed.h) and the
//       time the download then really took.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "updater/download_speed.h"
#include "updater/progress.h"
#include "updater/settings.h"
#include "updater/transfer/http_client.h"
#include "updater/transfer/rate_limit.h"
#include "updater/transfer/source_list.h"
#include "updater/transfer/transfer_job.h"

namespace {

using namespace ostmere;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Every message's time and bytes, and the window's figures as they stood.
class RecordingSink final : public ProgressSink {
public:
    struct Sample {
        Clock::time_point at;
        std::uint64_t done = 0;
        std::uint64_t total = 0;
        std::optional<double> seconds_left;
    };
    void send(Progress progress) override {
        std::lock_guard guard(lock_);
        const auto now = Clock::now();
        speed_.add(now, progress.done - std::min(progress.found, progress.done));
        samples_.push_back(Sample{now, progress.done, progress.total,
                                  speed_.seconds_left(progress.total - std::min(progress.done, progress.total))});
    }
    std::vector<Sample> samples() {
        std::lock_guard guard(lock_);
        return samples_;
    }

private:
    std::mutex lock_;
    DownloadSpeed speed_;
    std::vector<Sample> samples_;
};

// The bytes done at `at`, interpolated between the messages around it.
double done_at(const std::vector<RecordingSink::Sample>& samples, Clock::time_point at) {
    for (std::size_t i = 1; i < samples.size(); ++i) {
        if (samples[i].at < at) continue;
        const double span = std::chrono::duration<double>(samples[i].at - samples[i - 1].at).count();
        const double into = std::chrono::duration<double>(at - samples[i - 1].at).count();
        const double bytes = static_cast<double>(samples[i].done - samples[i - 1].done);
        return static_cast<double>(samples[i - 1].done) + (span > 0 ? bytes * into / span : 0);
    }
    return samples.empty() ? 0 : static_cast<double>(samples.back().done);
}

int run(const std::vector<std::string>& args) {
    const bool change = args[0] == "change";
    const std::uint64_t cap = std::stoull(args[4]);
    const std::uint64_t new_cap = change ? std::stoull(args[5]) : cap;
    std::vector<FileEntry> fetch_list;
    std::uint64_t total = 0;
    std::ifstream list(args[2]);
    std::string sha;
    std::uint64_t size = 0;
    while (list >> sha >> size) {
        fetch_list.push_back(FileEntry{.path = "Data/" + std::to_string(fetch_list.size()),
                                       .size = size,
                                       .sha256 = sha,
                                       .executable = false,
                                       .link = std::nullopt});
        total += size;
    }
    auto base = update_base_url(args[1]);
    auto client = build_http_client();
    if (!base || !client) {
        std::cerr << "bad URL or no HTTP client\n";
        return 1;
    }
    const fs::path folder = args[3];
    fs::create_directories(folder / ".ostmere-downloads");
    fs::create_directories(folder / ".ostmere-update" / "files");
    SourceList sources({}, *base);
    std::atomic<bool> cancel{false};
    RecordingSink progress;
    RateLimit limit(cap);
    const auto start = Clock::now();
    std::optional<Result<void>> result;
    std::thread transfer([&] {
        result = run_transfers(TransferSetup{.fetch_list = fetch_list,
                                             .total = total,
                                             .client = **client,
                                             .sources = sources,
                                             .downloads_folder = folder / ".ostmere-downloads",
                                             .staging_files_folder = folder / ".ostmere-update" / "files",
                                             .cancel_requested = cancel,
                                             .progress = progress,
                                             .rate_limit = &limit});
    });
    const auto changed_at = start + std::chrono::seconds(5);
    if (change) {
        std::this_thread::sleep_until(changed_at);
        limit.set_bytes_per_second(new_cap);
    }
    transfer.join();
    if (!*result) {
        std::cerr << result->error().message << '\n';
        return 1;
    }
    const auto samples = progress.samples();
    if (change) {
        const auto from = changed_at + std::chrono::seconds(1);
        const auto to = changed_at + std::chrono::seconds(6);
        if (samples.empty() || samples.back().at < to) {
            std::cerr << "the download ended before the window closed\n";
            return 1;
        }
        const double rate = (done_at(samples, to) - done_at(samples, from)) / 5.0;
        std::printf("rate after the change %.0f bytes/s, new cap %llu, ratio %.4f\n", rate,
                    static_cast<unsigned long long>(new_cap), rate / static_cast<double>(new_cap));
        return 0;
    }
    // The download's end: the first message that shows every byte.
    std::optional<Clock::time_point> end;
    for (const auto& sample : samples) {
        if (sample.done >= total) {
            end = sample.at;
            break;
        }
    }
    if (!end) end = samples.back().at;
    const auto at = start + std::chrono::seconds(10);
    std::optional<double> shown;
    for (const auto& sample : samples) {
        if (sample.at > at) break;
        shown = sample.seconds_left;
    }
    if (!shown || *end <= at) {
        std::cerr << "no time left shown at 10 s, or the download ended before\n";
        return 1;
    }
    const double real = std::chrono::duration<double>(*end - at).count();
    std::printf("time left shown at 10 s %.2f s, real %.2f s, error %.4f\n", *shown, real, (*shown - real) / real);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if ((args.size() == 6 && args[0] == "change") || (args.size() == 5 && args[0] == "eta")) return run(args);
    std::cerr << "usage: controls_bench change <base url> <list file> <client folder> <cap> <new cap>\n"
                 "       controls_bench eta <base url> <list file> <client folder> <cap>\n";
    return 2;
}
