#include "updater/download_speed.h"

#include <cmath>

namespace ostmere {

namespace {

constexpr auto fold_below = std::chrono::milliseconds(50);

}  // namespace

void DownloadSpeed::add(Clock::time_point at, std::uint64_t done) {
    if (!first_ || done < last_done_ || at < last_at_) {
        first_ = at;
        first_done_ = done;
        last_at_ = at;
        last_done_ = done;
        average_.reset();
        return;
    }
    if (done == first_done_) {
        // Nothing received yet: the wait for a connection is no rate.
        first_ = at;
        last_at_ = at;
        return;
    }
    const auto step = at - last_at_;
    if (step < fold_below) return;
    if (at - *first_ <= warm_up) {
        // The plain mean until the warm-up ends: a slow first exchange (the
        // connection, the headers) would hold an average started from it
        // down for several time constants.
        average_ = static_cast<double>(done - first_done_) / std::chrono::duration<double>(at - *first_).count();
    } else {
        const double seconds = std::chrono::duration<double>(step).count();
        const double rate = static_cast<double>(done - last_done_) / seconds;
        // Weighted by the time each reading covers, so uneven message spacing
        // does not bias the average towards the frequent ones.
        const double weight = 1.0 - std::exp(-seconds / std::chrono::duration<double>(time_constant).count());
        average_ = *average_ + weight * (rate - *average_);
    }
    last_at_ = at;
    last_done_ = done;
}

void DownloadSpeed::reset() {
    first_.reset();
    average_.reset();
    last_done_ = 0;
}

std::optional<double> DownloadSpeed::bytes_per_second() const {
    if (!average_ || !first_ || last_at_ - *first_ < warm_up) return std::nullopt;
    return *average_;
}

std::optional<double> DownloadSpeed::seconds_left(std::uint64_t remaining) const {
    const auto rate = bytes_per_second();
    if (!rate || !(*rate > 0)) return std::nullopt;
    return static_cast<double>(remaining) / *rate;
}

}  // namespace ostmere
