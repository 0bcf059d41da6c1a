#include "cli/cli.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_arguments.h"
#include "cli/client_start_and_wait.h"
#include "cli/client_status.h"
#include "cli/terminal_progress.h"
#include "platform/process.h"
#include "platform/terminal.h"
#include "platform/termination_signals.h"
#include "updater/check_policy.h"
#include "updater/client_folder.h"
#include "updater/download_settings.h"
#include "updater/settings.h"
#include "updater/update_run.h"
#include "updater/warning_sink.h"
#include "updater/cancellation.h"

namespace ostmere {

namespace {

namespace fs = std::filesystem;

void write_to(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

// Settings read once, as the window reads them at start-up.
struct Session {
    explicit Session(const CliInvocation& invocation) : verbose(invocation.verbose) {
        if (invocation.limit_rate) downloads.max_rate = invocation.limit_rate;
    }
    bool verbose = false;  // --verbose: causes are printed too
    std::optional<std::string> update_url = read_update_url();
    std::string trusted_keys = read_trusted_keys_setting();
    fs::path client_folder = resolve_client_folder();
    DownloadSettings downloads = read_download_settings();
    const std::atomic<bool>& cancel_requested = stop_on_termination_signals();
};

// An error's lines for stderr: its message, and with --verbose its cause on
// the line above.
std::string error_lines(const Session& session, const Error& error) {
    if (session.verbose) return error_lines_with_cause(error);
    return error.message + "\n";
}

// The reason of a failure is always the last line on stderr.
void report_failure(const Session& session, const Error& error) {
    write_to(stderr, error_lines(session, error));
}

// A run's warnings, each on its own line(s) of stderr. A live progress line is
// cleared first so the warning does not land in it; the next progress draws
// it again.
class PrintedWarnings final : public WarningSink {
public:
    PrintedWarnings(const Session& session, TerminalProgress& progress) : session_(session), progress_(progress) {}
    void warn(const Error& warning) override {
        progress_.finish();
        write_to(stderr, error_lines(session_, warning));
    }

private:
    const Session& session_;
    TerminalProgress& progress_;
};

TerminalProgress make_progress() {
    const bool live = is_terminal(StandardStream::error);
    return TerminalProgress(TerminalProgressOptions{
        .live = live,
        .columns = [] { return static_cast<std::size_t>(terminal_columns(StandardStream::error).value_or(80)); },
        .write = [](std::string_view text) { write_to(stderr, text); },
    });
}

// The check of `update`, `repair` and `play`, judged as the window judges
// it; nothing on stdout.
CheckVerdict check_client(const Session& session, CheckKind kind) {
    TerminalProgress progress = make_progress();
    PrintedWarnings warnings(session, progress);
    Result<std::string> outcome = run_check(
        CheckOptions{
            .client_folder = session.client_folder,
            .update_url = session.update_url,
            .cancel_requested = &session.cancel_requested,
            .repair = kind == CheckKind::repair,
            .progress = &progress,
            // The terminal has no state of its own: the opening detail is its first line.
            .opening_detail = check_opening_detail(kind),
            .downloads = session.downloads,
            .warnings = &warnings,
            .trusted_keys = session.trusted_keys,
        },
        &run_update);
    progress.finish();
    return judge_check(std::move(outcome), session.client_folder);
}

int update_command(const Session& session, CheckKind kind) {
    CheckVerdict verdict = check_client(session, kind);
    switch (verdict.outcome) {
        case CheckOutcome::ready:
            write_to(stdout, verdict.version + "\n");
            return exit_ok;
        case CheckOutcome::missing:
            report_failure(session, Error(verdict.detail));
            return exit_client_missing;
        case CheckOutcome::failed:
            report_failure(session, Error::with_cause(verdict.detail, verdict.cause));
            return exit_failed;
    }
    return exit_failed;
}

int play_command(const Session& session) {
    CheckVerdict verdict = check_client(session, CheckKind::before_launch);
    if (verdict.outcome != CheckOutcome::ready) {
        report_failure(session, Error::with_cause(verdict.detail, verdict.cause));
        return exit_failed;
    }
    // A stop asked for during the check means: do not start the client.
    if (session.cancel_requested.load()) {
        report_failure(session, cancelled_error());
        return exit_failed;
    }
    if (auto ended = start_client_and_wait(session.client_folder); !ended) {
        report_failure(session, ended.error());
        return exit_failed;
    }
    return exit_ok;
}

}  // namespace

int run_cli(int argc, char** argv) {
    std::vector<std::string_view> arguments(argv + 1, argv + argc);
    const CliInvocation invocation = parse_cli_arguments(arguments);
    const CliCommand command = invocation.command;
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
    const Session session(invocation);
    if (command == CliCommand::play) return play_command(session);
    return update_command(session, command == CliCommand::repair ? CheckKind::repair : CheckKind::check);
}

}  // namespace ostmere
