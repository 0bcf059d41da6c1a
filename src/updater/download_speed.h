#pragma once
// The download rate and the time left as players see them: an exponential
// average of the rate with a time constant of five seconds, so the figures
// follow a changed cap within seconds but do not jump with each message.
// The time left is the bytes still to come over that average.
//
// Not thread-safe: one owner feeds it (the window's main thread, the
// terminal's sink under its lock). Pure: the caller gives the times.

#include <chrono>
#include <cstdint>
#include <optional>

namespace ostmere {

class DownloadSpeed {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds time_constant{5};
    // No figure before the samples span this long: a first message's burst
    // says little about the rate.
    static constexpr std::chrono::milliseconds warm_up{1000};

    // One reading of the bytes received so far (bytes found on disk left
    // out: they came at no speed). A count below the last one starts
    // over (a new phase, a new run); readings closer than 50 ms to the last
    // counted one are folded into the next.
    void add(Clock::time_point at, std::uint64_t done);
    void reset();

    // Bytes per second; absent until bytes have come for the warm-up's span.
    [[nodiscard]] std::optional<double> bytes_per_second() const;
    // Seconds for `remaining` bytes at the average rate; absent without a
    // rate or while the rate is zero.
    [[nodiscard]] std::optional<double> seconds_left(std::uint64_t remaining) const;

private:
    std::optional<Clock::time_point> first_;
    Clock::time_point last_at_{};
    std::uint64_t first_done_ = 0;
    std::uint64_t last_done_ = 0;
    std::optional<double> average_;
};

}  // namespace ostmere
