// The player's controls on the real window, driven by real pointer clicks
// and keys (xdotool) under a virtual X server: Pausar and Reanudar during a
// capped download, the cap set in the panel and seen in the rate, a bad cap
// refused. The window, its page, the launcher state and the update worker
// are the program's own, configured from the environment as the program is
// (OSTMERE_UPDATE_URL, OSTMERE_GAME_DIR, XDG_CONFIG_HOME). Started by
// tests/e2e/controls_test.sh, which serves the build with nginx and reads its
// access log afterwards; screenshots go to OSTMERE_CONTROLS_ARTEFACTS.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "shell/event_loop.h"
#include "shell/launcher_log.h"
#include "shell/launcher_page.h"
#include "shell/launcher_state.h"
#include "shell/launcher_window.h"
#include "shell/update_worker.h"
#include "updater/install/client_folder.h"
#include "updater/download_settings.h"
#include "updater/player_settings.h"
#include "updater/settings.h"

namespace ostmere {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The script reads this program's lines while it runs and after an abnormal end.
const int stdout_line_buffered = [] { return std::setvbuf(stdout, nullptr, _IOLBF, 0); }();

// Iterates the main context until `done` holds; false after `limit`.
bool spin_until(const std::function<bool()>& done, std::chrono::seconds limit = 120s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool reached = true;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            reached = false;
            break;
        }
        g_main_context_iteration(nullptr, TRUE);
    }
    g_source_remove(tick);
    return reached;
}

// Lets the window live for `span` (events handled meanwhile).
void spin_for(std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    spin_until([&] { return std::chrono::steady_clock::now() >= end; });
}

// Runs a tool to its end; the window is not served meanwhile, which the X
// server does not need for a click or a key to be queued.
void run_tool(const std::vector<std::string>& arguments) {
    std::vector<gchar*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<gchar*>(argument.c_str()));
    argv.push_back(nullptr);
    gint status = 0;
    GError* error = nullptr;
    const gboolean ran = g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                                      nullptr, &status, &error);
    ASSERT_TRUE(ran) << arguments[0] << ": " << (error != nullptr ? error->message : "");
    ASSERT_TRUE(g_spawn_check_wait_status(status, nullptr)) << arguments[0] << " failed";
}

