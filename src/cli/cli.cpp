#include "cli/cli.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_arguments.h"
#include "cli/client_session.h"
#include "cli/client_status.h"
#include "cli/terminal_progress.h"
#include "platform/process.h"
#include "platform/terminal.h"
#include "platform/termination_signals.h"
#include "updater/client_folder.h"
#include "updater/settings.h"
#include "updater/update_run.h"
#include "updater/cancellation.h"

namespace ostmere {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view local_version = "Local";
constexpr std::string_view client_not_found = "No se encontró el cliente Tessil en la carpeta de instalación";
constexpr std::string_view build_incomplete = "El build publicado está incompleto";

void write_to(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

// The reason of a failure is always the last line on stderr.
void report_failure(std::string_view text) {
    write_to(stderr, std::string(text) + "\n");
}

// Settings read once, as the window reads them at start-up.
struct Session {
    std::optional<std::string> update_url = read_update_url();
    fs::path client_folder = resolve_client_folder();
    const std::atomic<bool>& cancel_requested = stop_on_termination_signals();
};

TerminalProgress make_progress() {
    const bool live = is_terminal(StandardStream::error);
    return TerminalProgress(TerminalProgressOptions{
        .live = live,
        .columns = [] { return static_cast<std::size_t>(terminal_columns(StandardStream::error).value_or(80)); },
        .write = [](std::string_view text) { write_to(stderr, text); },
    });
}

// The update check of `update`, `repair` and `play`; nothing on stdout.
// Success: the version text ("Local" without a server) and whether the client
// is present afterwards.
struct CheckResult {
    std::string version;
    bool client_present = false;
};

Result<CheckResult> check_client(const Session& session, bool repair, std::string_view opening_detail) {
    if (!session.update_url) {
        if (!client_present(session.client_folder)) return fail(std::string(client_not_found));
        return CheckResult{.version = std::string(local_version), .client_present = true};
    }
    TerminalProgress progress = make_progress();
    progress.send(Progress{.phase = "checking", .detail = std::string(opening_detail)});
    auto version = run_update(UpdateRunOptions{
        .client_folder = session.client_folder,
        .update_url = *session.update_url,
        .cancel_requested = &session.cancel_requested,
        .repair = repair,
        .progress = &progress,
    });
    progress.finish();
    if (!version) return fail(version.error());
    return CheckResult{.version = std::move(*version), .client_present = client_present(session.client_folder)};
}

int update_command(const Session& session, bool repair) {
    auto checked = check_client(session, repair,
                                repair ? "Verificando y reparando todos los archivos" : "Buscando actualizaciones");
    if (!checked) {
        report_failure(checked.error().message);
        return exit_failed;
    }
    if (!checked->client_present) {
        report_failure(build_incomplete);
        return exit_client_missing;
    }
    write_to(stdout, checked->version + "\n");
    return exit_ok;
}

int play_command(const Session& session) {
    auto checked = check_client(session, false, "Comprobando la última versión antes de abrir Tessil");
    if (!checked) {
        report_failure(checked.error().message);
        return exit_failed;
    }
    if (!checked->client_present) {
        report_failure(build_incomplete);
        return exit_failed;
    }
    // A stop asked for during the check means: do not start the client.
    if (session.cancel_requested.load()) {
        report_failure(cancelled_message);
        return exit_failed;
    }
    if (auto ended = run_client_to_end(session.client_folder); !ended) {
        report_failure(ended.error().message);
        return exit_failed;
    }
    return exit_ok;
}

}  // namespace

int run_cli(int argc, char** argv) {
    std::vector<std::string_view> arguments(argv + 1, argv + argc);
    const CliCommand command = parse_cli_arguments(arguments);
    switch (command) {
        case CliCommand::help:
            write_to(stdout, cli_usage());
            return exit_ok;
        case CliCommand::version:
            write_to(stdout, std::string(cli_version_line) + "\n");
            return exit_ok;
        case CliCommand::usage_error:
            write_to(stderr, cli_usage());
            return exit_bad_usage;
        case CliCommand::status:
            write_to(stdout, client_status_report(StatusInputs{
                                 .client_folder = choose_client_folder(),
                                 .update_url = read_update_url(),
                             }));
            return exit_ok;
        case CliCommand::update:
        case CliCommand::repair:
        case CliCommand::play:
            break;
    }

    // As the window does: a closed pipe or connection is an error, not the end
    // of the process; the client gets the default action back.
    ignore_broken_pipe_signal();
    const Session session;
    if (command == CliCommand::play) return play_command(session);
    return update_command(session, command == CliCommand::repair);
}

}  // namespace ostmere
