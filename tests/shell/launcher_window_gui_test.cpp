// The real window, web view and page, driven through the real bridge. Needs a
// display: ctest runs it under xvfb-run.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/event_loop.h"
#include "shell/launcher_page.h"
#include "shell/launcher_state.h"
#include "shell/launcher_window.h"
#include "shell/shell_fixture.h"
#include "support/temp_folder.h"

namespace ostmere {
namespace {

using test::RecordingWorkers;
using test::TempFolder;

// Records the window commands and carries them out on the real window.
class ForwardingWindow final : public WindowPort {
public:
    // Keeps only a reference, so the wrapped window has to outlive each command sent through this
    // object.
    explicit ForwardingWindow(WindowPort& window) : window_(window) {}
    void set_visible(bool visible) override {
        // The command is noted before it is forwarded, so the list already holds it when the real
        // window reacts.
        calls.push_back(visible ? "show" : "hide");
        window_.set_visible(visible);
    }
    void set_minimized(bool minimized) override {
        calls.push_back(minimized ? "minimize" : "restore");
        window_.set_minimized(minimized);
    }
    void start_drag() override {
        calls.push_back("drag");
        window_.start_drag();
    }
    // Commands in the order they came. Tests compare the whole list, so an unexpected extra
    // command fails them as surely as a missing one.
    std::vector<std::string> calls;

private:
    WindowPort& window_;
};

// Iterates the main context until `done` holds; false after two minutes.
bool spin_until(const std::function<bool()>& done) {
    // The monotonic clock keeps the limit right even if the system time is changed during a run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    // A periodic source so that the blocking iteration wakes up to re-check.
    guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool reached = true;
    // The condition is tested before the first iteration, so one that already holds returns
    // without dispatching anything. `done` may itself call spin_until through eval; each nested
    // call then has its own deadline and its own tick.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            reached = false;
            break;
        }
        // TRUE blocks until some source is dispatched. With the 20 ms tick in place a quiet
        // context still returns here, so both the condition and the deadline keep being looked at.
        g_main_context_iteration(nullptr, TRUE);
    }
    // The callback always asks to continue, so the source would go on firing after the return
    // unless removed, and one more would pile up with each call.
    g_source_remove(tick);
    return reached;
}

// The URI a navigation decision is about.
std::string decision_uri(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    // A response decision is another GObject type with no navigation action, so the cast below
    // would not fit it.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return {};
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    // The string belongs to the request, hence the copy into std::string. Null has to be caught
    // first, as std::string cannot be built from it.
    const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    return uri != nullptr ? uri : "";
}

// Watches every navigation decision of every web view: which were asked for
// (an emission hook, called before any handler), and which were left to
// WebKit's own handler, which allows them (it runs only when no handler of the
// launcher has decided). Both happen within one emission, so once a decision
// shows as asked, whether it was allowed is known.
struct NavigationWatch {
    // Static because the hook and the class handler are plain C function pointers, which can
    // capture nothing. The lists therefore outlive a single test and have to be cleared between
    // uses.
    static inline std::vector<std::string> asked;
    static inline std::vector<std::string> allowed;
    // WebKit's own class handler, saved by install() so that the replacement can pass each
    // decision on to it.
    static inline gboolean (*webkit_decides)(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType) =
        nullptr;

    // Must run once per process: a second call would save the replacement itself in
    // webkit_decides, and it would then call itself without end.
    static void install() {
        // The reference makes sure the class exists before any view does. It is never released, so
        // the changed class structure stays in place.
        auto* view_class = static_cast<WebKitWebViewClass*>(g_type_class_ref(WEBKIT_TYPE_WEB_VIEW));
        webkit_decides = view_class->decide_policy;
        // Replacing the slot in the class structure, not connecting a handler, is what places this
        // code after the launcher's handlers: the default handler is reached only if none of them
        // returned TRUE.
        view_class->decide_policy = [](WebKitWebView* view, WebKitPolicyDecision* decision,
                                       WebKitPolicyDecisionType type) -> gboolean {
            if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) allowed.push_back(decision_uri(decision, type));
            return webkit_decides(view, decision, type);
        };
        // A detail of 0 and no instance argument make the hook see the signal from each web view
        // in the process.
        g_signal_add_emission_hook(
            g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), 0,
            [](GSignalInvocationHint*, guint, const GValue* values, gpointer) -> gboolean {
                // values[0] is the emitting view; the signal's own arguments start at index 1.
                auto* decision = static_cast<WebKitPolicyDecision*>(g_value_get_object(&values[1]));
                auto type = static_cast<WebKitPolicyDecisionType>(g_value_get_enum(&values[2]));
                if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) asked.push_back(decision_uri(decision, type));
                return TRUE;  // stay installed
            },
            nullptr, nullptr);
    }
    static bool was_asked(const std::string& uri) { return std::ranges::find(asked, uri) != asked.end(); }
    static bool was_allowed(const std::string& uri) { return std::ranges::find(allowed, uri) != allowed.end(); }
};

