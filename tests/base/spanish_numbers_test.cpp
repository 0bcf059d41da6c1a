/*
 * Pins the Spanish texts for sizes, rates and remaining times, above all at the values where
 * rounding carries a text into the next unit.
 */
#include "base/spanish_numbers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace ostmere {
namespace {

TEST(SpanishNumbers, SizesUseADecimalCommaAndUnitsOf1024) {
    const struct {
        std::uint64_t bytes;
        std::string text;
    } cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1,0 KB"},
        {1536, "1,5 KB"},
        {1024 * 1024 - 1, "1,0 MB"},  // 1024,0 KB reads as the next unit
        {static_cast<std::uint64_t>(1.2 * 1024 * 1024 * 1024), "1,2 GB"},
        {static_cast<std::uint64_t>(3.4 * 1024 * 1024 * 1024), "3,4 GB"},
        {UINT64_MAX, "16,0 EB"},
    };
    for (const auto& c : cases) EXPECT_EQ(spanish_bytes(c.bytes), c.text) << c.bytes;
}

TEST(SpanishNumbers, RatesAreSizesPerSecond) {
    EXPECT_EQ(spanish_rate(12.3 * 1024 * 1024), "12,3 MB/s");
    EXPECT_EQ(spanish_rate(0), "0 B/s");
    // A negative rate reads as zero.
    EXPECT_EQ(spanish_rate(-5), "0 B/s");
}

TEST(SpanishNumbers, TimeLeftRoundsUpToItsUnit) {
    const struct {
        double seconds;
        std::string text;
    } cases[] = {
        {0, "quedan menos de 1 s"},
        {-3, "quedan menos de 1 s"},
        {0.2, "quedan 1 s"},
        {45, "quedan 45 s"},
        {59.5, "quedan 1 min"},
        {61, "quedan 2 min"},
        {240, "quedan 4 min"},
        {3600, "quedan 1 h"},
        {3600 + 4 * 60 + 1, "quedan 1 h 5 min"},
    };
    // Rounding up comes before the choice of unit: 59.5 s becomes 60 s and so reads 1 min, 61 s is
    // just over a minute and gives 2 min, and 3841 s is 64.02 minutes, rounded up to 65, hence 1 h
    // 5 min.
    for (const auto& c : cases) EXPECT_EQ(spanish_time_left(c.seconds), c.text) << c.seconds;
}

}  // namespace
}  // namespace ostmere
