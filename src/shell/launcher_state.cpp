/*
 * Decides what the launcher does next from page messages, worker progress, run ends and client
 * exits, and shows the result by sending page_ to the page. Update runs are started through the
 * worker port and share the cancel flag and the rate cap with this object. Pause and close do not
 * end a run at once: they raise the flag and a pending mark, and handle_run_finished settles the
 * matter when the run reports its end. With an update URL, Play is also a run first, and the
 * client opens only if the verdict is ready.
 */
#include "shell/launcher_state.h"

#include <algorithm>
#include <utility>

#include "base/spanish_numbers.h"
#include "shell/client_launch.h"
#include "shell/launcher_log.h"
#include "updater/cancellation.h"
#include "updater/check_policy.h"
#include "updater/download_settings.h"
#include "updater/player_settings.h"

namespace ostmere {

// True for the phases in which a run or a client is under way, so that new checks are refused and
// a close has to wait. The switch has no default, which lets the compiler warn when a new phase is
// not sorted here.
bool is_busy_phase(Phase phase) {
    switch (phase) {
        case Phase::checking:
        case Phase::downloading:
        case Phase::installing:
        case Phase::running: return true;
        case Phase::ready:
        case Phase::paused:
        case Phase::error:
        case Phase::missing: return false;
    }
    return false;
}

namespace {

// OSTMERE_MAX_RATE, when set and not empty, wins over the panel.
bool environment_sets_cap(const DownloadSettings& downloads) {
    return downloads.max_rate && !downloads.max_rate->empty();
}

std::uint64_t initial_cap(const LauncherSettings& settings) {
    if (!environment_sets_cap(settings.downloads)) return settings.saved_max_rate;
    // A bad value ends every run with its own message (update_run.h).
    return parse_max_rate(settings.downloads.max_rate).value_or(0);
}

// An exact fit counts as enough: the shortage text appears only when needed is greater than
// available.
std::string space_text(const SpacePlan& plan) {
    if (plan.needed > plan.available) {
        return "Se necesitan " + spanish_bytes(plan.needed) + "; hay " + spanish_bytes(plan.available) + " libres";
    }
    return "Descargará " + spanish_bytes(plan.download) + " · ocupará " + spanish_bytes(plan.write) + " en disco";
}

}  // namespace

// The page starts in the busy phase checking although no run exists until the first get_state.
// settings.downloads is copied rather than moved because initial_cap reads it too.
LauncherState::LauncherState(LauncherSettings settings, LauncherPorts ports)
    : page_{.phase = Phase::checking, .detail = "Preparando cliente", .platform = "macOS", .version = "", .done = 0, .total = 0},
      update_url_(std::move(settings.update_url)),
      downloads_(settings.downloads),
      trusted_keys_(std::move(settings.trusted_keys)),
      client_folder_(std::make_shared<const std::filesystem::path>(std::move(settings.client_folder))),
      cancel_requested_(std::make_shared<std::atomic<bool>>(false)),
      live_cap_(std::make_shared<RateLimit>(initial_cap(settings))),
      settings_file_(std::move(settings.settings_file)),
      ports_(std::move(ports)) {
    // The shown cap is read back from live_cap_, so the page and the workers start from the same
    // number.
    page_.max_rate = live_cap_->bytes_per_second();
    page_.max_rate_text = rate_megabytes_text(page_.max_rate);
    page_.max_rate_locked = environment_sets_cap(downloads_);
}

LoopControl LauncherState::handle_event(const LauncherEvent& event) {
    if (auto* message = std::get_if<PageMessage>(&event)) return handle_page_message(*message);
    if (auto* progress = std::get_if<Progress>(&event)) {
        apply_progress(*progress);
        return LoopControl::wait;
    }
    if (auto* finished = std::get_if<RunFinished>(&event)) return handle_run_finished(*finished);
    return handle_client_exited(std::get<ClientExited>(event));
}

// While something runs, the window is hidden at once and the real exit is the answer to the next
// RunFinished or ClientExited. With the client open, that means the launcher stays until the
// client ends.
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
    // Text that does not decode and commands that are not known are dropped without an answer to
    // the page.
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
            // Only the first get_state starts a check; a page that asks again just gets the state
            // once more, not a second run.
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
        case PageCommand::pause:
            pause();
            break;
        case PageCommand::resume:
            resume();
            break;
        case PageCommand::set_rate_limit:
            // A message without a value is treated as empty text and goes through the same parsing
            // as typed input.
            set_rate_limit(msg->value.value_or(""));
            break;
    }
    return LoopControl::wait;
}

