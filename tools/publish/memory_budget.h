#pragma once
// Admission of jobs by the memory they hold: a pool runs jobs side by side
// only while their bytes together stay within a limit, so that a publish on
// many cores needs no more memory than its largest job alone. A job larger
// than the limit still runs, alone. Used by one thread (the one that submits
// and settles the jobs).

#include <cstdint>

namespace ostmere {

class MemoryBudget {
public:
    explicit MemoryBudget(std::uint64_t limit) : limit_(limit) {}

    // True when a job of `bytes` may start now.
    [[nodiscard]] bool admits(std::uint64_t bytes) const { return held_ == 0 || (held_ <= limit_ && bytes <= limit_ - held_); }
    void take(std::uint64_t bytes) { held_ += bytes; }
    void give(std::uint64_t bytes) { held_ -= bytes; }
    [[nodiscard]] std::uint64_t held() const { return held_; }

private:
    std::uint64_t limit_;
    std::uint64_t held_ = 0;
};

}  // namespace ostmere