// Each test gets a fresh loop, window, page and state, wired as in the launcher except that window
// commands pass through the recorder and jobs go to RecordingWorkers. Most tests first wait for
// the first job, which proves that the page has loaded and that its messages reach the state.
class LauncherWindowGuiTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // gtk_init_check reports a missing display by returning false, where gtk_init would end
        // the process.
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
        NavigationWatch::install();
    }

    void SetUp() override {
        // The lists are static, so the previous test's navigations would still be in them.
        NavigationWatch::asked.clear();
        NavigationWatch::allowed.clear();
        // The loop comes first: the window's close callback uses it, and both the page and the
        // state are given its sender.
        loop_.emplace();
        // The callback looks up loop_ at the moment of the close, so loop_ must stay filled for as
        // long as the window exists.
        auto window = LauncherWindow::create([this] { loop_->deliver_close_request(); });
        ASSERT_TRUE(window.has_value()) << window.error().message;
        window_ = std::move(*window);
        window_->centre_on_monitor();
        auto page = window_->attach_page(PageOptions{
            .html = std::string(launcher_page_html()),
            .data_directory = web_view_data_directory(home_.path().native()),
            .messages = loop_->sender(),
        });
        ASSERT_TRUE(page.has_value()) << page.error().message;
        // Called on the window directly, before the recorder exists, so the recorded calls start
        // empty and hold no "show".
        window_->set_visible(true);
        recorder_.emplace(*window_);
        // The state sends window commands to the recorder but talks to the real window as its
        // view, so pushes reach the real page.
        state_.emplace(LauncherSettings{.update_url = "http://127.0.0.1:1", .client_folder = client_.path()},
                       LauncherPorts{.sender = loop_->sender(), .window = &*recorder_, .view = window_.get(),
                                     .workers = &workers_});
        // The loop receives a bare pointer into the optional, so this has to follow the emplace,
        // and TearDown has to take the pointer back before the reset.
        loop_->attach(&*state_);
    }

    void TearDown() override {
        // TearDown also runs when an ASSERT has cut SetUp short, so members may be empty. The
        // order matters: detach the state before destroying it, and drop the window before the
        // loop that its close callback uses.
        if (loop_) loop_->attach(nullptr);
        state_.reset();
        window_.reset();
        loop_.reset();
    }

    // Runs `script` in the page and returns its value as text.
    std::string eval(const std::string& script) {
        struct Outcome {
            bool done = false;
            std::string text;
        } outcome;
        // A length of -1 means the script ends at its first zero byte. The call only starts the
        // evaluation; the callback runs later, from the main context.
        webkit_web_view_evaluate_javascript(
            window_->web_view(), script.c_str(), -1, nullptr, nullptr, nullptr,
            [](GObject* view, GAsyncResult* result, gpointer data) {
                auto* out = static_cast<Outcome*>(data);
                GError* error = nullptr;
                // Returns a new reference, released below, or null with `error` set.
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
                if (value != nullptr) {
                    // Values come back in JavaScript's text form, so callers compare with "true"
                    // or "100" and not with a bool or a number.
                    gchar* text = jsc_value_to_string(value);
                    out->text = text;
                    g_free(text);
                    g_object_unref(value);
                } else {
                    // A script that throws yields a text starting with "error: ", which then shows
                    // up in the caller's failed comparison.
                    out->text = std::string("error: ") + error->message;
                    g_error_free(error);
                }
                out->done = true;
            },
            &outcome);
        // This runs the whole main context, so page messages, posted events and signals may be
        // handled while a script is evaluated. State read before an eval can have changed after
        // it.
        EXPECT_TRUE(spin_until([&] { return outcome.done; }));
        return outcome.text;
    }

    // The dot's colour once its transition has ended.
    bool dot_becomes(const std::string& colour) {
        // The computed colour passes through in-between values during the transition, so it is
        // polled. `colour` must be spelled as computed styles are, for example "rgb(58, 208,
        // 122)".
        return spin_until(
            [&] { return eval("getComputedStyle(document.getElementById('clientDot')).backgroundColor") == colour; });
    }

    std::string text_of(const std::string& id) {
        return eval("document.getElementById('" + id + "').textContent");
    }

    // Posts an event as a worker would and waits until the page shows
    // `title` as its update title.
    void post_and_wait(LauncherEvent event, const std::string& title) {
        // The title is the only sign that the event was handled, so it must differ from the one
        // now shown; otherwise the wait ends at once and later checks read the old page.
        loop_->sender().post(std::move(event));
        EXPECT_TRUE(spin_until([&] { return text_of("updateTitle") == title; })) << title;
    }

    // Posts a page message through the real bridge.
    void page_posts(const std::string& cmd) {
        // Returning from here means the script has run, not that the message was handled, so
        // callers wait for an effect. The closing 'sent' gives eval a plain string as its value.
        eval("window.ipc.postMessage(JSON.stringify({cmd: '" + cmd + "'})); 'sent'");
    }

    TempFolder home_{"ostmere-gui-home"};
    TempFolder client_{"ostmere-gui-client"};
    // Optionals let SetUp build these in a fixed order and TearDown destroy them in another,
    // independent of the order of declaration.
    std::optional<MainEventLoop> loop_;
    std::unique_ptr<LauncherWindow> window_;
    std::optional<ForwardingWindow> recorder_;
    RecordingWorkers workers_;
    std::optional<LauncherState> state_;
};

