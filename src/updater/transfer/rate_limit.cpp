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

// `remaining` under the cap `from`, stretched or shrunk to the cap `to` (both above 0).
Nanoseconds rescaled(Nanoseconds remaining, std::uint64_t from, std::uint64_t to) {
    if (remaining <= Nanoseconds::zero()) return remaining;
    const unsigned __int128 scaled =
        static_cast<unsigned __int128>(remaining.count()) * from / to;
    const auto longest = static_cast<unsigned __int128>(Nanoseconds(longest_cost).count());
    return Nanoseconds(static_cast<Nanoseconds::rep>(std::min(scaled, longest)));
}

}  // namespace

RateClock& steady_rate_clock() {
    static SteadyRateClock clock;
    return clock;
}

RateLimit::RateLimit(std::uint64_t bytes_per_second, RateClock& clock)
    : clock_(clock), rate_(bytes_per_second), covered_until_(clock.now()) {}

std::uint64_t RateLimit::bytes_per_second() const {
    std::lock_guard guard(lock_);
    return rate_;
}

void RateLimit::set_bytes_per_second(std::uint64_t bytes_per_second) {
    std::lock_guard guard(lock_);
    if (bytes_per_second == rate_) return;
    const auto now = clock_.now();
    if (rate_ == 0 || bytes_per_second == 0) {
        // Nothing counted under no cap waits, and nothing waits under none.
        covered_until_ = now;
    } else {
        covered_until_ = now + rescaled(covered_until_ - now, rate_, bytes_per_second);
    }
    changed_at_ = now;
    rate_ = bytes_per_second;
    ++generation_;
}

bool RateLimit::take(std::uint64_t count, FunctionRef<bool()> stop) {
    RateClock::time_point deadline;
    std::uint64_t rate = 0;
    std::uint64_t generation = 0;
    {
        std::lock_guard guard(lock_);
        if (rate_ == 0) return true;
        // Credit saved while nobody received is kept for one second at most.
        covered_until_ = std::max(covered_until_, clock_.now() - burst);
        covered_until_ += cost_of(count, rate_);
        deadline = covered_until_;
        rate = rate_;
        generation = generation_;
    }
    for (;;) {
        auto now = clock_.now();
        {
            // A changed cap moves this wait the way it moved the bucket.
            std::lock_guard guard(lock_);
            if (generation != generation_) {
                if (rate_ == 0) return true;
                deadline = changed_at_ + rescaled(deadline - changed_at_, rate, rate_);
                rate = rate_;
                generation = generation_;
            }
        }
        if (now >= deadline) return true;
        if (stop()) return false;
        clock_.sleep_until(std::min(deadline, now + stop_check_interval));
    }
}

}  // namespace ostmere
