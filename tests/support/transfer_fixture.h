#pragma once
// Shared pieces of the transfer tests: a folder served by the test server, an
// HTTP client that ignores the process's proxy variables, and small file helpers.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_test_server.h"
#include "support/temp_folder.h"
#include "updater/progress.h"
#include "updater/settings.h"
#include "updater/transfer/http_client.h"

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

}  // namespace ostmere::test