TEST_F(LauncherWindowGuiTest, WindowHasTheLauncherSettings) {
    GtkWindow* window = GTK_WINDOW(window_->window_widget());
    EXPECT_STREQ(gtk_window_get_title(window), "Ostmere Launcher");
    EXPECT_FALSE(gtk_window_get_resizable(window));
    EXPECT_FALSE(gtk_window_get_decorated(window));
    EXPECT_TRUE(gtk_widget_get_app_paintable(window_->window_widget()));
    EXPECT_TRUE(gtk_widget_get_visible(window_->window_widget()));
    int width = 0;
    int height = 0;
    gtk_window_get_size(window, &width, &height);
    EXPECT_EQ(width, 1060);
    EXPECT_EQ(height, 740);
    GdkVisual* visual = gtk_widget_get_visual(window_->window_widget());
    GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_->window_widget()));
    // The screen may have no visual with an alpha channel, and then there is nothing to compare.
    if (rgba != nullptr) {
        EXPECT_EQ(visual, rgba);
    }
    WebKitSettings* settings = webkit_web_view_get_settings(window_->web_view());
    EXPECT_FALSE(webkit_settings_get_enable_developer_extras(settings));
    GdkRGBA background{};
    webkit_web_view_get_background_color(window_->web_view(), &background);
    // A fully clear background is what lets the desktop show wherever the page paints nothing.
    EXPECT_EQ(background.alpha, 0.0);
}

