/*
 * Formats sizes, rates and remaining times as Spanish text, working in whole tenths or whole
 * minutes so that rounding happens before a unit is chosen.
 */
#include "base/spanish_numbers.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace ostmere {

std::string spanish_bytes(std::uint64_t bytes) {
    static constexpr const char* units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    if (bytes < 1024) return std::to_string(bytes) + " B";
    double value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    // Tenths decide the unit, so "1024,0 KB" never shows: it is "1,0 MB".
    while (std::round(value * 10) >= 1024 * 10 && unit + 1 < std::size(units)) {
        value /= 1024;
        ++unit;
    }
    const auto tenths = static_cast<std::uint64_t>(std::round(value * 10));
    return std::to_string(tenths / 10) + "," + std::to_string(tenths % 10) + " " + units[unit];
}

std::string spanish_rate(double bytes_per_second) {
    // Written as a negation so that NaN also lands here.
    if (!(bytes_per_second > 0)) return spanish_bytes(0) + "/s";
    // The cap stays below 2^64, as converting a larger double would be undefined.
    return spanish_bytes(static_cast<std::uint64_t>(std::min(bytes_per_second, 1.8e19))) + "/s";
}

std::string spanish_time_left(double seconds) {
    if (!(seconds > 0)) return "quedan menos de 1 s";
    const double capped = std::min(seconds, 1e9);
    const auto whole = static_cast<std::uint64_t>(std::ceil(capped));
    if (whole < 60) return "quedan " + std::to_string(whole) + " s";
    // Rounds up before the hour test: 3541 s gives 60 minutes, hence "1 h".
    const std::uint64_t minutes = (whole + 59) / 60;
    if (minutes < 60) return "quedan " + std::to_string(minutes) + " min";
    const std::uint64_t hours = minutes / 60;
    const std::uint64_t rest = minutes % 60;
    if (rest == 0) return "quedan " + std::to_string(hours) + " h";
    return "quedan " + std::to_string(hours) + " h " + std::to_string(rest) + " min";
}

}  // namespace ostmere
