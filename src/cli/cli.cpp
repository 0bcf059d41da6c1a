#include "cli/cli.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_arguments.h"
#include "cli/client_start_and_wait.h"
#include "cli/client_status.h"
#include "cli/json_progress.h"
#include "cli/terminal_progress.h"
#include "platform/process.h"
#include "platform/terminal.h"
#include "platform/termination_signals.h"
#include "updater/check_policy.h"
#include "updater/install/client_folder.h"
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
    explicit Session(const CliInvocation& invocation) : verbose(invocation.verbose), progress(invocation.progress) {
        if (invocation.limit_rate) downloads.max_rate = invocation.limit_rate;
        for (const std::string& folder : invocation.seed_folders) downloads.seed_folders.emplace_back(folder);
    }
    bool verbose = false;  // --verbose: causes are printed too
    ProgressFormat progress = ProgressFormat::text;
    std::optional<std::string> update_url = read_update_url();
    std::string trusted_keys = read_trusted_keys_setting();
    fs::path client_folder = resolve_client_folder();
    DownloadSettings downloads = read_download_settings();
    const std::atomic<bool>& cancel_requested = stop_on_termination_signals();
};

// Where a command's progress, warnings and result go on stderr. Warnings
// come from the run's thread; the rest from the command's.
class RunReport : public WarningSink {
public:
    virtual ProgressSink& progress() = 0;
    // The run has ended: nothing more is drawn.
    virtual void finish_progress() {}
    // `play` has started the client.
    virtual void client_started() {}
    virtual void succeeded(std::string_view version) = 0;
    // The reason of a failure is always the last line on stderr.
    virtual void failed(const Error& error) = 0;
};

// Text for people: a live bar or plain phase lines, then the failure's
// message (with --verbose its cause on the line above).
class TextReport final : public RunReport {
public:
    explicit TextReport(bool verbose)
        : verbose_(verbose),
          progress_(TerminalProgressOptions{
              .live = is_terminal(StandardStream::error),
              .columns = [] { return static_cast<std::size_t>(terminal_columns(StandardStream::error).value_or(80)); },
              .write = [](std::string_view text) { write_to(stderr, text); },
          }) {}

    ProgressSink& progress() override { return progress_; }
    void finish_progress() override { progress_.finish(); }
    // A live progress line is cleared first so the warning does not land in
    // it; the next progress draws it again.
    void warn(const Error& warning) override {
        progress_.finish();
        write_to(stderr, lines_of(warning));
    }
    void succeeded(std::string_view) override {}
    void failed(const Error& error) override { write_to(stderr, lines_of(error)); }

private:
    std::string lines_of(const Error& error) const {
        return verbose_ ? error_lines_with_cause(error) : error.message + "\n";
    }

    bool verbose_;
    TerminalProgress progress_;
};

// --progress=json: one object a line (cli/json_progress.h).
class JsonReport final : public RunReport {
public:
    explicit JsonReport(bool verbose) : verbose_(verbose) {}

    ProgressSink& progress() override { return progress_; }
    void client_started() override { progress_.send(Progress{Phase::running, "Tessil está abierto", 0, 0}); }
    void warn(const Error& warning) override { progress_.write_line(warning_json_line(warning, verbose_)); }
    void succeeded(std::string_view version) override { progress_.write_line(success_json_line(version)); }
    void failed(const Error& error) override { progress_.write_line(failure_json_line(error, verbose_)); }

private:
    bool verbose_;
    JsonProgress progress_{[](std::string_view text) { write_to(stderr, text); }};
};

std::unique_ptr<RunReport> make_report(const Session& session) {
    if (session.progress == ProgressFormat::json) return std::make_unique<JsonReport>(session.verbose);
    return std::make_unique<TextReport>(session.verbose);
}

// The check of `update`, `repair` and `play`, judged as the window judges
// it; nothing on stdout.
CheckVerdict check_client(const Session& session, CheckKind kind, RunReport& report) {
    Result<std::string> outcome = run_check(
        CheckOptions{
            .client_folder = session.client_folder,
            .update_url = session.update_url,
            .cancel_requested = &session.cancel_requested,
            .repair = kind == CheckKind::repair,
            .progress = &report.progress(),
            // The terminal has no state of its own: the opening detail is its first line.
            .opening_detail = check_opening_detail(kind),
            .downloads = session.downloads,
            .warnings = &report,
            .trusted_keys = session.trusted_keys,
        },
        &run_update);
    report.finish_progress();
    return judge_check(std::move(outcome), session.client_folder);
}

int update_command(const Session& session, CheckKind kind) {
    const std::unique_ptr<RunReport> report = make_report(session);
    CheckVerdict verdict = check_client(session, kind, *report);
    switch (verdict.outcome) {
        case CheckOutcome::ready:
            write_to(stdout, verdict.version + "\n");
            report->succeeded(verdict.version);
            return exit_ok;
        case CheckOutcome::missing:
            report->failed(Error(verdict.detail));
            return exit_client_missing;
        case CheckOutcome::failed:
            report->failed(Error::with_cause(verdict.detail, verdict.cause));
            return exit_failed;
    }
    return exit_failed;
}

int play_command(const Session& session) {
    const std::unique_ptr<RunReport> report = make_report(session);
    CheckVerdict verdict = check_client(session, CheckKind::before_launch, *report);
    if (verdict.outcome != CheckOutcome::ready) {
        report->failed(Error::with_cause(verdict.detail, verdict.cause));
        return exit_failed;
    }
    // A stop asked for during the check means: do not start the client.
    if (session.cancel_requested.load()) {
        report->failed(cancelled_error());
        return exit_failed;
    }
    if (auto ended = start_client_and_wait(session.client_folder, [&] { report->client_started(); }); !ended) {
        report->failed(ended.error());
        return exit_failed;
    }
    report->succeeded(verdict.version);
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
            write_to(stderr, cli_usage_error_text(invocation.problem));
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