TEST_F(LauncherWindowGuiTest, PageAsksForTheStateAndShowsEveryPush) {
    // The page's own get_state reaches the state through the bridge and
    // starts the first check.
    ASSERT_TRUE(spin_until([&] { return workers_.jobs.size() == 1; }));
    // A recorded job does not mean the page has been redrawn yet, so the first text is waited for;
    // the checks after it read the same push.
    ASSERT_TRUE(spin_until([&] { return text_of("updateTitle") == "Buscando actualizaciones…"; }));
    EXPECT_EQ(eval("document.title"), "Ostmere Launcher");
    EXPECT_EQ(eval("document.documentElement.lang"), "es");
    EXPECT_EQ(text_of("updateDetail"), "Preparando cliente");
    EXPECT_EQ(text_of("platform"), "macOS");
    EXPECT_EQ(text_of("version"), "—");
    EXPECT_EQ(text_of("clientStatus"), "Actualizando…");
    EXPECT_EQ(eval("document.getElementById('play').disabled"), "true");
    EXPECT_EQ(eval("document.getElementById('repair').disabled"), "true");
    EXPECT_EQ(eval("document.getElementById('retry').hidden"), "true");
    // A progress element without a value attribute is indeterminate, which fits a check whose size
    // is not yet known.
    EXPECT_EQ(eval("document.getElementById('progress').hasAttribute('value')"), "false");

    // 7 of 5 would be 140%, so this also checks that the page stops at 100.
    post_and_wait(Progress{.phase = Phase::downloading, .detail = "objetos", .done = 7, .total = 5},
                  "Descargando actualización…");
    EXPECT_EQ(text_of("percent"), "100%");
    EXPECT_EQ(eval("document.getElementById('progress').value"), "100");
    // 1 of 3 is 33.3%, shown as a whole number.
    post_and_wait(Progress{.phase = Phase::installing, .detail = "Aplicando", .done = 1, .total = 3},
                  "Instalando actualización…");
    EXPECT_EQ(text_of("percent"), "33%");

    // A good run without a client: missing.
    post_and_wait(RunFinished{.failed = false, .text = "9.9"}, "Cliente no encontrado");
    EXPECT_EQ(text_of("clientStatus"), "Sin instalar");
    EXPECT_TRUE(dot_becomes("rgb(127, 138, 153)"));
    EXPECT_EQ(eval("document.getElementById('retry').hidden"), "false");
    EXPECT_EQ(eval("document.getElementById('repair').disabled"), "false");
    EXPECT_EQ(eval("document.getElementById('play').disabled"), "true");

    // With the client in place, a run with a full-hash version: ready.
    test::install_client(client_.path(), "shell_client_ok");
    // 32 characters long: the page shows the first 12 and keeps the whole hash in the element's
    // tooltip.
    const std::string hash = "0123456789abcdef0123456789abcdef";
    post_and_wait(RunFinished{.failed = false, .text = hash}, "Listo para jugar");
    EXPECT_EQ(text_of("version"), "0123456789ab");
    EXPECT_EQ(eval("document.getElementById('version').title"), hash);
    EXPECT_EQ(eval("document.getElementById('play').disabled"), "false");
    EXPECT_EQ(text_of("play"), "▶ Play");
    EXPECT_TRUE(dot_becomes("rgb(58, 208, 122)"));
    EXPECT_EQ(eval("document.getElementById('progress').value"), "100");
    // The bar stays full once ready, but the number beside it is cleared.
    EXPECT_EQ(text_of("percent"), "");

    // "Reparar cliente", clicked in the page, reaches the state as `repair`.
    eval("document.getElementById('repair').click(); 'clicked'");
    // The first job is the check made at start-up, so the repair is the second one, at index 1.
    ASSERT_TRUE(spin_until([&] { return workers_.jobs.size() == 2; }));
    EXPECT_TRUE(workers_.jobs[1].repair);
    ASSERT_TRUE(spin_until([&] { return text_of("updateDetail") == "Verificando y reparando todos los archivos"; }));
    // The version from the last good run stays on show while the repair is under way.
    EXPECT_EQ(text_of("version"), "0123456789ab");

    post_and_wait(RunFinished{.failed = true, .text = "HTTP 503"}, "No se pudo actualizar");
    EXPECT_EQ(text_of("clientStatus"), "Requiere atención");
    EXPECT_TRUE(dot_becomes("rgb(229, 72, 77)"));

    // Save what the page looks like, and check that the cut corners let the
    // desktop through (only the frame's shadow falls there) while the panel
    // is opaque.
    struct Snapshot {
        bool done = false;
        cairo_surface_t* surface = nullptr;
    } snapshot;
    // The transparent option keeps the page's alpha in the picture; without it the corner checks
    // below would have nothing to measure.
    webkit_web_view_get_snapshot(
        window_->web_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            auto* out = static_cast<Snapshot*>(data);
            // No error is collected: a failed snapshot gives a null surface, which the assertion
            // after the wait catches.
            out->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
            out->done = true;
        },
        &snapshot);
    ASSERT_TRUE(spin_until([&] { return snapshot.done; }));
    ASSERT_NE(snapshot.surface, nullptr);
    const std::string png = std::string(OSTMERE_BINARY_DIR) + "/launcher-window.png";
    EXPECT_EQ(cairo_surface_write_to_png(snapshot.surface, png.c_str()), CAIRO_STATUS_SUCCESS);
    // Mapping gives access to the pixels whatever kind of surface WebKit returned. The mapped
    // image belongs to the snapshot and has to be unmapped before that is destroyed.
    cairo_surface_t* image = cairo_surface_map_to_image(snapshot.surface, nullptr);
    // The alpha helper relies on this format: one native-endian 32-bit word per pixel with alpha
    // in the top 8 bits.
    ASSERT_EQ(cairo_image_surface_get_format(image), CAIRO_FORMAT_ARGB32);
    const unsigned char* pixels = cairo_image_surface_get_data(image);
    const int stride = cairo_image_surface_get_stride(image);
    const int width = cairo_image_surface_get_width(image);
    const int height = cairo_image_surface_get_height(image);
    // The stride counts bytes, so the row offset is added before the cast and x then steps in
    // whole pixels. With a stride of 4240, alpha(1, 1) reads the word at byte 4244.
    auto alpha = [&](int x, int y) {
        return reinterpret_cast<const std::uint32_t*>(pixels + static_cast<std::ptrdiff_t>(y) * stride)[x] >> 24;
    };
    EXPECT_EQ(width, 1060);
    EXPECT_EQ(height, 740);
    // The shadow may tint the corners, so they need only be less than half opaque, not fully
    // clear. The points lie one pixel in from the edges.
    EXPECT_LT(alpha(1, 1), 128u);
    EXPECT_LT(alpha(width - 2, 1), 128u);
    EXPECT_LT(alpha(width - 2, height - 2), 128u);
    EXPECT_EQ(alpha(width / 2, height / 2), 255u);
    cairo_surface_unmap_image(snapshot.surface, image);
    cairo_surface_destroy(snapshot.surface);
}

