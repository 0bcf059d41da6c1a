#pragma once
// The package step of a first installation: fetch the manifest's initial
// package into the downloads folder (resumable, checked by size and SHA-256)
// and unpack it into the staging folder. A server without the package is not
// an error: the run then fetches every file on its own.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "base/error.h"
#include "updater/manifest/manifest.h"
#include "updater/progress.h"
#include "updater/settings.h"
#include "updater/transfer/http_client.h"
#include "updater/transfer/rate_limit.h"
#include "updater/transfer/resume_download.h"
#include "updater/transfer/source_list.h"

namespace ostmere {

// The record's own test before anything is fetched: the path passes
// check_client_path (whose error is returned unchanged) and begins with
// "packages/", the size is not 0 and the sha256 is 64 lower-case hex
// characters; otherwise "Paquete inicial inválido".
[[nodiscard]] Result<void> check_package_record(const Package& package);

// Download progress of the package: every reported byte is counted; a
// "downloading" message "Descargando instalación inicial" with done = the
// count and total = the package size goes out when at least 150 ms have
// passed since the previous one, the first one at once. Used on one thread.
class PackageDownloadProgress final : public DownloadReporter {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds interval{150};

    PackageDownloadProgress(ProgressSink& sink, std::uint64_t total,
                            std::function<Clock::time_point()> now = &Clock::now)
        : sink_(sink), total_(total), now_(std::move(now)) {}

    void bytes_done(std::uint64_t count) override;
    std::uint64_t done() const { return done_; }

private:
    ProgressSink& sink_;
    std::uint64_t total_;
    std::function<Clock::time_point()> now_;
    std::uint64_t done_ = 0;
    bool sent_ = false;
    Clock::time_point last_sent_{};
};

struct PackageStepInputs {
    const HttpClient& client;
    SourceList& sources;                       // the package's sources, shared with the run's objects
    const Manifest& manifest;                  // validated, with a `bootstrap` record
    std::filesystem::path downloads_folder;    // existing
    std::filesystem::path staging_folder;      // `.ostmere-update`, with an empty `files` folder
    const std::atomic<bool>& cancel_requested;
    ProgressSink& progress;
    RateLimit* rate_limit = nullptr;           // the run's cap; absent: none
    StallLimit stall_limit{};                  // for the tail and the package, as DownloadInputs says
};

enum class PackageStepOutcome {
    installed,      // every manifest entry i is staged as files/i
    not_on_server,  // the server answered 404 to the package request: fetch per file
};

// Checks the record, downloads the package path from the sources (each
// source + path) to downloads folder + sha256 + ".zip" (label "Paquete
// inicial"), makes the package and its name durable, and unpacks it with
// install_initial_package. When the download has more than the tail's
// length to fetch, the package's tail is fetched first (one more request,
// to the first source; held to the stall limit when there are several
// sources, and that source asked last by the download when the tail failed
// through it): the download then asks for the bytes before the tail alone
// and writes the tail after them, so no byte travels twice, and the whole
// package's SHA-256 still decides. The unpack runs while the package
// downloads (overlapped_unpack.h) unless its thread cannot start: its
// "installing" progress is held until the download has ended, and if it
// fails for any reason while the download succeeds, the staged files are
// cleared and the finished package is unpacked again, so the outcome is the
// one of downloading, then unpacking. Only a 404 answer to the package request (from
// the last source tried) while no cancellation is requested gives
// `not_on_server`; every other failure is returned (check_package_record's,
// the URL parser's, download_from_sources's,
// the system's, install_initial_package's). Whatever was staged before a failure stays for
// the caller to clear; the package file stays in the downloads folder.
// Runs on the calling thread (the update run's), which also sends all
// progress; the overlapped unpack's threads have ended when it returns.
[[nodiscard]] Result<PackageStepOutcome> run_package_step(const PackageStepInputs& inputs);

}  // namespace ostmere
