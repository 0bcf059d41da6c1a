#pragma once
// The two faces of the GUI that the launcher state uses. The GTK window and
// web view implement them; tests implement them with recorders. Every call
// happens on the main thread.

#include <string>

namespace ostmere {

class WindowPort {
public:
    virtual ~WindowPort() = default;
    // Shows the window (and makes it key and frontmost) or hides it.
    virtual void set_visible(bool visible) = 0;
    // Minimises or restores; nothing happens when already in that state.
    virtual void set_minimized(bool minimized) = 0;
    // Starts an interactive move that follows the mouse while the primary
    // button stays down. Failures are ignored.
    virtual void start_drag() = 0;
};

class ViewPort {
public:
    virtual ~ViewPort() = default;
    // Runs `script` in the page. Fire-and-forget: nothing waits for the
    // result and a failure is ignored.
    virtual void run_script(const std::string& script) = 0;
};

}  // namespace ostmere
