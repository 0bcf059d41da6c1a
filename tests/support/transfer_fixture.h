#pragma once
// Shared pieces of the transfer tests: a folder served by the test server, an
// HTTP client that ignores the process's proxy variables, and small file helpers.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_test_server.h"
#include "support/temp_folder.h"
#include "updater/progress.h"
#include "updater/settings.h"
#include "updater/transfer/http_client.h"
#include "updater/transfer/resume_download.h"

namespace ostmere::test {

void write_file(const std::filesystem::path& path, std::string_view content);
// The whole content; an empty string for a missing file.
std::string read_file(const std::filesystem::path& path);
// `size` bytes of a repeating, position-dependent pattern (so misplaced bytes show).
std::string pattern_bytes(std::size_t size, unsigned seed = 0);

// A client with direct connections (no proxy variables) and the given idle limit.
std::unique_ptr<HttpClient> direct_client(std::chrono::milliseconds idle_limit = std::chrono::seconds(1800));

// A temporary folder with "server" (served by `server`) and "client" below it.
struct ServedFolder {
    TempFolder temp{"ostmere-transfer"};
    std::filesystem::path served = temp / "server";
    std::filesystem::path local = temp / "client";
    HttpTestServer server;
    UpdateBaseUrl base;

    ServedFolder();
    // Publishes `content` as "objects/<sha256>" and returns the sha256.
    std::string publish_object(std::string_view content);
};

// Checks `condition` every few milliseconds until it holds: a test waits so
// for what its server cannot tell, such as bytes reaching a local file. False
// after a minute, so that the test fails instead of hanging.
[[nodiscard]] bool wait_until(const std::function<bool()>& condition);

// The length of a file, 0 when there is none.
std::uint64_t file_length(const std::filesystem::path& path);

// Runs a call on a thread of its own while the test steers the server's
// stalls. Should the test end before `result`, the destructor lets every
// stall go so that the call can end, and waits for it.
template <typename T>
class InBackground {
public:
    InBackground(HttpTestServer& server, std::function<T()> call)
        : server_(server), result_(std::async(std::launch::async, std::move(call))) {}
    ~InBackground() {
        if (!result_.valid()) return;
        server_.release_all();
        result_.wait();
    }
    InBackground(const InBackground&) = delete;
    InBackground& operator=(const InBackground&) = delete;

    // Waits for the call's end; once only. A call that has not ended after a
    // minute fails the test, and every stall is let go so that it can end.
    T result() {
        if (result_.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
            ADD_FAILURE() << "the call did not end within a minute: every stall is let go";
            server_.release_all();
        }
        return result_.get();
    }

private:
    HttpTestServer& server_;
    std::future<T> result_;
};

// Records every message with the time it arrived.
class RecordingSink final : public ProgressSink {
public:
    struct Received {
        Progress progress;
        std::chrono::steady_clock::time_point at;
    };
    void send(Progress progress) override;
    std::vector<Received> received() const;

private:
    mutable std::mutex lock_;
    std::vector<Received> received_;
};

// Records the byte counts one download reports, in order.
class CountingReporter final : public DownloadReporter {
public:
    void bytes_done(std::uint64_t count) override { counts.push_back(count); }
    // Counted as done too, and kept apart.
    void bytes_found(std::uint64_t count) override {
        found.push_back(count);
        bytes_done(count);
    }
    std::vector<std::uint64_t> found;
    std::uint64_t sum() const { return std::accumulate(counts.begin(), counts.end(), std::uint64_t{0}); }
    std::vector<std::uint64_t> counts;
};

}  // namespace ostmere::test
