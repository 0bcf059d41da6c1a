#include "shell/launcher_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace ostmere {
namespace {

constexpr const char* message_handler_name = "ipc";

// webkit_web_view_load_html without a base URI shows the page at this URI.
constexpr std::string_view page_uri = "about:blank";

// The bridge's own script world. Its message handler is visible only to
// scripts of that world, and its one script runs in the top frame only: no
// frame but the page's own can post.
constexpr const char* bridge_world = "ostmere-bridge";

// In the page's world, top frame, before any page script: gives the page
// `window.ipc.postMessage(text)`, which hands the text to the bridge's world
// as a DOM event (the two worlds share the document, not their scripts).
constexpr const char* page_script =
    "(function () {\n"
    "  var target = document;\n"
    "  var dispatch = EventTarget.prototype.dispatchEvent;\n"
    "  var Message = CustomEvent;\n"
    "  var ipc = Object.freeze({\n"
    "    postMessage: function (message) {\n"
    "      dispatch.call(target, new Message('ostmere-ipc', {detail: String(message)}));\n"
    "    }\n"
    "  });\n"
    "  Object.defineProperty(window, 'ipc', {value: ipc, writable: false, configurable: false});\n"
    "})();\n";

// In the bridge's world, top frame: forwards each text to the message handler.
constexpr const char* bridge_script =
    "(function () {\n"
    "  var handler = window.webkit.messageHandlers.ipc;\n"
    "  document.addEventListener('ostmere-ipc', function (event) {\n"
    "    if (typeof event.detail === 'string') handler.postMessage(event.detail);\n"
    "  });\n"
    "})();\n";

// What the web view's handlers share: the view stays on the embedded page,
// and only that page is answered. It lives as long as the view: the view's
// signal connection owns it, and it takes its message handler along when it
// goes.
struct PageGuard {
    PageGuard(EventSender messages, WebKitUserContentManager* manager)
        : sender(std::move(messages)), content(WEBKIT_USER_CONTENT_MANAGER(g_object_ref(manager))) {}
    ~PageGuard() {
        if (message_handler != 0) g_signal_handler_disconnect(content, message_handler);
        g_object_unref(content);
    }
    PageGuard(const PageGuard&) = delete;
    PageGuard& operator=(const PageGuard&) = delete;

    EventSender sender;
    WebKitUserContentManager* content;  // a reference
    gulong message_handler = 0;
    WebKitWebView* view = nullptr;  // the view whose connection owns this guard
    bool shown = false;             // the embedded page's load has committed
};

void delete_guard(gpointer data, GClosure*) { delete static_cast<PageGuard*>(data); }

PageGuard& guard_of(gpointer data) { return *static_cast<PageGuard*>(data); }

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* callback = static_cast<std::function<void()>*>(data);
    if (*callback) (*callback)();
    return TRUE;  // the launcher state decides; the window is never destroyed here
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    PageGuard& guard = guard_of(data);
    if (!guard.shown) return;
    const gchar* uri = webkit_web_view_get_uri(guard.view);
    if (uri == nullptr || uri != page_uri) return;
    // Read as bytes: a U+0000 inside the text must not end it early.
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    GBytes* bytes = jsc_value_to_string_as_bytes(value);
    if (bytes == nullptr) return;
    gsize size = 0;
    const auto* text = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    guard.sender.post(PageMessage{size == 0 ? std::string() : std::string(text, size)});
    g_bytes_unref(bytes);
}

// Every navigation is refused but the embedded page's own first load: not a
// link, a script setting the location, a dropped link or file, a new window,
// a reload. Answers to what was allowed keep the default handling.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && !guard_of(data).shown) {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri != nullptr && uri == page_uri) return FALSE;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_COMMITTED) guard_of(data).shown = true;
}

bool is_iconified(GtkWidget* window) {
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    return gdk_window != nullptr && (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

}  // namespace

std::optional<std::filesystem::path> web_view_data_directory(const std::optional<std::string>& home) {
    if (!home) return std::nullopt;
    return std::filesystem::path(*home) / "Library/Application Support/Ostmere" / "webview";
}

LauncherWindow::LauncherWindow(std::function<void()> on_close_request)
    : on_close_request_(std::move(on_close_request)) {}

LauncherWindow::~LauncherWindow() {
    if (window_ != nullptr) gtk_widget_destroy(window_);
}

Result<std::unique_ptr<LauncherWindow>> LauncherWindow::create(std::function<void()> on_close_request) {
    std::unique_ptr<LauncherWindow> self(new LauncherWindow(std::move(on_close_request)));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (window == nullptr) return fail("the window system refused a new top-level window");
    self->window_ = window;
    GtkWindow* gtk_window = GTK_WINDOW(window);
    gtk_window_set_title(gtk_window, launcher_window_title.data());
    // Not resizable: GTK then sizes the window from its size request.
    gtk_widget_set_size_request(window, launcher_window_width, launcher_window_height);
    gtk_window_set_default_size(gtk_window, launcher_window_width, launcher_window_height);
    gtk_window_set_resizable(gtk_window, FALSE);
    gtk_window_set_decorated(gtk_window, FALSE);
    gtk_window_set_position(gtk_window, GTK_WIN_POS_CENTER);
    // Transparency: an RGBA visual (when the screen has one) and no
    // background drawn by GTK, so the page's clear pixels show the desktop.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) {
        gtk_widget_set_visual(window, visual);
    }
    gtk_widget_set_app_paintable(window, TRUE);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), &self->on_close_request_);
    gtk_widget_realize(window);
    return self;
}