class ControlsGui : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }

    void SetUp() override {
        const auto artefacts = environment_variable("OSTMERE_CONTROLS_ARTEFACTS");
        ASSERT_TRUE(artefacts) << "OSTMERE_CONTROLS_ARTEFACTS names the folder for the screenshots";
        artefacts_ = *artefacts;
        fs::create_directories(artefacts_);

        loop_.emplace();
        auto window = LauncherWindow::create([this] { loop_->deliver_close_request(); });
        ASSERT_TRUE(window.has_value()) << window.error().message;
        window_ = std::move(*window);
        window_->centre_on_monitor();
        auto page = window_->attach_page(PageOptions{
            .html = std::string(launcher_page_html()),
            .data_directory = web_view_data_directory(environment_variable("HOME")),
            .messages = loop_->sender(),
        });
        ASSERT_TRUE(page.has_value()) << page.error().message;
        window_->set_visible(true);

        // As run_launcher_app wires them.
        workers_ = make_update_worker_starter();
        const auto settings_file = read_player_settings_path();
        LoggedWarnings warnings;
        const PlayerSettings saved = settings_file ? load_player_settings(*settings_file, warnings) : PlayerSettings{};
        client_folder_ = resolve_client_folder();
        state_.emplace(LauncherSettings{.update_url = read_update_url(),
                                        .client_folder = client_folder_,
                                        .downloads = read_download_settings(),
                                        .trusted_keys = read_trusted_keys_setting(),
                                        .settings_file = settings_file,
                                        .saved_max_rate = saved.max_rate},
                       LauncherPorts{.sender = loop_->sender(), .window = window_.get(), .view = window_.get(),
                                     .workers = workers_.get()});
        loop_->attach(&*state_);
    }

    void TearDown() override {
        // Nothing may run when the window goes: a run still under way is cancelled and awaited.
        if (state_ && is_busy_phase(state_->page().phase)) {
            (void)state_->handle_close_request();
            spin_until([&] { return !is_busy_phase(state_->page().phase); }, 60s);
        }
        if (loop_) loop_->attach(nullptr);
        state_.reset();
        workers_.reset();
        window_.reset();
        loop_.reset();
    }

    std::string eval(const std::string& script) {
        struct Outcome {
            bool done = false;
            std::string text;
        } outcome;
        webkit_web_view_evaluate_javascript(
            window_->web_view(), script.c_str(), -1, nullptr, nullptr, nullptr,
            [](GObject* view, GAsyncResult* result, gpointer data) {
                auto* out = static_cast<Outcome*>(data);
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
                if (value != nullptr) {
                    gchar* text = jsc_value_to_string(value);
                    out->text = text;
                    g_free(text);
                    g_object_unref(value);
                } else {
                    out->text = std::string("error: ") + error->message;
                    g_error_free(error);
                }
                out->done = true;
            },
            &outcome);
        EXPECT_TRUE(spin_until([&] { return outcome.done; }));
        return outcome.text;
    }
    std::string text_of(const std::string& id) { return eval("document.getElementById('" + id + "').textContent"); }

    // The window's top-left corner on the screen.
    std::pair<int, int> window_origin() {
        int x = 0;
        int y = 0;
        gdk_window_get_origin(gtk_widget_get_window(window_->window_widget()), &x, &y);
        return {x, y};
    }

    // A real click at the centre of the element, through the X server.
    void click(const std::string& id) {
        const std::string box = eval("(function(){var r=document.getElementById('" + id +
                                     "').getBoundingClientRect();return Math.round(r.left+r.width/2)+' '+"
                                     "Math.round(r.top+r.height/2);})()");
        int x = 0;
        int y = 0;
        ASSERT_EQ(std::sscanf(box.c_str(), "%d %d", &x, &y), 2) << id << ": " << box;
        const auto [left, top] = window_origin();
        run_tool({"xdotool", "mousemove", "--sync", std::to_string(left + x), std::to_string(top + y), "click", "1"});
    }
    void type(const std::string& text) { run_tool({"xdotool", "type", "--delay", "60", text}); }
    void key(const std::string& name) { run_tool({"xdotool", "key", name}); }

    // The window as the screen shows it, cut out of the whole virtual screen.
    void screenshot(const std::string& name) {
        spin_for(400ms);  // the page's transitions end
        const auto [left, top] = window_origin();
        const std::string crop = std::to_string(launcher_window_width) + "x" + std::to_string(launcher_window_height) +
                                 "+" + std::to_string(left) + "+" + std::to_string(top);
        run_tool({"import", "-window", "root", "-crop", crop, "+repage", (artefacts_ / (name + ".png")).string()});
    }

    const PageState& page() const { return state_->page(); }

    fs::path artefacts_;
    fs::path client_folder_;
    std::optional<MainEventLoop> loop_;
    std::unique_ptr<LauncherWindow> window_;
    std::unique_ptr<UpdateWorkerStarter> workers_;
    std::optional<LauncherState> state_;
};

// The partial download of the one large object, 0 when there is none.
std::uintmax_t largest_partial(const fs::path& client_folder) {
    std::uintmax_t largest = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(client_folder / ".ostmere-downloads", error)) {
        if (entry.is_regular_file()) largest = std::max(largest, entry.file_size());
    }
    return largest;
}

