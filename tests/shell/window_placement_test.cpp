/*
 * Checks the arithmetic that places the launcher window and the choice of the web view's data
 * folder. Logical lengths and positions become physical pixels first, and centring then works on
 * physical values alone. Results outside the 32-bit range are expected to stop at its limit
 * instead of wrapping.
 */
#include "shell/window_placement.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "shell/launcher_window.h"

namespace ostmere {
namespace {

// The offset is half the spare space, added to the monitor's origin: (1920 - 1060) / 2 = 430. On
// the left-hand monitor, -1280 + 110 = -1170 and -200 + 142 = -58. Negative spare space counts as
// zero.
TEST(WindowPlacement, CentresOnTheMonitorInPhysicalPixels) {
    struct Case {
        std::string name;
        MonitorArea monitor;
        PhysicalSize window;
        PhysicalPosition expected;
    };
    const std::vector<Case> cases = {
        {"full HD", {0, 0, 1920, 1080}, {1060, 740}, {430, 170}},
        {"odd remainder truncates", {0, 0, 1921, 1081}, {1060, 740}, {430, 170}},
        {"second monitor to the right", {1920, 0, 2560, 1440}, {1060, 740}, {1920 + 750, 350}},
        {"monitor left of and above the main one", {-1280, -200, 1280, 1024}, {1060, 740}, {-1170, -58}},
        {"narrower than the window sits at its left edge", {100, 50, 800, 1080}, {1060, 740}, {100, 220}},
        {"lower than the window sits at its top edge", {0, 30, 1920, 600}, {1060, 740}, {430, 30}},
        {"scale 2: twice the logical size", {0, 0, 3840, 2160}, {2120, 1480}, {860, 340}},
    };
    for (const Case& c : cases) EXPECT_EQ(centre_on_monitor(c.monitor, c.window), c.expected) << c.name;
}

// Lengths are unsigned, so a negative one becomes 0, while positions keep their sign and are
// limited at both ends.
TEST(WindowPlacement, ConvertsLogicalToPhysicalWithRoundingAndSaturation) {
    EXPECT_EQ(to_physical_length(1060, 2.0), 2120u);
    EXPECT_EQ(to_physical_length(1060, 1.25), 1325u);
    EXPECT_EQ(to_physical_length(741, 1.5), 1112u);  // 1111.5 rounds away from zero
    EXPECT_EQ(to_physical_length(-5, 1.0), 0u);
    EXPECT_EQ(to_physical_length(1e12, 1.0), std::numeric_limits<std::uint32_t>::max());
    EXPECT_EQ(to_physical_position(-1280, 2.0), -2560);
    EXPECT_EQ(to_physical_position(-3e10, 1.0), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(to_physical_position(3e10, 1.0), std::numeric_limits<std::int32_t>::max());
}

// Half the spare width is 1500, but only 10 is left above the origin before the limit.
TEST(WindowPlacement, ASumBeyondThe32BitRangeSaturates) {
    MonitorArea far{std::numeric_limits<std::int32_t>::max() - 10, 0, 4000, 100};
    EXPECT_EQ(centre_on_monitor(far, {1000, 100}).x, std::numeric_limits<std::int32_t>::max());
}

TEST(WebViewDataDirectory, LiesUnderTheHomeFolderOrIsAbsent) {
    EXPECT_EQ(web_view_data_directory(std::string("/home/ana")),
              std::filesystem::path("/home/ana/Library/Application Support/Ostmere/webview"));
    EXPECT_EQ(web_view_data_directory(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace ostmere