void LauncherState::apply_progress(const Progress& progress) {
    // A space report updates only the plan and its text. Returning here keeps its other fields
    // from overwriting the phase and the figures on the page.
    if (progress.space) {
        space_ = *progress.space;
        page_.space_text = space_text(*space_);
        push_state();
        return;
    }
    page_.phase = progress.phase;
    // A pause asked for stays said until the run has stopped.
    if (!pause_pending_) page_.detail = progress.detail;
    page_.done = progress.done;
    page_.total = progress.total;
    if (progress.phase == Phase::downloading) {
        // Found bytes count as done but not as received, so they do not inflate the speed: done
        // 300 with found 100 gives 200. Limiting found to done keeps the unsigned subtraction from
        // wrapping.
        const std::uint64_t received = progress.done - std::min(progress.found, progress.done);
        speed_.add(ports_.now ? ports_.now() : DownloadSpeed::Clock::now(), received);
        page_.bytes_text =
            progress.total > 0 ? spanish_bytes(progress.done) + " de " + spanish_bytes(progress.total) : "";
        // Both values may be absent, which shows as a rate of 0 and empty texts. The bytes left
        // are 0 when done has passed total, again to avoid wrapping.
        const std::optional<double> rate = speed_.bytes_per_second();
        const std::optional<double> left =
            speed_.seconds_left(progress.total - std::min(progress.done, progress.total));
        page_.rate = rate ? static_cast<std::uint64_t>(*rate) : 0;
        page_.rate_text = rate ? spanish_rate(*rate) : "";
        page_.eta_text = left ? spanish_time_left(*left) : "";
    } else {
        // Outside a download there is no speed to show, and old samples must not count towards the
        // next one. The space text stays.
        speed_.reset();
        page_.bytes_text.clear();
        page_.rate = 0;
        page_.rate_text.clear();
        page_.eta_text.clear();
    }
    push_state();
}

// Forgets the speed, the space plan and their texts between runs. done and total are not touched,
// so callers that start afresh set them to 0 themselves.
void LauncherState::clear_download_figures() {
    speed_.reset();
    space_.reset();
    page_.bytes_text.clear();
    page_.rate = 0;
    page_.rate_text.clear();
    page_.eta_text.clear();
    page_.space_text.clear();
}

void LauncherState::pause() {
    // Only a running download can be paused; a repeated request, or one after a close, changes
    // nothing.
    if (page_.phase != Phase::downloading || pause_pending_ || close_pending_) return;
    pause_pending_ = true;
    // The phase stays downloading until the run reports its end, because only then is it known
    // whether the run was cancelled or finished anyway.
    cancel_requested_->store(true);
    page_.detail = "Pausando la descarga";
    push_state();
}

// Starts an ordinary run. The pause dropped any pending launch, so a resumed run that ends ready
// does not open the client by itself.
void LauncherState::resume() {
    if (page_.phase != Phase::paused) return;
    page_.phase = Phase::checking;
    page_.detail = "Reanudando la descarga";
    page_.done = 0;
    page_.total = 0;
    clear_download_figures();
    push_state();
    start_update_worker(false);
}

void LauncherState::set_rate_limit(std::string_view value) {
    // The page shows the locked panel read-only; a message sent anyway changes nothing.
    if (page_.max_rate_locked) return;
    Result<std::uint64_t> rate = parse_rate_megabytes(value);
    if (!rate) {
        // A value that does not parse leaves the cap and the shown rate as they were; only the
        // error text changes.
        page_.max_rate_error = rate.error().message;
        push_state();
        return;
    }
    page_.max_rate_error.clear();
    // Jobs hold this same RateLimit object, so the new cap reaches a run in progress without a
    // restart.
    live_cap_->set_bytes_per_second(*rate);
    page_.max_rate = *rate;
    page_.max_rate_text = rate_megabytes_text(*rate);
    if (settings_file_) {
        // The cap holds for this start even when it cannot be kept for the next.
        if (auto saved = save_player_settings(*settings_file_, PlayerSettings{.max_rate = *rate}); !saved) {
            Error warning = std::move(saved.error());
            warning.message.insert(0, "settings not saved: ");
            log_warning(warning);
        }
    }
    push_state();
}

