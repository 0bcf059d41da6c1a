#pragma once
// What the event loop hands its events to, on the main thread.

#include "shell/launcher_event.h"

namespace ostmere {

// What the handler tells the event loop after each event: wait for the next
// one, or end the program with exit status 0.
enum class LoopControl { wait, exit };

class LoopHandler {
public:
    virtual ~LoopHandler() = default;
    // One event from the queue.
    [[nodiscard]] virtual LoopControl handle_event(const LauncherEvent& event) = 0;
    // The window system asks to close the window.
    [[nodiscard]] virtual LoopControl handle_close_request() = 0;
};

}  // namespace ostmere
