#pragma once
// SHA-256 on OpenSSL's EVP interface (uses the CPU's SHA extensions when present).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace ostmere {

// Incremental digest. Not copyable; one instance belongs to one thread at a time.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::span<const std::byte> bytes);
    void update(std::string_view bytes);
    // Ends the digest and returns 64 lower-case hexadecimal characters. The
    // object starts a fresh digest afterwards.
    std::string finish_hex();

private:
    evp_md_ctx_st* ctx_;
};

// The lower-case hex SHA-256 of a byte string.
std::string sha256_hex(std::string_view bytes);

// True when `text` is exactly 64 characters of 0-9 and a-f (upper case refused).
bool is_sha256_hex(std::string_view text);

}  // namespace ostmere