void LauncherState::check_or_repair(CheckKind kind) {
    // Runs share one cancel flag, so a second run beside the first would be stopped along with it.
    // Paused is not a busy phase, so a check or repair may start from there.
    if (is_busy_phase(page_.phase)) return;
    page_.phase = Phase::checking;
    page_.detail = check_opening_detail(kind);
    page_.done = 0;
    page_.total = 0;
    clear_download_figures();
    push_state();
    start_update_worker(kind == CheckKind::repair);
}

void LauncherState::launch() {
    if (page_.phase != Phase::ready) return;
    // Without an update URL there is nothing to check, so the client opens directly. start_client
    // changes page_ but leaves the push to its caller.
    if (!update_url_) {
        start_client();
        push_state();
        return;
    }
    // Remembers across the run that Play was pressed; handle_run_finished reads it and clears it.
    launch_pending_ = true;
    page_.phase = Phase::checking;
    page_.detail = check_opening_detail(CheckKind::before_launch);
    page_.done = 0;
    page_.total = 0;
    clear_download_figures();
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
    // A pending close comes before everything else: the window is already hidden, so no verdict
    // needs showing.
    if (close_pending_) return LoopControl::exit;
    if (pause_pending_) {
        // The worker has ended: the flag is free for the next run.
        pause_pending_ = false;
        // The next job gets the same flag; left true, it would ask that run to stop as well.
        cancel_requested_->store(false);
        // A run past its last cancel point ends as it would have anyway.
        if (finished.failed && finished.text == cancelled_message) {
            launch_pending_ = false;
            page_.phase = Phase::paused;
            page_.detail = "Lo descargado se conserva: Reanudar sigue desde aquí";
            // Only the speed figures go. done, total and the bytes text stay, so the paused page
            // still shows how far the download came.
            speed_.reset();
            page_.rate = 0;
            page_.rate_text.clear();
            page_.eta_text.clear();
            push_state();
            return LoopControl::wait;
        }
    }
    // One text field carries either the version or the error message; failed decides which, and
    // judge_check receives it as a Result.
    Result<std::string> outcome = finished.text;
    if (finished.failed) outcome = fail(finished.text);
    CheckVerdict verdict = judge_check(std::move(outcome), *client_folder_);
    page_.phase = verdict_phase(verdict.outcome);
    page_.detail = std::move(verdict.detail);
    // The version changes only on a ready verdict, so a failed check keeps the last one shown.
    // start_client may replace the phase and detail set just above, with running or with its own
    // error.
    if (verdict.outcome == CheckOutcome::ready) {
        page_.version = std::move(verdict.version);
        if (launch_pending_) start_client();
    }
    launch_pending_ = false;
    page_.done = 0;
    page_.total = 0;
    // What the disk lacks stays beside the refusal; every other end forgets the plan.
    const bool short_of_space = verdict.outcome == CheckOutcome::failed && space_ && space_->needed > space_->available;
    // Copied before clear_download_figures empties it. With 5 GB needed and 3 GB available, a
    // failed run keeps its shortage text; with 3 needed and 5 available the text goes.
    const std::string kept_space = short_of_space ? page_.space_text : std::string();
    clear_download_figures();
    page_.space_text = kept_space;
    push_state();
    return LoopControl::wait;
}

LoopControl LauncherState::handle_client_exited(const ClientExited& exited) {
    if (close_pending_) return LoopControl::exit;
    page_.phase = Phase::ready;
    // The phase is ready whatever the exit status; a client that did not exit with 0 shows its
    // report in place of the usual text.
    page_.detail = exited.text.value_or("Cliente listo para abrir");
    ports_.window->set_minimized(false);
    push_state();
    return LoopControl::wait;
}

// The job receives the shared pointers themselves, so a later pause, close or cap change reaches
// the running worker. The cancel flag is not reset here: it must already be false, which the end
// of a paused run sees to.
void LauncherState::start_update_worker(bool repair) {
    ports_.workers->start(UpdateWorkerJob{
        .sender = ports_.sender,
        .update_url = update_url_,
        .client_folder = client_folder_,
        .cancel_requested = cancel_requested_,
        .repair = repair,
        .downloads = downloads_,
        .rate_limit = live_cap_,
        .trusted_keys = trusted_keys_,
    });
}

void LauncherState::push_state() {
    // The whole page_ goes out each time, so one push after several field changes is enough.
    ports_.view->run_script(set_state_script(page_));
}

}  // namespace ostmere
