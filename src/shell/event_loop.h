#pragma once
// The main thread's event loop (GLib's default main context, driven by GTK).
// It carries the window system's events and the launcher's own events posted
// through `EventSender`s: a post from any thread lands in the channel and
// schedules one idle dispatch on the main context, which hands every queued
// event to the handler, oldest first.

#include <functional>
#include <memory>

#include "shell/event_sender.h"
#include "shell/launcher_event.h"
#include "shell/loop_handler.h"

namespace ostmere {

class MainEventLoop {
public:
    // GTK must be initialised. Created and used on the main thread only.
    MainEventLoop();
    // Closes the channel: later posts fail (and are ignored by their senders).
    ~MainEventLoop();
    MainEventLoop(const MainEventLoop&) = delete;
    MainEventLoop& operator=(const MainEventLoop&) = delete;

    // A sender for any thread.
    [[nodiscard]] EventSender sender() const;

    // Delivers events to `handler` until it answers `LoopControl::exit`;
    // events queued behind that answer are not delivered. `handler` must
    // outlive the loop. Does not return before then.
    void run(LoopHandler& handler);

    // The window system's close request, from the window's signal handler.
    void deliver_close_request();

    // Sets (or clears) the handler without running the loop, for callers that
    // iterate the main context themselves. Events arriving without a handler
    // stay queued.
    void attach(LoopHandler* handler);
    // True once a handler answered `LoopControl::exit`.
    bool exit_requested() const;

    struct Core;  // defined in the source; public so its idle callbacks can name it

private:
    std::shared_ptr<Core> core_;
};

}  // namespace ostmere
