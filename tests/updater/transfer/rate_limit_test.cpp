#include "updater/transfer/rate_limit.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

namespace ostmere {
namespace {

using namespace std::chrono_literals;

// A clock that only the test moves. A sleep either moves it to its end at
// once (one thread, nobody else to move it) or waits for the test to move it.
class FakeClock final : public RateClock {
public:
    explicit FakeClock(bool sleeps_move_time) : sleeps_move_time_(sleeps_move_time) {}

    time_point now() override {
        std::lock_guard guard(lock_);
        return now_;
    }
    void sleep_until(time_point until) override {
        std::unique_lock guard(lock_);
        if (sleeps_move_time_) {
            now_ = std::max(now_, until);
            return;
        }
        ++sleepers_;
        latest_sleep_end_ = std::max(latest_sleep_end_, until);
        changed_.notify_all();
        changed_.wait(guard, [&] { return now_ >= until; });
        --sleepers_;
    }

    void advance(std::chrono::nanoseconds by) {
        std::lock_guard guard(lock_);
        now_ += by;
        changed_.notify_all();
    }
    // Time since the clock started.
    std::chrono::nanoseconds elapsed() {
        std::lock_guard guard(lock_);
        return now_ - time_point{};
    }
    // Waits until `count` threads sleep on the clock.
    [[nodiscard]] bool wait_for_sleepers(int count) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, 1min, [&] { return sleepers_ == count; });
    }
    // Waits until a thread has gone to sleep until later than `after` (from the clock's start).
    [[nodiscard]] bool wait_for_sleep_past(std::chrono::nanoseconds after) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, 1min, [&] { return latest_sleep_end_ > time_point{} + after; });
    }

private:
    const bool sleeps_move_time_;
    std::mutex lock_;
    std::condition_variable changed_;
    time_point now_{};
    int sleepers_ = 0;
    time_point latest_sleep_end_{};
};

const auto never = [] { return false; };

TEST(RateLimit, BytesWaitUntilTheCapCoversThemStartingFromAnEmptyBucket) {
    FakeClock clock(true);
    RateLimit limit(1000, clock);

    EXPECT_TRUE(limit.take(500, never));
    EXPECT_EQ(clock.elapsed(), 500ms);
    EXPECT_TRUE(limit.take(1500, never));
    EXPECT_EQ(clock.elapsed(), 2s);
    // Bytes the cap already covers pass at once.
    clock.advance(250ms);
    EXPECT_TRUE(limit.take(250, never));
    EXPECT_EQ(clock.elapsed(), 2250ms);
}

TEST(RateLimit, AQuietSpellSavesAtMostOneSecondOfBurst) {
    FakeClock clock(true);
    RateLimit limit(1000, clock);
    clock.advance(10s);

    EXPECT_TRUE(limit.take(1000, never));  // one saved second: no wait
    EXPECT_EQ(clock.elapsed(), 10s);
    EXPECT_TRUE(limit.take(300, never));   // the other nine seconds were not saved
    EXPECT_EQ(clock.elapsed(), 10300ms);
}

TEST(RateLimit, ThreadsShareOneCapInTheOrderTheyAsk) {
    FakeClock clock(false);
    RateLimit limit(1000, clock);

    auto first = std::async(std::launch::async, [&] { return limit.take(1000, never); });
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    auto second = std::async(std::launch::async, [&] { return limit.take(1000, never); });
    ASSERT_TRUE(clock.wait_for_sleepers(2));

    // One second covers the first thread's bytes only: the second sleeps
    // on, behind them.
    clock.advance(1s);
    EXPECT_TRUE(first.get());
    ASSERT_TRUE(clock.wait_for_sleep_past(1s));
    EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
    clock.advance(1s);
    EXPECT_TRUE(second.get());
}

