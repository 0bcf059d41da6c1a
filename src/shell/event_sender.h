#pragma once
// The main thread's event queue and the handles that post into it.
//
// An `EventChannel` is an unbounded first-in first-out queue of
// `LauncherEvent`s with a wake hook. The event loop owns the consuming side: it
// installs the wake hook, takes the queued events on the main thread, and
// closes the channel when it stops. `EventSender` is the producing side: a
// small copyable handle that any thread may use.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "shell/launcher_event.h"

namespace ostmere {

class EventChannel {
public:
    EventChannel() = default;
    EventChannel(const EventChannel&) = delete;
    EventChannel& operator=(const EventChannel&) = delete;

    // Appends the event and, when the queue was empty, calls the wake hook
    // (outside the lock). Never blocks on the consumer. false when the channel
    // is closed; the event is then dropped. Thread-safe.
    bool post(LauncherEvent event);

    // Called, from the posting thread, whenever an event lands in an empty
    // queue. The hook must be cheap and thread-safe (it only schedules the
    // consumer). Set it before the first post that needs to wake anyone.
    void set_wake(std::function<void()> wake);

    // Removes and returns every queued event, oldest first. Thread-safe.
    [[nodiscard]] std::deque<LauncherEvent> take_all();

    // Refuses every later post and drops the wake hook. Thread-safe.
    void close();

private:
    std::mutex mutex_;
    std::deque<LauncherEvent> queue_;
    std::function<void()> wake_;
    bool closed_ = false;
};

// Posts into one channel. Copying a sender clones the handle; every clone
// posts into the same queue. Safe to use from any thread.
class EventSender {
public:
    EventSender() = default;  // posts nowhere: every post fails
    explicit EventSender(std::shared_ptr<EventChannel> channel) : channel_(std::move(channel)) {}

    // false when the event loop is gone; every caller ignores that.
    bool post(LauncherEvent event) const {
        return channel_ != nullptr && channel_->post(std::move(event));
    }

private:
    std::shared_ptr<EventChannel> channel_;
};

}  // namespace ostmere
