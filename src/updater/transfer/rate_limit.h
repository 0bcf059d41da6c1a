#pragma once
// A cap on the download rate, shared by every transfer thread and the package
// download of one run (a per-connection limit would let eight connections
// take eight times the cap). It is a token bucket filled at the cap that
// holds at most one second of it: bytes that arrive after a quiet spell may
// pass at once up to that second, later ones wait for the cap.
//
// A thread asks only for the bytes it has just received, so a thread that
// receives nothing takes no share, and threads that ask together are served
// in the order they asked (each waits behind the bytes asked for before it).
//
// The cap may change while threads take (the player moves it mid-download):
// bytes already counted but not yet covered are rescaled to the new cap, so
// a waiting thread's remaining wait shrinks or grows at its next look (within
// `stop_check_interval`). A cap of 0 lets everything pass at once.
//
// Thread contract: `take` may be called from any number of threads at once,
// and `set_bytes_per_second` from any thread meanwhile. The lock covers the
// bookkeeping only, never a wait. The clock must outlive the limit and be
// safe to use from every taking thread.

#include <chrono>
#include <cstdint>
#include <mutex>

#include "base/function_ref.h"

namespace ostmere {

// The time source of a `RateLimit`; tests give one they move by hand.
class RateClock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~RateClock() = default;
    [[nodiscard]] virtual time_point now() = 0;
    // Returns once `until` has come (a clock may return later, never earlier).
    virtual void sleep_until(time_point until) = 0;
};

// The steady clock with real sleeps; thread-safe.
[[nodiscard]] RateClock& steady_rate_clock();

class RateLimit {
public:
    // How often a wait looks at its stop condition.
    static constexpr std::chrono::milliseconds stop_check_interval{100};

    // `bytes_per_second` 0: no cap. The bucket starts empty: the first
    // second after construction is not a burst.
    explicit RateLimit(std::uint64_t bytes_per_second, RateClock& clock = steady_rate_clock());
    RateLimit(const RateLimit&) = delete;
    RateLimit& operator=(const RateLimit&) = delete;

    [[nodiscard]] std::uint64_t bytes_per_second() const;

    // The new cap for every byte counted from now on, and for the part of
    // the counted bytes the old cap has not covered yet. Setting a cap where
    // there was none starts from an empty bucket (no burst).
    void set_bytes_per_second(std::uint64_t bytes_per_second);

    // Counts `count` bytes just received and waits until the cap covers them.
    // True once they may pass; false as soon as `stop` turns true during the
    // wait (checked at least every `stop_check_interval`). The bytes stay
    // counted either way: they have arrived.
    [[nodiscard]] bool take(std::uint64_t count, FunctionRef<bool()> stop);

private:
    RateClock& clock_;
    mutable std::mutex lock_;
    std::uint64_t rate_;
    // Counts cap changes, so a waiting thread sees that its deadline is stale.
    std::uint64_t generation_ = 0;
    RateClock::time_point changed_at_{};  // of the last change
    // When the cap will have covered every byte counted so far. Never more
    // than one second in the past when a count is added: that is the burst.
    RateClock::time_point covered_until_;
};

}  // namespace ostmere
