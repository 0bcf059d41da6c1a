#include "shell/launcher_state.h"

#include <utility>

#include "shell/client_launch.h"
#include "shell/launcher_log.h"
#include "updater/check_policy.h"

namespace ostmere {

bool is_busy_phase(Phase phase) {
    switch (phase) {
        case Phase::checking:
        case Phase::downloading:
        case Phase::installing:
        case Phase::running: return true;
        case Phase::ready:
        case Phase::error:
        case Phase::missing: return false;
    }
    return false;
}

LauncherState::LauncherState(LauncherSettings settings, LauncherPorts ports)
    : page_{.phase = Phase::checking, .detail = "Preparando cliente", .platform = "macOS", .version = "", .done = 0, .total = 0},
      update_url_(std::move(settings.update_url)),
      downloads_(std::move(settings.downloads)),
      trusted_keys_(std::move(settings.trusted_keys)),
      client_folder_(std::make_shared<const std::filesystem::path>(std::move(settings.client_folder))),
      cancel_requested_(std::make_shared<std::atomic<bool>>(false)),
      ports_(std::move(ports)) {}

LoopControl LauncherState::handle_event(const LauncherEvent& event) {
    if (auto* message = std::get_if<PageMessage>(&event)) return handle_page_message(*message);
    if (auto* progress = std::get_if<Progress>(&event)) {
        apply_progress(*progress);
        return LoopControl::wait;
    }
    if (auto* finished = std::get_if<RunFinished>(&event)) return handle_run_finished(*finished);
    return handle_client_exited(std::get<ClientExited>(event));
}

LoopControl LauncherState::handle_close_request() {
    // Before the first check nothing runs that a close could interrupt.
    if (is_busy_phase(page_.phase) && initial_check_started_) {
        close_pending_ = true;
        cancel_requested_->store(true);
        ports_.window->set_visible(false);
        return LoopControl::wait;
    }
    return LoopControl::exit;
}

LoopControl LauncherState::handle_page_message(const PageMessage& message) {
    std::optional<Msg> msg = decode_msg(message.text);
    if (!msg) return LoopControl::wait;
    std::optional<PageCommand> command = page_command(msg->cmd);
    if (!command) return LoopControl::wait;
    switch (*command) {
        case PageCommand::drag:
            ports_.window->start_drag();
            break;
        case PageCommand::minimize:
            ports_.window->set_minimized(true);
            break;
        case PageCommand::close:
            return handle_close_request();
        case PageCommand::get_state:
            push_state();
            if (!initial_check_started_) {
                initial_check_started_ = true;
                start_update_worker(false);
            }
            break;
        case PageCommand::check_update:
            check_or_repair(CheckKind::check);
            break;
        case PageCommand::repair:
            check_or_repair(CheckKind::repair);
            break;
        case PageCommand::launch:
            launch();
            break;
        case PageCommand::login:
            ports_.view->run_script(std::string(show_disabled_script));
            break;
    }
    return LoopControl::wait;
}

void LauncherState::apply_progress(const Progress& progress) {
    page_.phase = progress.phase;
    page_.detail = progress.detail;
    page_.done = progress.done;
    page_.total = progress.total;
    push_state();
}

void LauncherState::check_or_repair(CheckKind kind) {
    if (is_busy_phase(page_.phase)) return;
    page_.phase = Phase::checking;
    page_.detail = check_opening_detail(kind);
    page_.done = 0;
    page_.total = 0;
    push_state();
    start_update_worker(kind == CheckKind::repair);
}

void LauncherState::launch() {
    if (page_.phase != Phase::ready) return;
    if (!update_url_) {
        start_client();
        push_state();
        return;
    }
    launch_pending_ = true;
    page_.phase = Phase::checking;
    page_.detail = check_opening_detail(CheckKind::before_launch);
    page_.done = 0;
    page_.total = 0;
    push_state();
    start_update_worker(false);
}

void LauncherState::start_client() {
    Result<std::jthread> started = launch_client(*client_folder_, ports_.sender);
    if (started) {
        // The previous client's watcher has posted its ClientExited (the phase
        // was "ready" again): this join waits only for its last steps.
        client_watcher_ = std::move(*started);
        page_.phase = Phase::running;
        page_.detail = "Tessil está abierto";
        ports_.window->set_minimized(true);
    } else {
        log_error_cause(started.error());
        page_.phase = Phase::error;
        page_.detail = started.error().message;
    }
}

LoopControl LauncherState::handle_run_finished(const RunFinished& finished) {
    if (close_pending_) return LoopControl::exit;
    Result<std::string> outcome = finished.text;
    if (finished.failed) outcome = fail(finished.text);
    CheckVerdict verdict = judge_check(std::move(outcome), *client_folder_);
    page_.phase = verdict_phase(verdict.outcome);
    page_.detail = std::move(verdict.detail);
    if (verdict.outcome == CheckOutcome::ready) {
        page_.version = std::move(verdict.version);
        if (launch_pending_) start_client();
    }
    launch_pending_ = false;
    page_.done = 0;
    page_.total = 0;
    push_state();
    return LoopControl::wait;
}

LoopControl LauncherState::handle_client_exited(const ClientExited& exited) {
    if (close_pending_) return LoopControl::exit;
    page_.phase = Phase::ready;
    page_.detail = exited.text.value_or("Cliente listo para abrir");
    ports_.window->set_minimized(false);
    push_state();
    return LoopControl::wait;
}

void LauncherState::start_update_worker(bool repair) {
    ports_.workers->start(UpdateWorkerJob{
        .sender = ports_.sender,
        .update_url = update_url_,
        .client_folder = client_folder_,
        .cancel_requested = cancel_requested_,
        .repair = repair,
        .downloads = downloads_,
        .trusted_keys = trusted_keys_,
    });
}

void LauncherState::push_state() {
    ports_.view->run_script(set_state_script(page_));
}

}  // namespace ostmere
