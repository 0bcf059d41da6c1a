#pragma once
// The end of the initial package, fetched before the package itself: a zip
// archive keeps its central directory at its end, and libzip reads that
// before any entry, so with the tail in memory the package can be unpacked
// while the rest of it downloads.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "updater/transfer/http_client.h"
#include "updater/transfer/rate_limit.h"
#include "updater/transfer/resume_download.h"

namespace ostmere {

// The package's bytes from `offset` to its end. Unchecked: they are only as
// good as the server that sent them, and every use of them is checked later.
struct PackageTail {
    std::uint64_t offset = 0;
    std::vector<std::byte> bytes;

    // Copies the tail's bytes at `at` (not below `offset`) into `buffer`; the
    // count copied, 0 at the end.
    [[nodiscard]] std::size_t copy(std::uint64_t at, std::span<std::byte> buffer) const;
};

struct PackageTailLimits {
    // The first request's length: libzip looks for the end record in the
    // last 64 KiB and a little more, and the central directory of a few
    // thousand entries fits beside it.
    std::uint64_t first = 256 * 1024;
    // The longest tail kept in memory; a package whose central directory
    // needs more is not unpacked while it downloads.
    std::uint64_t most = 32 * 1024 * 1024;
};

struct PackageTailInputs {
    const HttpClient& client;
    std::string url;               // the package at one source
    std::uint64_t size = 0;        // the package's declared size, above `limits.first`
    StopFlags stop;
    RateLimit* rate_limit = nullptr;  // the run's cap: the tail's bytes count too
    PackageTailLimits limits{};
    // Absent: a slow source is only held to the client's idle limit.
    std::optional<StallLimit> stall_limit{};
};

// Why there is no tail.
struct TailFailure {
    Error error;
    // The source or the connection failed (no connection, a time limit, the
    // stall limit), rather than the answer or the bytes being of no use: the
    // package download is better off asking that source last.
    bool source_failed = false;
};

// Fetches the last `limits.first` bytes of the package with one request
// "Range: bytes=<offset>-" and lets libzip open them as the end of a package
// of `size` bytes; when libzip asks for bytes further back (a central
// directory longer than the tail), fetches again from there to the end, up
// to `limits.most` bytes. The result is a tail that libzip opens.
//
// Errors, all meaning "no tail, unpack after the download": an answer other
// than 206 with the Content-Range "bytes <offset>-<size-1>/<size>", a body of
// another length, the client's errors, "Actualización cancelada" on a stop,
// libzip's refusal of the tail, or a tail that would pass `limits.most`.
// Runs on the calling thread.
[[nodiscard]] std::expected<PackageTail, TailFailure> fetch_package_tail(const PackageTailInputs& inputs);

// What libzip makes of `tail` as the end of a package of `size` bytes (the
// tail's offset plus its length): either the package opens from the tail
// alone, or libzip's refusal and the lowest offset before the tail that it
// asked to read, if any. Reads nothing but the tail; the tail's bytes may be
// anything. Thread-safe.
struct TailReading {
    Result<void> opened;
    std::optional<std::uint64_t> lowest_miss;
};
[[nodiscard]] TailReading read_package_tail(const PackageTail& tail, std::uint64_t size);

}  // namespace ostmere