TEST_F(LauncherWindowGuiTest, LoginShowsTheToastAndPushesNothing) {
    ASSERT_TRUE(spin_until([&] { return workers_.jobs.size() == 1; }));
    page_posts("login");
    ASSERT_TRUE(spin_until([&] { return eval("document.getElementById('toast').classList.contains('show')") == "true"; }));
    EXPECT_EQ(text_of("toast"), "El inicio de sesión está deshabilitado por el momento.");
    // Still only the start-up check: a login starts no work.
    EXPECT_EQ(workers_.jobs.size(), 1u);
}

TEST_F(LauncherWindowGuiTest, OnlyAPrimaryPressOnTheBareTitleBarStartsADrag) {
    ASSERT_TRUE(spin_until([&] { return workers_.jobs.size() == 1; }));
    // The event must bubble, or a listener on the title bar would never see a press on an element
    // inside it. Button 0 is the primary one, 2 the secondary.
    auto press = [&](const std::string& target, int button) {
        eval("document.querySelector('" + target + "').dispatchEvent(new MouseEvent('mousedown', {button: " +
             std::to_string(button) + ", bubbles: true})); 'pressed'");
    };
    press("#titlebar", 2);
    press("#closeButton", 0);
    press(".nav button", 0);
    press(".brand-line", 0);
    // Messages arrive in order: once `minimize` is handled, every press before
    // it has been too.
    page_posts("minimize");
    // The emptiness test comes first because back() on an empty vector is undefined.
    ASSERT_TRUE(spin_until([&] { return !recorder_->calls.empty() && recorder_->calls.back() == "minimize"; }));
    // Four presses may give just one drag; the secondary press and those on buttons must leave no
    // trace.
    EXPECT_EQ(recorder_->calls, (std::vector<std::string>{"drag", "minimize"}));
}

TEST_F(LauncherWindowGuiTest, ReadsAPostedMessageWholeEvenPastAZeroCharacter) {
    ASSERT_TRUE(spin_until([&] { return workers_.jobs.size() == 1; }));
    // Cut at the U+0000, the first message would read as `minimize`; whole,
    // it has trailing characters and is dropped.
    eval(R"(window.ipc.postMessage('{"cmd":"minimize"}\u0000{"cmd":"close"}'); 'sent')");
    // The drag marks the end of the wait. Had the first message been accepted, its command would
    // stand before the drag in the list.
    page_posts("drag");
    ASSERT_TRUE(spin_until([&] { return !recorder_->calls.empty(); }));
    EXPECT_EQ(recorder_->calls, (std::vector<std::string>{"drag"}));
}

