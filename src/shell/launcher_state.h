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
#include <filesystem>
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
#include "updater/phase.h"

namespace ostmere {

// checking, downloading, installing and running.
[[nodiscard]] bool is_busy_phase(Phase phase);

// The settings read once at start-up.
struct LauncherSettings {
    std::optional<std::string> update_url;  // absent: no update server (local mode)
    std::filesystem::path client_folder;
    DownloadSettings downloads{};           // handed to every run unchecked
    std::string trusted_keys{};  // the OSTMERE_TRUSTED_KEYS setting
};

struct LauncherPorts {
    EventSender sender;
    WindowPort* window = nullptr;              // not owned; outlives the state
    ViewPort* view = nullptr;                  // not owned; outlives the state
    UpdateWorkerStarter* workers = nullptr;    // not owned; outlives the state
};

class LauncherState final : public LoopHandler {
public:
    // Initial state: phase "checking", detail "Preparando cliente", platform
    // "macOS", empty version, no progress, every flag false. Pushes nothing.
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
    void push_state();

    PageState page_;
    bool initial_check_started_ = false;
    bool close_pending_ = false;
    bool launch_pending_ = false;
    std::optional<std::string> update_url_;
    DownloadSettings downloads_;
    std::string trusted_keys_;
    std::shared_ptr<const std::filesystem::path> client_folder_;
    std::shared_ptr<std::atomic<bool>> cancel_requested_;
    LauncherPorts ports_;
    std::jthread client_watcher_;  // the last started client's; joined on replacement and destruction
};

}  // namespace ostmere
