#include "shell/launcher_state.h"

#include <utility>

#include "shell/client_launch.h"
#include "updater/client_folder.h"

namespace ostmere {

bool is_busy_phase(std::string_view phase) {
    return phase == "checking" || phase == "downloading" || phase == "installing" || phase == "running";
}

LauncherState::LauncherState(LauncherSettings settings, LauncherPorts ports)
    : page_{.phase = "checking", .detail = "Preparando cliente", .platform = "macOS", .version = "", .done = 0, .total = 0},
      update_url_(std::move(settings.update_url)),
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
    const std::string& cmd = msg->cmd;
    if (cmd == "drag") {
        ports_.window->start_drag();
    } else if (cmd == "minimize") {
        ports_.window->set_minimized(true);
    } else if (cmd == "close") {
        return handle_close_request();
    } else if (cmd == "get_state") {
        push_state();
        if (!initial_check_started_) {
            initial_check_started_ = true;
            start_update_worker(false);
        }
    } else if (cmd == "check_update") {
        check_or_repair(false);
    } else if (cmd == "repair") {
        check_or_repair(true);
    } else if (cmd == "launch") {
        launch();
    } else if (cmd == "login") {
        ports_.view->run_script(std::string(show_disabled_script));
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

void LauncherState::check_or_repair(bool repair) {
    if (is_busy_phase(page_.phase)) return;
    page_.phase = "checking";
    page_.detail = repair ? "Verificando y reparando todos los archivos" : "Buscando actualizaciones";
    page_.done = 0;
    page_.total = 0;
    push_state();
    start_update_worker(repair);
}

void LauncherState::launch() {
    if (page_.phase != "ready") return;
    if (!update_url_) {
        start_client();
        push_state();
        return;
    }
    launch_pending_ = true;
    page_.phase = "checking";
    page_.detail = "Comprobando la última versión antes de abrir Tessil";
    page_.done = 0;
    page_.total = 0;
    push_state();
    start_update_worker(false);
}

void LauncherState::start_client() {
    Result<void> started = launch_client(*client_folder_, ports_.sender);
    if (started) {
        page_.phase = "running";
        page_.detail = "Tessil está abierto";
        ports_.window->set_minimized(true);
    } else {
        page_.phase = "error";
        page_.detail = started.error().message;
    }
}

LoopControl LauncherState::handle_run_finished(const RunFinished& finished) {
    if (close_pending_) return LoopControl::exit;
    if (finished.failed) {
        page_.phase = "error";
        page_.detail = finished.text;
    } else if (client_present(*client_folder_)) {
        page_.phase = "ready";
        page_.version = finished.text;
        page_.detail = "Cliente actualizado";
        if (launch_pending_) start_client();
    } else {
        page_.phase = "missing";
        page_.detail = "El build publicado está incompleto";
    }
    launch_pending_ = false;
    page_.done = 0;
    page_.total = 0;
    push_state();
    return LoopControl::wait;
}

LoopControl LauncherState::handle_client_exited(const ClientExited& exited) {
    if (close_pending_) return LoopControl::exit;
    page_.phase = "ready";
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
    });
}

void LauncherState::push_state() {
    ports_.view->run_script(set_state_script(page_));
}

}  // namespace ostmere
