#pragma once
// Where the launcher window goes on its monitor, in physical pixels. Pure
// functions; thread-safe.

#include <cstdint>

namespace ostmere {

struct MonitorArea {
    std::int32_t x = 0;  // top-left corner, physical pixels
    std::int32_t y = 0;
    std::uint32_t width = 0;  // physical pixels
    std::uint32_t height = 0;
};

struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct PhysicalPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};

// A logical coordinate times the scale factor, rounded to nearest and
// saturated to the signed 32-bit range.
[[nodiscard]] std::int32_t to_physical_position(double logical, double scale);
// A logical length times the scale factor, rounded to nearest and saturated to
// the unsigned 32-bit range (negative gives 0).
[[nodiscard]] std::uint32_t to_physical_length(double logical, double scale);

// The window's outer top-left corner that centres it on the monitor; a window
// larger than the monitor in one direction sits at the monitor's edge there.
// x = MX + max(0, (MW - WW) / 2), likewise for y, with the division truncating
// toward zero; a sum beyond the 32-bit range saturates.
[[nodiscard]] PhysicalPosition centre_on_monitor(const MonitorArea& monitor, PhysicalSize window);

}  // namespace ostmere
