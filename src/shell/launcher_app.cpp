/*
 * Sets up the window program step by step, then runs its event loop until the launcher state asks
 * to exit. Page messages, worker progress and client exits reach LauncherState as events posted
 * through copies of one sender, while the window's close request goes straight through the loop.
 * If the display, the window or the page fails, the function returns 1 before any update work can
 * start.
 */
#include "shell/launcher_app.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <string>

#include "platform/environment.h"
#include "platform/process.h"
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

int run_launcher_app() {
    // Comes first so that no later write to a closed pipe or connection can end the process.
    ignore_broken_pipe_signal();

    // GTK's initialisation opens the display: the window cannot exist without it.
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = gdk_get_display_arg_name();
        if (display == nullptr) display = g_getenv("DISPLAY");
        std::fprintf(stderr, "failed to create launcher window: cannot open display: %s\n",
                     display != nullptr ? display : "");
        // The same engine runs without a window; say how.
        std::fputs("without a display, use the sub-commands: ostmere-launcher update | repair | play | status "
                   "(ostmere-launcher --help)\n",
                   stderr);
        return 1;
    }
    // Declared before the window because the close callback below holds a reference to it; locals
    // are destroyed in reverse order, so the loop outlives the window.
    MainEventLoop loop;
    EventSender sender = loop.sender();

    Result<std::unique_ptr<LauncherWindow>> window =
        LauncherWindow::create([&loop] { loop.deliver_close_request(); });
    if (!window) {
        std::fprintf(stderr, "failed to create launcher window: %s\n", window.error().message.c_str());
        return 1;
    }
    (*window)->centre_on_monitor();

    // Messages the page posts before loop.run wait in the channel, and run schedules a dispatch
    // for them.
    Result<void> page = (*window)->attach_page(PageOptions{
        .html = std::string(launcher_page_html()),
        .data_directory = web_view_data_directory(environment_variable("HOME")),
        .messages = sender,
    });
    if (!page) {
        std::fprintf(stderr, "Error: %s\n", page.error().message.c_str());
        return 1;
    }
    (*window)->set_visible(true);

    std::unique_ptr<UpdateWorkerStarter> workers = make_update_worker_starter();
    const std::optional<std::filesystem::path> settings_file = read_player_settings_path();
    LoggedWarnings settings_warnings;
    // Without a settings path the defaults of PlayerSettings apply.
    const PlayerSettings saved =
        settings_file ? load_player_settings(*settings_file, settings_warnings) : PlayerSettings{};
    // Declared last and so destroyed first, while the window, the worker starter and the loop it
    // relies on still exist.
    LauncherState state(
        LauncherSettings{.update_url = read_update_url(),
                         .client_folder = resolve_client_folder(),
                         .downloads = read_download_settings(),
                         .trusted_keys = read_trusted_keys_setting(),
                         .settings_file = settings_file,
                         .saved_max_rate = saved.max_rate},
        LauncherPorts{.sender = sender, .window = window->get(), .view = window->get(), .workers = workers.get()});
    loop.run(state);
    return 0;
}

}  // namespace ostmere
