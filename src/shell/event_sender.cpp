#include "shell/event_sender.h"

#include <utility>

namespace ostmere {

bool EventChannel::post(LauncherEvent event) {
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        // Only the post that makes the queue non-empty wakes the consumer: the
        // consumer takes everything at once, so later posts ride on that wake.
        if (queue_.empty()) wake = wake_;
        queue_.push_back(std::move(event));
    }
    if (wake) wake();
    return true;
}

void EventChannel::set_wake(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
}

std::deque<LauncherEvent> EventChannel::take_all() {
    std::lock_guard lock(mutex_);
    return std::exchange(queue_, {});
}

void EventChannel::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    wake_ = nullptr;
    queue_.clear();
}

}  // namespace ostmere
