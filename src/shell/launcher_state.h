#pragma once
// The launcher's main-thread logic: the state the page shows, the page
// commands, the progress of update runs, when runs and the client start, and
// when the program ends. Lives on the main thread inside the event handler; it
// shares only an `EventSender` clone, the read-only client folder and
// `cancel_requested` with worker threads.
//
// Thread lifetimes: the state answers `LoopControl::exit` only when no work
// is under way (before the first check, or in a quiet phase), or on the
// `RunFinished` or `ClientExited` that a deferred close waits for. So when
// the event loop ends, every update worker and client watcher has posted its
// last event, and joining them (the worker starter's and this state's
// destructors) waits only for their last steps, never for a run or a client.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "shell/event_sender.h"
#include "shell/launcher_event.h"
#include "shell/loop_handler.h"
#include "shell/page_message.h"
#include "shell/update_worker.h"
#include "shell/window_ports.h"
#include "updater/check_policy.h"
#include "updater/download_speed.h"
#include "updater/phase.h"
#include "updater/progress.h"
#include "updater/transfer/rate_limit.h"

namespace ostmere {

// checking, downloading, installing and running.
[[nodiscard]] bool is_busy_phase(Phase phase);

// The settings read once at start-up.
struct LauncherSettings {
    std::optional<std::string> update_url;  // absent: no update server (local mode)
    std::filesystem::path client_folder;
    DownloadSettings downloads{};           // handed to every run unchecked
    std::string trusted_keys{};  // the OSTMERE_TRUSTED_KEYS setting
    // Where the panel's cap is kept (updater/player_settings.h); absent: it
    // holds for this start only.
    std::optional<std::filesystem::path> settings_file{};
    std::uint64_t saved_max_rate = 0;  // the cap the settings file held at start-up
};

struct LauncherPorts {
    EventSender sender;
    WindowPort* window = nullptr;              // not owned; outlives the state
    ViewPort* view = nullptr;                  // not owned; outlives the state
    UpdateWorkerStarter* workers = nullptr;    // not owned; outlives the state
    // The time the download figures are measured with; empty: the steady clock.
    std::function<std::chrono::steady_clock::time_point()> now{};
};

class LauncherState final : public LoopHandler {
public:
    // Initial state: phase "checking", detail "Preparando cliente", platform
    // "macOS", empty version, no progress, every flag false; the cap is
    // OSTMERE_MAX_RATE's when that is set and not empty (and then locked),
    // else the settings file's. Pushes nothing.
    //
    // Pause: while downloading, `pause` sets the run's cancel flag; the run
    // stops every transfer before its next block and keeps each partial
    // file, and its cancelled end shows as "paused" (not as an error).
    // `resume` starts a new run, which asks each partial for its missing
    // bytes only. The cap lives in one `RateLimit` shared with every run, so
    // a change from the panel reaches a running download at once.
    LauncherState(LauncherSettings settings, LauncherPorts ports);
    LauncherState(const LauncherState&) = delete;
    LauncherState& operator=(const LauncherState&) = delete;

    // One event from the queue.
    [[nodiscard]] LoopControl handle_event(const LauncherEvent& event) override;
    // The window system asks to close the window (the same as the page's
    // `close`).
    [[nodiscard]] LoopControl handle_close_request() override;

    const PageState& page() const { return page_; }
    bool initial_check_started() const { return initial_check_started_; }
    bool close_pending() const { return close_pending_; }
    bool launch_pending() const { return launch_pending_; }
    bool pause_pending() const { return pause_pending_; }
    const RateLimit& rate_limit() const { return *live_cap_; }
    const std::atomic<bool>& cancel_requested() const { return *cancel_requested_; }

private:
    LoopControl handle_page_message(const PageMessage& message);
    LoopControl handle_run_finished(const RunFinished& finished);
    LoopControl handle_client_exited(const ClientExited& exited);
    void apply_progress(const Progress& progress);
    void check_or_repair(CheckKind kind);
    void launch();
    // Starts the client; on success "running" and the window minimised, on
    // failure "error" with the start's text (its cause goes to the log).
    // Pushes nothing.
    void start_client();
    void start_update_worker(bool repair);
    void pause();
    void resume();
    void set_rate_limit(std::string_view value);
    // Forgets the figures of the last download and the plan of the last run.
    void clear_download_figures();
    void push_state();

    PageState page_;
    bool initial_check_started_ = false;
    bool close_pending_ = false;
    bool launch_pending_ = false;
    bool pause_pending_ = false;  // the cancel flag is set for a pause, not a close
    std::optional<SpacePlan> space_;  // the current run's plan, once it told it
    DownloadSpeed speed_;
    std::optional<std::string> update_url_;
    DownloadSettings downloads_;
    std::string trusted_keys_;
    std::shared_ptr<const std::filesystem::path> client_folder_;
    std::shared_ptr<std::atomic<bool>> cancel_requested_;
    std::shared_ptr<RateLimit> live_cap_;  // shared with every run
    std::optional<std::filesystem::path> settings_file_;
    LauncherPorts ports_;
    std::jthread client_watcher_;  // the last started client's; joined on replacement and destruction
};

}  // namespace ostmere