void LauncherWindow::centre_on_monitor() {
    GdkWindow* gdk_window = gtk_widget_get_window(window_);
    if (gdk_window == nullptr) return;
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display(window_), gdk_window);
    if (monitor == nullptr) return;

    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    const double monitor_scale = gdk_monitor_get_scale_factor(monitor);
    MonitorArea physical_monitor{
        .x = to_physical_position(area.x, monitor_scale),
        .y = to_physical_position(area.y, monitor_scale),
        .width = to_physical_length(area.width, monitor_scale),
        .height = to_physical_length(area.height, monitor_scale),
    };
    int width = 0;
    int height = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
    const double window_scale = gtk_widget_get_scale_factor(window_);
    PhysicalSize outer{to_physical_length(width, window_scale), to_physical_length(height, window_scale)};

    PhysicalPosition position = ostmere::centre_on_monitor(physical_monitor, outer);
    // GTK positions windows in logical units.
    gtk_window_move(GTK_WINDOW(window_), static_cast<int>(std::lround(position.x / window_scale)),
                    static_cast<int>(std::lround(position.y / window_scale)));
}

Result<void> LauncherWindow::attach_page(const PageOptions& options) {
    WebKitWebContext* context = nullptr;
    if (options.data_directory) {
        const char* folder = options.data_directory->c_str();
        WebKitWebsiteDataManager* data =
            webkit_website_data_manager_new("base-data-directory", folder, "base-cache-directory", folder, nullptr);
        context = webkit_web_context_new_with_website_data_manager(data);
        g_object_unref(data);
    } else {
        context = webkit_web_context_new();
    }
    if (context == nullptr) return fail("could not create the web context");

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (!webkit_user_content_manager_register_script_message_handler_in_world(content, message_handler_name,
                                                                             bridge_world)) {
        g_object_unref(content);
        g_object_unref(context);
        return fail("could not register the page message handler");
    }
    auto guard = std::make_unique<PageGuard>(options.messages, content);
    guard->message_handler = g_signal_connect(content, "script-message-received::ipc",
                                              G_CALLBACK(on_script_message), guard.get());
    WebKitUserScript* page_side =
        webkit_user_script_new(page_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, page_side);
    webkit_user_script_unref(page_side);
    WebKitUserScript* bridge_side =
        webkit_user_script_new_for_world(bridge_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridge_world, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, bridge_side);
    webkit_user_script_unref(bridge_side);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // One static page with light effects: accelerated compositing buys nothing
    // here, and without a GPU it costs a second of shader compilation before the
    // page first runs and a few hundred MiB in the web process.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                              content, "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_object_unref(context);  // the view keeps its own reference
    if (view == nullptr) return fail("could not create the web view");

    view_ = WEBKIT_WEB_VIEW(view);
    guard->view = view_;
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), guard.get());
    g_signal_connect_data(view_, "decide-policy", G_CALLBACK(on_decide_policy), guard.release(), delete_guard,
                          GConnectFlags{});
    GdkRGBA clear{0.0, 0.0, 0.0, 0.0};
    webkit_web_view_set_background_color(view_, &clear);
    gtk_container_add(GTK_CONTAINER(window_), view);
    gtk_widget_show(view);
    webkit_web_view_load_html(view_, options.html.c_str(), nullptr);
    return {};
}

void LauncherWindow::set_visible(bool visible) {
    if (visible) {
        gtk_widget_show(window_);
        gtk_window_present(GTK_WINDOW(window_));
    } else {
        gtk_widget_hide(window_);
    }
}

void LauncherWindow::set_minimized(bool minimized) {
    if (minimized == is_iconified(window_)) return;
    if (minimized) {
        gtk_window_iconify(GTK_WINDOW(window_));
    } else {
        gtk_window_deiconify(GTK_WINDOW(window_));
    }
}

void LauncherWindow::start_drag() {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return;
    int x = 0;
    int y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // The page asked because the primary button went down in its title bar;
    // the window manager follows the pointer until that button is released.
    gtk_window_begin_move_drag(GTK_WINDOW(window_), GDK_BUTTON_PRIMARY, x, y, gtk_get_current_event_time());
}

void LauncherWindow::run_script(const std::string& script) {
    if (view_ == nullptr) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

}  // namespace ostmere
