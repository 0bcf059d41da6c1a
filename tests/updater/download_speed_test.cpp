#include "updater/download_speed.h"

#include <gtest/gtest.h>

namespace ostmere {
namespace {

using namespace std::chrono_literals;
using Clock = DownloadSpeed::Clock;

// Feeds a steady `rate` (bytes per second) in 150 ms steps for `span`.
std::uint64_t feed(DownloadSpeed& speed, Clock::time_point& at, std::uint64_t done, double rate,
                   std::chrono::milliseconds span) {
    for (auto elapsed = 0ms; elapsed < span; elapsed += 150ms) {
        at += 150ms;
        done += static_cast<std::uint64_t>(rate * 0.15);
        speed.add(at, done);
    }
    return done;
}

TEST(DownloadSpeed, ShowsNothingDuringTheWarmUpThenTheSteadyRateAndTimeLeft) {
    DownloadSpeed speed;
    Clock::time_point at{};
    speed.add(at, 0);
    std::uint64_t done = feed(speed, at, 0, 1'000'000, 900ms);
    EXPECT_FALSE(speed.bytes_per_second());
    EXPECT_FALSE(speed.seconds_left(10'000'000));
    (void)done;

    done = feed(speed, at, done, 1'000'000, 2s);
    ASSERT_TRUE(speed.bytes_per_second());
    EXPECT_NEAR(*speed.bytes_per_second(), 1'000'000, 1'000);
    EXPECT_NEAR(*speed.seconds_left(4'000'000), 4.0, 0.01);
}

TEST(DownloadSpeed, AChangedRateShowsGraduallyOverAboutFiveSeconds) {
    DownloadSpeed speed;
    Clock::time_point at{};
    speed.add(at, 0);
    std::uint64_t done = feed(speed, at, 0, 1'000'000, 20s);

    // The rate halves: one message later the figure has barely moved, after
    // one time constant it has gone about 63 % of the way, after four nearly all.
    done = feed(speed, at, done, 500'000, 150ms);
    EXPECT_GT(*speed.bytes_per_second(), 950'000);
    done = feed(speed, at, done, 500'000, 4850ms);
    EXPECT_NEAR(*speed.bytes_per_second(), 500'000 + 500'000 * 0.37, 15'000);
    feed(speed, at, done, 500'000, 15s);
    EXPECT_NEAR(*speed.bytes_per_second(), 500'000, 10'000);
}

TEST(DownloadSpeed, AFallingCountStartsOverAndAStalledOneHasNoTimeLeft) {
    DownloadSpeed speed;
    Clock::time_point at{};
    speed.add(at, 0);
    std::uint64_t done = feed(speed, at, 0, 1'000'000, 3s);
    ASSERT_TRUE(speed.bytes_per_second());

    speed.add(at + 150ms, 10);  // a new download's count
    EXPECT_FALSE(speed.bytes_per_second());

    // A download that stops: the figure falls towards zero and the time left grows without bound.
    DownloadSpeed stalled;
    stalled.add(at, done);
    done = feed(stalled, at, done, 1'000'000, 2s);
    feed(stalled, at, done, 0, 40s);
    ASSERT_TRUE(stalled.bytes_per_second());
    EXPECT_LT(*stalled.bytes_per_second(), 1'000);
    EXPECT_GT(*stalled.seconds_left(10'000'000), 3600.0);

    // One that never started shows nothing rather than a figure of nothing.
    DownloadSpeed unstarted;
    unstarted.add(at, 0);
    feed(unstarted, at, 0, 0, 5s);
    EXPECT_FALSE(unstarted.bytes_per_second());
    EXPECT_FALSE(unstarted.seconds_left(1));
}

TEST(DownloadSpeed, ASlowFirstExchangeDoesNotHoldTheFigureDown) {
    DownloadSpeed speed;
    Clock::time_point at{};
    speed.add(at, 0);
    // Half a second to connect, then a steady 1 MB/s.
    at += 500ms;
    speed.add(at, 0);
    feed(speed, at, 0, 1'000'000, 2500ms);
    ASSERT_TRUE(speed.bytes_per_second());
    EXPECT_GT(*speed.bytes_per_second(), 850'000);
}

}  // namespace
}  // namespace ostmere
