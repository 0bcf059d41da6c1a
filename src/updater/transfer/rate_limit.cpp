#include "updater/transfer/rate_limit.h"

#include <algorithm>
#include <thread>

namespace ostmere {

namespace {

using Nanoseconds = std::chrono::nanoseconds;

constexpr auto burst = std::chrono::seconds(1);
// Bounds one count's cost, so that no arithmetic on time points can overflow
// (a year covers 128 KiB even at one byte per second).
constexpr auto longest_cost = std::chrono::hours(24 * 365);

class SteadyRateClock final : public RateClock {
public:
    time_point now() override { return std::chrono::steady_clock::now(); }
    void sleep_until(time_point until) override { std::this_thread::sleep_until(until); }
};

// The time the cap takes to cover `count` bytes, rounded up so the cap is never exceeded.
Nanoseconds cost_of(std::uint64_t count, std::uint64_t rate) {
    const unsigned __int128 scaled = static_cast<unsigned __int128>(count) * 1'000'000'000u;
    const unsigned __int128 nanoseconds = (scaled + rate - 1) / rate;
    const auto longest = static_cast<unsigned __int128>(Nanoseconds(longest_cost).count());
    return Nanoseconds(static_cast<Nanoseconds::rep>(std::min(nanoseconds, longest)));
}

}  // namespace

RateClock& steady_rate_clock() {
    static SteadyRateClock clock;
    return clock;
}

RateLimit::RateLimit(std::uint64_t bytes_per_second, RateClock& clock)
    : rate_(bytes_per_second), clock_(clock), covered_until_(clock.now()) {}

bool RateLimit::take(std::uint64_t count, FunctionRef<bool()> stop) {
    RateClock::time_point deadline;
    {
        std::lock_guard guard(lock_);
        // Credit saved while nobody received is kept for one second at most.
        covered_until_ = std::max(covered_until_, clock_.now() - burst);
        covered_until_ += cost_of(count, rate_);
        deadline = covered_until_;
    }
    for (;;) {
        const auto now = clock_.now();
        if (now >= deadline) return true;
        if (stop()) return false;
        clock_.sleep_until(std::min(deadline, now + stop_check_interval));
    }
}

}  // namespace ostmere