TEST_F(LauncherWindowGuiTest, StaysOnTheEmbeddedPage) {
    ASSERT_TRUE(spin_until([&] { return workers_.jobs.size() == 1; }));
    EXPECT_EQ(eval("location.href"), "about:blank");
    EXPECT_TRUE(NavigationWatch::was_allowed("about:blank"));  // the page's own load
    struct Case {
        const char* why;
        // Also the key looked up in NavigationWatch, which compares whole strings, so it must
        // match the URI exactly as WebKit reports it.
        std::string uri;
        std::string script;
    };
    // '$' in a script stands for the case's URI. The .invalid domain is reserved and never
    // resolves, so even an allowed navigation would reach no real site.
    const std::vector<Case> cases{
        {"a script sets the location", "https://away.invalid/by-script", "location.href = '$'"},
        {"a link is followed", "https://away.invalid/by-link",
         "var a = document.createElement('a'); a.href = '$'; document.body.appendChild(a); a.click()"},
        {"a link asks for a new window", "https://away.invalid/new-window",
         "var b = document.createElement('a'); b.href = '$'; b.target = '_blank'; document.body.appendChild(b); "
         "b.click()"},
        {"the page itself is loaded again", "about:blank", "location.reload()"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Needed above all for the reload: about:blank was already asked for and allowed by the
        // first load, and those old entries would decide the case.
        NavigationWatch::asked.clear();
        NavigationWatch::allowed.clear();
        std::string script = c.script;
        // Only the first '$' is replaced, and location.reload() has none.
        if (const auto at = script.find('$'); at != std::string::npos) script.replace(at, 1, c.uri);
        eval(script + "; 'done'");
        ASSERT_TRUE(spin_until([&] { return NavigationWatch::was_asked(c.uri); }));
        // Needs no wait of its own, since asking and allowing belong to the same emission.
        EXPECT_FALSE(NavigationWatch::was_allowed(c.uri));
        // The title shows that the embedded page is still there after the refusal.
        EXPECT_EQ(eval("document.title"), "Ostmere Launcher");
    }
}

TEST_F(LauncherWindowGuiTest, AnswersOnlyThePagesOwnTopFrame) {
    ASSERT_TRUE(spin_until([&] { return workers_.jobs.size() == 1; }));
    // A frame inside the page, and the page's scripts themselves, find no
    // message handler to post to: only window.ipc of the top frame reaches it.
    const std::string frame_post = eval(R"(
        var frame = document.createElement('iframe');
        document.body.appendChild(frame);
        var handlers = frame.contentWindow.webkit && frame.contentWindow.webkit.messageHandlers;
        if (handlers && handlers.ipc) { handlers.ipc.postMessage('{"cmd":"minimize"}'); 'posted' } else { 'none' })");
    // The value of the script is that of the branch taken, so 'posted' or 'none' comes back as its
    // result.
    const std::string page_post = eval(R"(
        var own = window.webkit && window.webkit.messageHandlers;
        if (own && own.ipc) { own.ipc.postMessage('{"cmd":"minimize"}'); 'posted' } else { 'none' })");
    // A minimize that got through from either attempt above would be recorded ahead of this drag.
    page_posts("drag");
    ASSERT_TRUE(spin_until([&] { return !recorder_->calls.empty(); }));
    EXPECT_EQ(recorder_->calls, (std::vector<std::string>{"drag"}));
    EXPECT_EQ(frame_post, "none");
    EXPECT_EQ(page_post, "none");
}

TEST_F(LauncherWindowGuiTest, ClosingBeforeWorkIsRunningEndsTheLoop) {
    // Before the page's get_state is handled nothing runs: a close ends at once.
    gtk_window_close(GTK_WINDOW(window_->window_widget()));
    // Unlike the other tests, this one does not wait for the first job, since that would mean work
    // is running. The close itself is delivered through the main context, so its effect has to be
    // waited for.
    ASSERT_TRUE(spin_until([&] { return loop_->exit_requested(); }));
    // With nothing to wait for, the window is not hidden first.
    EXPECT_TRUE(recorder_->calls.empty());
}

TEST_F(LauncherWindowGuiTest, ClosingWhileCheckingHidesTheWindow) {
    ASSERT_TRUE(spin_until([&] { return workers_.jobs.size() == 1; }));
    page_posts("close");
    ASSERT_TRUE(spin_until([&] { return state_->close_pending(); }));
    // The window disappears at once, but the loop has to go on until the running job reports back.
    EXPECT_FALSE(gtk_widget_get_visible(window_->window_widget()));
    EXPECT_FALSE(loop_->exit_requested());
    // Even a failed result counts as the end of the run and lets the pending close finish.
    loop_->sender().post(RunFinished{.failed = true, .text = "Cancelado"});
    EXPECT_TRUE(spin_until([&] { return loop_->exit_requested(); }));
}

}  // namespace
}  // namespace ostmere
