#pragma once
// The launcher's one window and its web view (GTK 3 and WebKitGTK 4.1): a
// fixed 1060 × 740 borderless, transparent window that shows the launcher
// page, with the page's `window.ipc.postMessage` bridged to `PageMessage`
// events. Main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <filesystem>

#include "base/error.h"
#include "shell/event_sender.h"
#include "shell/window_placement.h"
#include "shell/window_ports.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace ostmere {

inline constexpr std::string_view launcher_window_title = "Ostmere Launcher";
inline constexpr int launcher_window_width = 1060;   // logical points
inline constexpr int launcher_window_height = 740;   // logical points

// The web view's data folder: HOME/Library/Application Support/Ostmere/webview;
// absent without HOME (the web view then keeps its default storage).
[[nodiscard]] std::optional<std::filesystem::path> web_view_data_directory(
    const std::optional<std::string>& home);

struct PageOptions {
    std::string html;                                     // the page text
    std::optional<std::filesystem::path> data_directory;  // handed to the web context, not created
    EventSender messages;                                 // receives one PageMessage per post
};

class LauncherWindow final : public WindowPort, public ViewPort {
public:
    // Builds the hidden window with the launcher's settings. GTK must be
    // initialised. `on_close_request` runs on the main thread whenever the
    // window system asks to close the window; the window stays open unless
    // the program ends.
    [[nodiscard]] static Result<std::unique_ptr<LauncherWindow>> create(std::function<void()> on_close_request);
    ~LauncherWindow() override;
    LauncherWindow(const LauncherWindow&) = delete;
    LauncherWindow& operator=(const LauncherWindow&) = delete;

    // Places the window again, in physical pixels, in the middle of the
    // monitor it is on. Without a monitor the window stays where it is.
    void centre_on_monitor();

    // Builds the web view in the window: a web context with the data folder,
    // a transparent view without developer tools, the page bridge, and the
    // page loaded from its text. The view stays on that page: every other
    // navigation (a link, a script, a dropped link or file, a new window) is
    // refused. The bridge answers the page's top frame only and posts each
    // message whole (a U+0000 inside included). Errors carry the web view's
    // description.
    [[nodiscard]] Result<void> attach_page(const PageOptions& options);

    // WindowPort
    void set_visible(bool visible) override;
    void set_minimized(bool minimized) override;
    void start_drag() override;
    // ViewPort
    void run_script(const std::string& script) override;

    GtkWidget* window_widget() const { return window_; }
    WebKitWebView* web_view() const { return view_; }

private:
    explicit LauncherWindow(std::function<void()> on_close_request);
    std::function<void()> on_close_request_;
    GtkWidget* window_ = nullptr;   // owned (toplevel)
    WebKitWebView* view_ = nullptr;  // owned by the window
};

}  // namespace ostmere
