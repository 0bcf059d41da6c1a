#pragma once
// Sizes, rates and durations as the page and the terminal show them to
// players: Spanish number formatting (a decimal comma), units of 1024.
// Pure and thread-safe.

#include <cstdint>
#include <string>

namespace ostmere {

// "512 B", then one decimal: "1,5 KB", "12,3 MB", "3,4 GB", "1,0 TB" (units of
// 1024; a value that rounds to 1024,0 moves to the next unit).
[[nodiscard]] std::string spanish_bytes(std::uint64_t bytes);

// spanish_bytes of the rate, rounded down, + "/s": "12,3 MB/s".
[[nodiscard]] std::string spanish_rate(double bytes_per_second);

// The time left, rounded up so that it never reads shorter than it is:
// "quedan 45 s" under a minute, "quedan 4 min" under an hour, "quedan 2 h 5 min"
// beyond; "quedan menos de 1 s" for none. A negative value counts as none.
[[nodiscard]] std::string spanish_time_left(double seconds);

}  // namespace ostmere