TEST(RateLimit, AStopEndsAWaitWithinOneCheckInterval) {
    FakeClock clock(true);
    RateLimit limit(1000, clock);
    int checks = 0;
    const auto second_check_stops = [&] { return ++checks == 2; };

    EXPECT_FALSE(limit.take(60'000, second_check_stops));  // a minute's worth
    EXPECT_EQ(clock.elapsed(), RateLimit::stop_check_interval);
}

// Should a test fail while a thread still sleeps on the clock, this lets it
// go at the end of the test, so that its future can be joined.
struct ReleaseSleepers {
    FakeClock& clock;
    ~ReleaseSleepers() { clock.advance(std::chrono::hours(24 * 366)); }
};

// Moves the clock in check-interval steps while one thread waits, `steps` times.
void advance_while_waiting(FakeClock& clock, int steps) {
    for (int i = 0; i < steps; ++i) {
        ASSERT_TRUE(clock.wait_for_sleepers(1));
        clock.advance(RateLimit::stop_check_interval);
    }
}

TEST(RateLimit, ARaisedCapShortensAWaitAlreadyUnderWay) {
    FakeClock clock(false);
    RateLimit limit(1000, clock);
    auto waiter = std::async(std::launch::async, [&] { return limit.take(2000, never); });  // 2 s at 1000 B/s
    const ReleaseSleepers release{clock};
    ASSERT_TRUE(clock.wait_for_sleepers(1));

    limit.set_bytes_per_second(4000);  // the same bytes take 0.5 s now
    advance_while_waiting(clock, 5);

    ASSERT_EQ(waiter.wait_for(1min), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
    EXPECT_EQ(clock.elapsed(), 500ms);
    EXPECT_EQ(limit.bytes_per_second(), 4000u);
}

TEST(RateLimit, ALoweredCapLengthensAWaitAlreadyUnderWayAndLaterBytes) {
    FakeClock clock(false);
    RateLimit limit(4000, clock);
    auto waiter = std::async(std::launch::async, [&] { return limit.take(2000, never); });  // 0.5 s at 4000 B/s
    const ReleaseSleepers release{clock};
    ASSERT_TRUE(clock.wait_for_sleepers(1));

    limit.set_bytes_per_second(1000);  // 2 s now
    advance_while_waiting(clock, 5);
    ASSERT_TRUE(clock.wait_for_sleepers(1));  // still waiting at 0.5 s
    advance_while_waiting(clock, 15);
    ASSERT_EQ(waiter.wait_for(1min), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
    EXPECT_EQ(clock.elapsed(), 2s);

    // The next bytes queue behind the rescaled ones, at the new cap.
    auto next = std::async(std::launch::async, [&] { return limit.take(100, never); });
    const ReleaseSleepers release_next{clock};
    advance_while_waiting(clock, 1);
    ASSERT_EQ(next.wait_for(1min), std::future_status::ready);
    EXPECT_EQ(clock.elapsed(), 2100ms);
}

TEST(RateLimit, NoCapLetsEverythingPassAndACapSetLaterStartsFromAnEmptyBucket) {
    FakeClock clock(true);
    RateLimit limit(0, clock);
    EXPECT_TRUE(limit.take(1'000'000'000, never));
    EXPECT_EQ(clock.elapsed(), 0s);

    clock.advance(10s);
    limit.set_bytes_per_second(1000);
    EXPECT_TRUE(limit.take(500, never));  // no saved second from the uncapped time
    EXPECT_EQ(clock.elapsed(), 10500ms);
}

TEST(RateLimit, RemovingTheCapEndsAWaitAlreadyUnderWay) {
    FakeClock clock(false);
    RateLimit limit(1000, clock);
    auto waiter = std::async(std::launch::async, [&] { return limit.take(60'000, never); });  // a minute
    const ReleaseSleepers release{clock};
    ASSERT_TRUE(clock.wait_for_sleepers(1));

    limit.set_bytes_per_second(0);
    advance_while_waiting(clock, 1);
    ASSERT_EQ(waiter.wait_for(1min), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
    EXPECT_EQ(clock.elapsed(), RateLimit::stop_check_interval);
}

}  // namespace
}  // namespace ostmere
