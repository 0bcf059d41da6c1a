/*
 * Turns logical coordinates and monitor geometry into 32-bit physical pixels; each result passes
 * through `saturate`, so out-of-range values clamp instead of wrapping.
 */
#include "shell/window_placement.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ostmere {
namespace {

template <class T>
T saturate(double value) {
    // NaN fails both comparisons below and would reach the cast, which is undefined for it.
    if (std::isnan(value)) return 0;
    constexpr double low = static_cast<double>(std::numeric_limits<T>::min());
    constexpr double high = static_cast<double>(std::numeric_limits<T>::max());
    if (value <= low) return std::numeric_limits<T>::min();
    if (value >= high) return std::numeric_limits<T>::max();
    return static_cast<T>(value);
}

std::int32_t centred(std::int32_t start, std::uint32_t available, std::uint32_t used) {
    // Signed 64-bit, since unsigned 800 - 1000 would wrap; here it gives -200, hence offset 0.
    // With start 1920, available 1920 and used 800 the result is 1920 + 560 = 2480.
    std::int64_t free_space = static_cast<std::int64_t>(available) - static_cast<std::int64_t>(used);
    std::int64_t offset = std::max<std::int64_t>(0, free_space / 2);
    return saturate<std::int32_t>(static_cast<double>(start + offset));
}

}  // namespace

std::int32_t to_physical_position(double logical, double scale) {
    return saturate<std::int32_t>(std::round(logical * scale));
}

std::uint32_t to_physical_length(double logical, double scale) {
    return saturate<std::uint32_t>(std::round(logical * scale));
}

PhysicalPosition centre_on_monitor(const MonitorArea& monitor, PhysicalSize window) {
    return {centred(monitor.x, monitor.width, window.width), centred(monitor.y, monitor.height, window.height)};
}

}  // namespace ostmere