TEST_F(ControlsGui, PauseResumeAndTheCapAreClickedInTheWindow) {
    constexpr std::uint64_t saved_cap = 256 * 1024;  // the settings file the script wrote
    // The first check finds the build and downloads it at the saved cap.
    ASSERT_TRUE(spin_until([&] { return page().phase == Phase::downloading && page().done >= 400 * 1024 &&
                                        !page().rate_text.empty(); }))
        << "phase " << phase_text(page().phase) << ", " << page().done << " bytes";
    EXPECT_EQ(page().max_rate, saved_cap);
    ASSERT_TRUE(spin_until([&] { return text_of("rateText") == page().rate_text && !text_of("etaText").empty(); }));
    EXPECT_NE(text_of("bytesText").find(" de "), std::string::npos);
    EXPECT_EQ(eval("document.getElementById('pauseButton').hidden"), "false");
    EXPECT_NE(text_of("spaceText").find("Descargará"), std::string::npos) << text_of("spaceText");
    screenshot("downloading");

    // Pausar: the run stops, its partial stays, the window says "paused".
    click("pauseButton");
    ASSERT_TRUE(spin_until([&] { return page().phase == Phase::paused; }))
        << "phase " << phase_text(page().phase) << ": " << page().detail;
    ASSERT_TRUE(spin_until([&] { return text_of("updateTitle") == "Descarga en pausa"; }));
    EXPECT_EQ(text_of("clientStatus"), "En pausa");
    EXPECT_EQ(eval("document.getElementById('resumeButton').hidden"), "false");
    EXPECT_EQ(eval("document.getElementById('pauseButton').hidden"), "true");
    EXPECT_EQ(eval("document.activeElement.id"), "resumeButton") << "the focus left with the pause button";
    const std::uintmax_t kept = largest_partial(client_folder_);
    EXPECT_GT(kept, 0u);
    // Nothing moves while paused.
    spin_for(1500ms);
    EXPECT_EQ(largest_partial(client_folder_), kept);
    screenshot("paused");
    std::printf("paused with a partial of %ju bytes\n", kept);

    // Reanudar: a new run continues the partial.
    click("resumeButton");
    ASSERT_TRUE(spin_until([&] { return page().phase == Phase::downloading && page().done > kept; }));

    // The panel, by pointer and keyboard: the field takes the focus, Enter applies.
    click("settingsButton");
    ASSERT_TRUE(spin_until([&] { return eval("document.getElementById('settingsPanel').hidden") == "false"; }));
    EXPECT_EQ(eval("document.activeElement.id"), "rateInput");
    EXPECT_EQ(eval("document.getElementById('rateInput').value"), "0,25");
    key("ctrl+a");
    type("abc");
    key("Return");
    ASSERT_TRUE(spin_until([&] { return text_of("rateError") == "Límite de velocidad inválido"; }));
    EXPECT_EQ(page().max_rate, saved_cap);
    screenshot("panel-refused");
    key("ctrl+a");
    type("0,5");
    key("Return");
    ASSERT_TRUE(spin_until([&] { return page().max_rate == 512 * 1024; }));
    ASSERT_TRUE(spin_until([&] { return text_of("rateError").empty(); }));
    screenshot("panel");

    // The new cap shows in the smoothed rate once the average has caught up.
    for (int second = 0; second < 12; ++second) {
        const std::uint64_t before = page().done;
        spin_for(1s);
        std::printf("second %d: %ju bytes, shown %ju B/s\n", second, static_cast<std::uintmax_t>(page().done - before),
                    static_cast<std::uintmax_t>(page().rate));
    }
    ASSERT_EQ(page().phase, Phase::downloading) << "the download ended before the rate could be read";
    const double rate = static_cast<double>(page().rate);
    std::printf("rate 12 s after the cap went to 512 KiB/s: %.0f B/s\n", rate);
    EXPECT_NEAR(rate, 512.0 * 1024, 0.15 * 512 * 1024);
    screenshot("downloading-new-cap");

    // Cerrar closes the panel and gives the focus back to its button; "Sin
    // límite" lets the rest come at once.
    click("settingsClose");
    ASSERT_TRUE(spin_until([&] { return eval("document.getElementById('settingsPanel').hidden") == "true"; }));
    EXPECT_EQ(eval("document.activeElement.id"), "settingsButton");
    click("settingsButton");
    ASSERT_TRUE(spin_until([&] { return eval("document.getElementById('settingsPanel').hidden") == "false"; }));
    click("rateNone");
    ASSERT_TRUE(spin_until([&] { return page().max_rate == 0; }));
    ASSERT_TRUE(spin_until([&] { return page().phase == Phase::ready; }))
        << "phase " << phase_text(page().phase) << ": " << page().detail;
    EXPECT_EQ(text_of("updateTitle"), "Listo para jugar");
}

}  // namespace
}  // namespace ostmere
