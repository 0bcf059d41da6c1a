/*
 * Sets up a served folder with its client side and supplies the file, waiting and recording
 * helpers that transfer tests use. ServedFolder creates its folder, then its server, then the base
 * address taken from that server, and publish_object adds files under their hash. Setup failures
 * in the base address or the client abort the program, as no test could go on without them.
 */
#include "support/transfer_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/sha256.h"

namespace ostmere::test {

namespace {

// Returns the folder it created, so that it can be used inside a member initialiser.
std::filesystem::path made(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    return folder;
}

UpdateBaseUrl base_of(const HttpTestServer& server) {
    auto base = update_base_url(server.url("/"));
    if (!base) {
        std::fprintf(stderr, "base url: %s\n", base.error().message.c_str());
        std::abort();
    }
    return *base;
}

}  // namespace

void write_file(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return std::move(content).str();
}

std::string pattern_bytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::uint32_t state = 2463534242u + seed;
    for (auto& byte : bytes) {
        // A xorshift step: each byte is the low 8 bits of the new state, so equal seeds give equal
        // bytes and a longer result begins with the shorter one.
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<char>(state);
    }
    return bytes;
}

bool wait_until(const std::function<bool()>& condition) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!condition()) {
        // The time is looked at only after the condition has failed, so the condition is tested at
        // least once.
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::uint64_t file_length(const std::filesystem::path& path) {
    std::error_code error;
    const auto length = std::filesystem::file_size(path, error);
    return error ? 0 : length;
}

std::unique_ptr<HttpClient> direct_client(std::chrono::milliseconds idle_limit) {
    HttpClientOptions options;
    options.proxies = {};
    options.idle_limit = idle_limit;
    auto client = build_http_client(options);
    if (!client) std::abort();
    return std::move(*client);
}

// Members are initialised in declaration order: served must have its path before made creates it,
// and the server must exist before base_of asks for its address.
ServedFolder::ServedFolder() : server(made(served)), base(base_of(server)) {
    std::filesystem::create_directories(local);
}

std::string ServedFolder::publish_object(std::string_view content) {
    std::string sha = sha256_hex(content);
    write_file(served / "objects" / sha, content);
    return sha;
}

void RecordingSink::send(Progress progress) {
    // Taken before the lock, so that waiting for another sender does not delay the recorded time.
    // Entries from different threads can therefore be slightly out of time order.
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard guard(lock_);
    received_.push_back({std::move(progress), now});
}

std::vector<RecordingSink::Received> RecordingSink::received() const {
    std::lock_guard guard(lock_);
    // A copy made under the lock, so the caller can read it while messages still arrive.
    return received_;
}

}  // namespace ostmere::test
