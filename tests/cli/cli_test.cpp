/*
 * Tests the command line in three layers: parse_cli_arguments, the progress writers, and the built
 * program itself. The parser and the writers are called directly, with a clock and an output that
 * the test controls where time or drawing matters. The program tests use the LauncherProgram
 * fixture, which starts the executable through the shell, reads its exit status, stdout and stderr
 * from files, and often runs it against an HttpTestServer whose folder the test fills. Runs of one
 * test share a client folder, so a later run starts from what earlier steps left.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_reader.h"
#include "base/sha256.h"
#include "cli/cli_arguments.h"
#include "cli/client_status.h"
#include "cli/json_progress.h"
#include "cli/terminal_progress.h"
#include "support/apply_scenario.h"
#include "support/client_hold.h"
#include "support/http_test_server.h"
#include "support/temp_folder.h"
#include "support/transfer_fixture.h"
#include "support/tree_snapshot.h"
#include "updater/install/install_lock.h"
#include "updater/install/journal.h"
#include "updater/manifest/manifest.h"

namespace ostmere {
namespace {

namespace fs = std::filesystem;

// --- arguments ------------------------------------------------------------------

TEST(CliArguments, AcceptsOneKnownWordAndVerboseOnlyBesideARunningCommand) {
    struct Case {
        std::vector<std::string_view> words;
        CliCommand command;
        // False by default, so the rows that end in usage_error also demand verbose == false. A
        // rejected line such as "status --verbose" must not carry the flag over into its result.
        bool verbose = false;
    };
    const std::vector<Case> cases = {
        {{"update"}, CliCommand::update},
        {{"repair"}, CliCommand::repair},
        {{"play"}, CliCommand::play},
        {{"status"}, CliCommand::status},
        {{"--help"}, CliCommand::help},
        {{"-h"}, CliCommand::help},
        {{"--version"}, CliCommand::version},
        {{}, CliCommand::usage_error},
        {{"Update"}, CliCommand::usage_error},
        {{"-H"}, CliCommand::usage_error},
        {{"status", "now"}, CliCommand::usage_error},
        {{"update", "now"}, CliCommand::usage_error},
        {{"--help", "update"}, CliCommand::usage_error},
        {{""}, CliCommand::usage_error},
        {{"update", "--verbose"}, CliCommand::update, true},
        {{"--verbose", "repair"}, CliCommand::repair, true},
        {{"play", "--verbose"}, CliCommand::play, true},
        {{"--verbose"}, CliCommand::usage_error},
        {{"--verbose", "--verbose"}, CliCommand::usage_error},
        {{"update", "--verbose", "--verbose"}, CliCommand::usage_error},
        {{"status", "--verbose"}, CliCommand::usage_error},
        {{"--verbose", "--help"}, CliCommand::usage_error},
        {{"--verbose", "bogus"}, CliCommand::usage_error},
        {{"update", "--Verbose"}, CliCommand::usage_error},
    };
    for (const Case& c : cases) {
        std::string words;
        // The quotes make an empty argument visible in a failure message; without them the case
        // {""} would look like the case without words.
        for (std::string_view word : c.words) words += "'" + std::string(word) + "' ";
        const CliInvocation invocation = parse_cli_arguments(c.words);
        EXPECT_EQ(invocation.command, c.command) << words;
        EXPECT_EQ(invocation.verbose, c.verbose) << words;
    }
}

TEST(CliArguments, TakesALimitRateOnceBesideUpdateRepairOrPlay) {
    struct Case {
        std::vector<std::string_view> words;
        CliInvocation invocation;
    };
    // The comparison below covers the whole CliInvocation, so a rejected line must have its other
    // fields at their defaults. For "--limit-rate 1M" without a command, the rate that was read
    // must not show up in the result beside the problem.
    const auto bad = [](std::string problem) {
        return CliInvocation{.command = CliCommand::usage_error, .problem = std::move(problem)};
    };
    // The shared beginning of one message; a case adds the command word as it was typed, "status"
    // or "--version". The text names three options together whichever of them was given.
    const std::string run_options_only =
        "--limit-rate, --progress and --verbose go only with update, repair or play, not ";
    // The parser keeps the rate as text and does not judge it: "fast" passes, and "--limit-rate="
    // gives an empty string, which differs from std::nullopt for an option that was not given. The
    // progress format is treated the other way round and is checked here, with exact case, so JSON
    // in capitals is a usage error. An explicit "text" equals the default and leaves no trace in
    // the result.
    const std::vector<Case> cases = {
        {{"update", "--limit-rate", "500K"}, {CliCommand::update, "500K"}},
        {{"--limit-rate", "2M", "repair"}, {CliCommand::repair, "2M"}},
        {{"play", "--limit-rate=0"}, {CliCommand::play, "0"}},
        {{"update", "--limit-rate", "fast"}, {CliCommand::update, "fast"}},  // judged by the run, as the setting
        {{"update", "--limit-rate="}, {CliCommand::update, ""}},
        {{"update"}, {CliCommand::update, std::nullopt}},
        {{"update", "--limit-rate"}, bad("--limit-rate needs a value")},
        {{"--limit-rate", "1M"}, bad("no command: update, repair, play or status")},
        {{"update", "--limit-rate", "1M", "--limit-rate", "2M"}, bad("--limit-rate given twice")},
        {{"status", "--limit-rate", "1M"}, bad(run_options_only + "status")},
        {{"--version", "--limit-rate", "1M"}, bad(run_options_only + "--version")},
        {{"update", "--limit-rate", "1M", "play"}, bad("one command at a time, not update and play")},
        {{"update", "--limit-ratex"}, bad("unknown option --limit-ratex")},
        {{"update", "--progress=json"}, {.command = CliCommand::update, .progress = ProgressFormat::json}},
        {{"--progress", "json", "play", "--verbose"},
         {.command = CliCommand::play, .verbose = true, .progress = ProgressFormat::json}},
        {{"repair", "--progress=text"}, {.command = CliCommand::repair}},
        {{"update", "--progress=JSON"}, bad("--progress takes text or json, not JSON")},
        {{"update", "--progress"}, bad("--progress needs a value: text or json")},
        {{"update", "--progress=json", "--progress=json"}, bad("--progress given twice")},
        {{"status", "--progress=json"}, bad(run_options_only + "status")},
        {{"--version", "--progress=json"}, bad(run_options_only + "--version")},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string_view word : c.words) shown += std::string(word) + " ";
        EXPECT_EQ(parse_cli_arguments(c.words), c.invocation) << shown;
    }
}

TEST(CliArguments, TakesSeedFoldersAnyNumberOfTimesBesideUpdateRepairOrPlay) {
    struct Case {
        std::vector<std::string_view> words;
        CliInvocation invocation;
    };
    const auto bad = [](std::string problem) {
        return CliInvocation{.command = CliCommand::usage_error, .problem = std::move(problem)};
    };
    // Repeated folders are collected in the order of the command line, whichever of the two
    // spellings is used and on whichever side of the command they stand. An empty value is refused
    // here, unlike the empty value of --limit-rate, which the parser lets through.
    const std::vector<Case> cases = {
        {{"update", "--seed-folder", "/media/usb/Ostmere"},
         {.command = CliCommand::update, .seed_folders = {"/media/usb/Ostmere"}}},
        {{"--seed-folder=/a", "play", "--seed-folder", "/b"},
         {.command = CliCommand::play, .seed_folders = {"/a", "/b"}}},
        {{"update", "--seed-folder"}, bad("--seed-folder needs a folder")},
        {{"update", "--seed-folder="}, bad("--seed-folder needs a folder")},
        {{"status", "--seed-folder", "/a"}, bad("--seed-folder goes only with update, repair or play, not status")},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string_view word : c.words) shown += std::string(word) + " ";
        EXPECT_EQ(parse_cli_arguments(c.words), c.invocation) << shown;
    }
}

TEST(CliArguments, SaysWhatIsWrongWithABadCommandLine) {
    struct Case {
        std::vector<std::string_view> words;
        std::string problem;
    };
    // Where a line has more than one thing wrong, the table fixes which is told. "status now"
    // complains about the unknown word and not about two commands, because "now" is no command;
    // "--help update" has two known words and gets the other message. "--verbose" alone lacks a
    // command, and that is told rather than where the option may go.
    const std::vector<Case> cases = {
        {{}, "no command: update, repair, play or status"},
        {{"--verbose"}, "no command: update, repair, play or status"},
        {{"Update"}, "unknown command Update"},
        {{"update", "now"}, "unknown command now"},
        {{"-H"}, "unknown option -H"},
        {{"update", "--x"}, "unknown option --x"},
        {{""}, "an empty argument"},
        {{"--help", "update"}, "one command at a time, not --help and update"},
        {{"status", "now"}, "unknown command now"},
        {{"update", "--verbose", "--verbose"}, "--verbose given twice"},
        {{"status", "--verbose"},
         "--limit-rate, --progress and --verbose go only with update, repair or play, not status"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string_view word : c.words) shown += "'" + std::string(word) + "' ";
        const CliInvocation invocation = parse_cli_arguments(c.words);
        EXPECT_EQ(invocation.command, CliCommand::usage_error) << shown;
        EXPECT_EQ(invocation.problem, c.problem) << shown;
    }
    // A command line that is fine has no problem to tell.
    const std::vector<std::string_view> fine = {"update", "--verbose"};
    EXPECT_EQ(parse_cli_arguments(fine).problem, "");
}

// --- the progress line ------------------------------------------------------------

TEST(TerminalProgressText, ShowsTitlePercentageBytesRateAndDetail) {
    struct Case {
        Progress progress;
        std::optional<double> rate;
        std::string line;
    };
    // The bar has 20 cells: 100 of 400 is 25% and fills 5, 3 MiB of 6 MiB fills 10. More bytes
    // than the total stop at 100%, as 500 of 400 shows, though the byte counts are printed as they
    // are. With a total of 0 the bar, the bytes and even a known rate of 10.0 are left out. Byte
    // counts belong to the download phase: the checking and installing rows have a bar but no
    // sizes.
    const std::vector<Case> cases = {
        {{Phase::checking, "Verificando archivos · 101 / 400", 100, 400}, std::nullopt,
         "Buscando actualizaciones…  [#####...............] 25%  Verificando archivos · 101 / 400"},
        {{Phase::downloading, "Tessil.app/Contents/MacOS/Tessil", 3 * 1024 * 1024, 6 * 1024 * 1024}, 1536.0 * 1024,
         "Descargando actualización…  [##########..........] 50%  3.0 MiB / 6.0 MiB  1.5 MiB/s  "
         "Tessil.app/Contents/MacOS/Tessil"},
        {{Phase::downloading, "Descargando instalación inicial", 500, 400}, std::nullopt,
         "Descargando actualización…  [####################] 100%  500 B / 400 B  Descargando instalación inicial"},
        {{Phase::downloading, "x", 5, 0}, 10.0, "Descargando actualización…  x"},
        {{Phase::installing, "Aplicando actualización verificada", 7, 7}, std::nullopt,
         "Instalando actualización…  [####################] 100%  Aplicando actualización verificada"},
        {{static_cast<Phase>(255), "", 0, 0}, std::nullopt, "Preparando cliente…"},  // outside the enumeration
    };
    // 200 columns are more than the longest expected line needs, so nothing is cut here and the
    // table tests the content alone.
    for (const Case& c : cases) EXPECT_EQ(progress_bar_text(c.progress, c.rate, 200), c.line);
}

TEST(TerminalProgressText, ADownloadShowsItsTimeLeftAfterTheRate) {
    const Progress progress{Phase::downloading, "a.pak", 3 * 1024 * 1024, 6 * 1024 * 1024};
    // The time left is printed as it is passed in and not worked out here: 3 MiB at 1.5 MiB/s
    // would take 2 s, but the line must say 4 min for the 240.0 given.
    EXPECT_EQ(progress_bar_text(progress, 1536.0 * 1024, 200, 240.0),
              "Descargando actualización…  [##########..........] 50%  3.0 MiB / 6.0 MiB  1.5 MiB/s  quedan 4 min  a.pak");
}

TEST(TerminalProgress, TheLiveBarShowsTheSmoothedTimeLeftOnceTheRateIsKnown) {
    std::string last;
    // The test's own clock. It moves when the loop adds to it, so the measured rate is the same on
    // a slow machine and on a fast one.
    std::chrono::steady_clock::time_point now{};
    TerminalProgress progress({.live = true,
                               .columns = [] { return std::size_t{200}; },
                               .write = [&](std::string_view text) { last = text; },
                               .now = [&] { return now; }});
    // 100 KiB a second towards 1 MiB, for two seconds: 824 KiB remain, 8.2 s.
    for (std::uint64_t step = 0; step <= 20; ++step) {
        // The message goes out before the clock moves, so step 0 is at 0 s and step 20 at 2.0 s
        // with 200 KiB done. Steps of 100 ms are just long enough for a live line to be redrawn; a
        // shorter step would leave some messages undrawn.
        progress.send(Progress{Phase::downloading, "a.pak", step * 10 * 1024, 1024 * 1024});
        now += std::chrono::milliseconds(100);
    }
    // `last` holds the text of the latest write alone, here the one for step 20. 1024 - 200 = 824
    // KiB at 100 KiB/s take 8.24 s, which is rounded up to 9.
    EXPECT_NE(last.find("quedan 9 s"), std::string::npos) << last;
}

TEST(TerminalProgress, BytesFoundOnDiskAtAResumeDoNotShowAsSpeed) {
    std::string last;
    std::chrono::steady_clock::time_point now{};
    TerminalProgress progress({.live = true,
                               .columns = [] { return std::size_t{200}; },
                               .write = [&](std::string_view text) { last = text; },
                               .now = [&] { return now; }});
    // The resumed partial's 512 KiB appear at once; then 100 KiB a second.
    constexpr std::uint64_t kept = 512 * 1024;
    // A message with nothing done gives the rate its starting point before the jump. 100 ms later
    // `done` is already 512 KiB, which is exactly the leap that must not count as speed.
    progress.send(Progress{Phase::downloading, "a.pak", 0, 4 * 1024 * 1024});
    for (std::uint64_t step = 0; step <= 20; ++step) {
        now += std::chrono::milliseconds(100);
        Progress resumed{Phase::downloading, "a.pak", kept + step * 10 * 1024, 4 * 1024 * 1024};
        // `done` includes the bytes that were on disk, and `found` says how many of them those
        // are, so the speed has to come from the difference: 0 KiB at step 0 and 200 KiB at step
        // 20, two seconds later. A plain average over `done` would be 712 KiB in 2.1 s, about 339
        // KiB/s.
        resumed.found = kept;
        progress.send(resumed);
    }
    EXPECT_NE(last.find("  100.0 KiB/s  "), std::string::npos) << last;
}

TEST(TerminalProgressText, CutsALongLineToOneLessThanTheWidthCountingCharacters) {
    const Progress progress{Phase::checking, "Verificando archivos · 1 / 9", 0, 0};
    // The title with its ellipsis has 25 characters, two spaces make 27, then come "V" and the
    // closing ellipsis: 29 for a width of 30. An ellipsis takes three bytes in UTF-8, so a count
    // of bytes would cut earlier, and a cut at a byte could split a character. The total of 0
    // keeps the bar out of the sum.
    const std::string line = progress_bar_text(progress, std::nullopt, 30);
    // 29 characters: 28 of the line and the ellipsis.
    EXPECT_EQ(line, "Buscando actualizaciones…  V…");
    EXPECT_EQ(progress_bar_text(progress, std::nullopt, 200),
              "Buscando actualizaciones…  Verificando archivos · 1 / 9");
}

TEST(TerminalProgressText, WritesOnePlainLinePerPhaseWhenNotATerminal) {
    std::string written;
    // With live off the test passes neither a width nor a clock: lines are not cut to a terminal
    // and depend on the phase, not on time.
    TerminalProgress progress({.live = false, .write = [&](std::string_view text) { written += text; }});
    progress.send({Phase::checking, "Buscando actualizaciones", 0, 0});
    progress.send({Phase::checking, "Verificando archivos · 1 / 200", 0, 200});
    progress.send({Phase::checking, "Verificando archivos · 101 / 200", 100, 200});
    progress.send({Phase::downloading, "a.dat", 1, 9});
    progress.send({Phase::downloading, "b.dat", 5, 9});
    progress.send({Phase::installing, "Aplicando actualización verificada", 9, 9});
    progress.finish();
    // The first message of a phase gives the line and later ones of that phase are dropped, so
    // "b.dat" does not appear. The checking line is the bare title, while the other two add the
    // detail of that first message. There is no bar, no byte count and no control character, and
    // finish() adds nothing because there is no live line to clear.
    EXPECT_EQ(written,
              "Buscando actualizaciones…\n"
              "Descargando actualización…  a.dat\n"
              "Instalando actualización…  Aplicando actualización verificada\n");
}

TEST(TerminalProgressText, RedrawsALiveLineOnAPhaseChangeAndClearsItAtTheEnd) {
    // One element per write, not one joined text, so that the test can also tell how often the
    // line was drawn.
    std::vector<std::string> writes;
    std::chrono::steady_clock::time_point now{};
    TerminalProgress progress({.live = true,
                               .columns = [] { return std::size_t{200}; },
                               .write = [&](std::string_view text) { writes.emplace_back(text); },
                               .now = [&] { return now; }});
    progress.send({Phase::checking, "Buscando actualizaciones", 0, 0});
    // The message at 99 ms is dropped and must not restart the waiting time. One millisecond
    // later, 100 ms after the last line that was drawn, the next message is due again; if the
    // dropped one had counted, that one would be lost too.
    now += std::chrono::milliseconds(99);
    progress.send({Phase::checking, "Verificando archivos · 1 / 200", 0, 200});  // too soon: not drawn
    now += std::chrono::milliseconds(1);
    progress.send({Phase::checking, "Verificando archivos · 101 / 200", 100, 200});
    progress.send({Phase::installing, "Aplicando actualización verificada", 9, 9});  // a new phase: at once
    progress.finish();
    // The checks below index up to writes[3], so a wrong count has to end the test here rather
    // than read past the end.
    ASSERT_EQ(writes.size(), 4u);
    // "\r" goes back to the first column and "\x1b[K" erases from the cursor to the end of the
    // line, so a shorter text leaves no remains of a longer one. No newline is written, which
    // keeps the terminal on the same line for the next drawing.
    EXPECT_EQ(writes[0], "\rBuscando actualizaciones…  Buscando actualizaciones\x1b[K");
    EXPECT_EQ(writes[1], "\rBuscando actualizaciones…  [##########..........] 50%  "
                         "Verificando archivos · 101 / 200\x1b[K");
    EXPECT_EQ(writes[2], "\rInstalando actualización…  [####################] 100%  "
                         "Aplicando actualización verificada\x1b[K");
    // finish() leaves an empty line with the cursor at its start, so whatever is printed next,
    // such as the version or an error, does not run into the bar.
    EXPECT_EQ(writes[3], "\r\x1b[K");
}

TEST(JsonProgressLines, WriteOneCompactObjectPerMessageWithTheCauseOnlyWhenAsked) {
    // The newline inside the detail is escaped and a real one ends the object, so a reader may
    // split the stream at newlines. The ñ goes out as UTF-8 without an escape.
    EXPECT_EQ(progress_json_line({Phase::downloading, "Tessil.app/\"dos\"\nñ", 5, 10}),
              "{\"phase\":\"downloading\",\"detail\":\"Tessil.app/\\\"dos\\\"\\nñ\",\"done\":5,\"total\":10}\n");
    EXPECT_EQ(progress_json_line({Phase::checking, "", 0, 0}),
              "{\"phase\":\"checking\",\"detail\":\"\",\"done\":0,\"total\":0}\n");
    EXPECT_EQ(success_json_line("1.4.2"), "{\"ok\":true,\"version\":\"1.4.2\"}\n");

    const Error failure = Error::with_cause("Actualización cancelada", "errno 4: Interrupted system call");
    EXPECT_EQ(failure_json_line(failure, false), "{\"ok\":false,\"error\":\"Actualización cancelada\"}\n");
    EXPECT_EQ(failure_json_line(failure, true), "{\"ok\":false,\"error\":\"Actualización cancelada\","
                                                 "\"cause\":\"errno 4: Interrupted system call\"}\n");
    // Asking for causes does not invent one: an Error built from a message alone gives an object
    // without the "cause" key, not one with an empty value.
    EXPECT_EQ(failure_json_line(Error("sin causa"), true), "{\"ok\":false,\"error\":\"sin causa\"}\n");

    const Error warning = Error::with_cause("download cleanup deferred: x", "errno 1: Operation not permitted");
    EXPECT_EQ(warning_json_line(warning, false), "{\"warning\":\"download cleanup deferred: x\"}\n");
    EXPECT_EQ(warning_json_line(warning, true), "{\"warning\":\"download cleanup deferred: x\","
                                                 "\"cause\":\"errno 1: Operation not permitted\"}\n");
}

// --- the built program ------------------------------------------------------------

struct ProgramRun {
    // Stays -1 when the shell that runs the command does not exit normally, a value that no exit
    // status can have and so fails any comparison with an expected one.
    int status = -1;
    std::string out;
    std::string err;

    // Newlines at the end are removed first, since otherwise the last line would be the empty text
    // behind the final one: "a\nb\n" gives "b". A single line is returned whole, and an empty
    // stderr gives an empty string.
    std::string last_error_line() const {
        std::string text = err;
        while (!text.empty() && text.back() == '\n') text.pop_back();
        const auto cut = text.rfind('\n');
        return cut == std::string::npos ? text : text.substr(cut + 1);
    }
};

// googletest makes a new fixture object for each test, so every test has its own temporary folder
// and begins without a client. The methods build a shell command from the given words, run it to
// its end and return what it left. They must be called on an object whose temp_ still exists,
// which matters to a test that starts a run on another thread.
class LauncherProgram : public ::testing::Test {
protected:
    // A skip in SetUp also keeps the test body from running, so a build without the executable
    // reports skipped tests instead of a failure for each.
    void SetUp() override {
        if (!fs::exists(program_)) GTEST_SKIP() << "ostmere-launcher is not built (no shell in this build)";
    }

    // Runs the program with exactly these launcher settings (HOME is kept).
    // Runs at the same time need their own `streams`, the prefix of the files
    // that take their output.
    ProgramRun run(const std::vector<std::string>& arguments, const std::string& update_url,
                   const std::string& streams = "") {
        // Both variables are set for each run, even when the URL is empty, so values from the
        // environment of the test process cannot leak in. An empty or blank URL selects local
        // mode, in which the program works without a server.
        return run_in("OSTMERE_UPDATE_URL='" + update_url + "' OSTMERE_GAME_DIR='" + client().string() + "'",
                      arguments, streams);
    }

    // Runs the program with `environment`, the arguments of env(1) ("-u NAME",
    // "NAME='value'") that change the test's own environment.
    ProgramRun run_in(const std::string& environment, const std::vector<std::string>& arguments,
                      const std::string& streams = "", const fs::path& program = {}) {
        // The shell splits this text, so the folder, the program and the arguments stand in single
        // quotes and must not contain one themselves. `environment` is inserted as it is, because
        // it may hold several env(1) words; the caller quotes its values. The change of folder
        // comes first, as the output files below are named relative to it.
        std::string command = "cd '" + temp_.path().string() + "' && env " + environment + " '" +
                              (program.empty() ? program_ : program).string() + "'";
        for (const std::string& argument : arguments) command += " '" + argument + "'";
        // Without a `streams` prefix, consecutive runs write to the same two files. That works
        // because std::system() returns after the program has ended and the files are read at
        // once, before another run can truncate them.
        command += " >" + streams + "out.txt 2>" + streams + "err.txt";
        const int raw = std::system(command.c_str());
        ProgramRun result;
        // std::system() returns a wait status, not the exit status, so the number has to be taken
        // out with WEXITSTATUS, and that has a meaning only after WIFEXITED has said yes.
        result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        result.out = test::read_file(temp_ / (streams + "out.txt"));
        result.err = test::read_file(temp_ / (streams + "err.txt"));
        return result;
    }

    // Gives the path and creates nothing; several tests depend on the folder not existing until a
    // run or place_client() makes it.
    fs::path client() const { return temp_ / "client"; }

    // A client folder with the executable (this script) and the data folder.
    void place_client(const std::string& script) {
        // Both entries are needed for a client that counts as present: an executable without the
        // data folder is reported as an incomplete build in the update test. Calling this again
        // replaces the script, which is how a test changes the way the client ends.
        test::write_build_files(client(), {{"Tessil.app/Contents/MacOS/Tessil", script, true, false},
                                           {"Tessil.app/Contents/Resources/Data/level.dat", "level", false, false}});
    }

    const fs::path program_ = fs::path(OSTMERE_BINARY_DIR) / "ostmere-launcher";
    test::TempFolder temp_{"ostmere-cli"};
};

TEST_F(LauncherProgram, PrintsUsageAndVersionOnStdout) {
    for (const char* word : {"--help", "-h"}) {
        const ProgramRun help = run({word}, "");
        EXPECT_EQ(help.status, 0) << word;
        // cli_usage() is linked into the test as well, so the comparison catches anything printed
        // before or after the usage text and needs no copy of it here.
        EXPECT_EQ(help.out, cli_usage()) << word;
        EXPECT_EQ(help.err, "") << word;
    }

    const ProgramRun version = run({"--version"}, "");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "ostmere-launcher 0.1.0\n");
    EXPECT_EQ(version.err, "");
}

TEST_F(LauncherProgram, AnswersBadUsageWithTheReasonThenUsageOnStderrAndStatusTwo) {
    struct Case {
        std::vector<std::string> arguments;
        std::string reason;
    };
    // The reasons are those of the parser tests; what is added here is the way out of the program:
    // the name in front, the usage text after it, stdout empty, and status 2, which keeps a wrong
    // command line apart from status 1 for a run that failed.
    const std::vector<Case> cases = {
        {{"bogus"}, "unknown command bogus"},
        {{"update", "now"}, "unknown command now"},
        {{"--Help"}, "unknown option --Help"},
        {{"update", "--x"}, "unknown option --x"},
        {{""}, "an empty argument"},
        {{"update", "--limit-rate"}, "--limit-rate needs a value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        const ProgramRun bad = run(c.arguments, "");
        EXPECT_EQ(bad.status, 2);
        EXPECT_EQ(bad.out, "");
        EXPECT_EQ(bad.err, "ostmere-launcher: " + c.reason + "\n" + std::string(cli_usage()));
    }
}

TEST_F(LauncherProgram, TestsOnlyThePresenceOfTheClientWithoutAServer) {
    for (const char* command : {"update", "repair"}) {
        // A URL of two blanks means local mode just like the empty one used below, so no server is
        // asked and the run merely looks for the client in its folder.
        const ProgramRun absent = run({command}, "  ");
        EXPECT_EQ(absent.status, 1) << command;
        EXPECT_EQ(absent.out, "") << command;
        EXPECT_EQ(absent.last_error_line(), "No se encontró el cliente Tessil en la carpeta de instalación") << command;
    }
    place_client("#!/bin/sh\nexit 0\n");
    for (const char* command : {"update", "repair"}) {
        const ProgramRun present = run({command}, "");
        EXPECT_EQ(present.status, 0) << command;
        // There is no published version to name in local mode, so the word "Local" takes its place
        // on stdout. The script of the client is not started by these two commands.
        EXPECT_EQ(present.out, "Local\n") << command;
    }
}

TEST_F(LauncherProgram, PlaysTheClientAndReportsHowItEnded) {
    const ProgramRun absent = run({"play"}, "");
    EXPECT_EQ(absent.status, 1);
    EXPECT_EQ(absent.last_error_line(), "No se encontró el cliente Tessil en la carpeta de instalación");

    // The script writes to a relative path, so the place where ran.txt turns up shows the working
    // folder of the client, and its content shows how that folder was spelled. The expected path
    // is canonical because the temporary folder may be reached through a link.
    place_client("#!/bin/sh\npwd > ran.txt\nexit 0\n");
    const ProgramRun fine = run({"play"}, "");
    EXPECT_EQ(fine.status, 0) << fine.err;
    // The client ran in the canonical client folder.
    EXPECT_EQ(test::read_file(client() / "ran.txt"), fs::canonical(client()).string() + "\n");

    // The client's status 3 does not become the program's own: the run ends with 1 and the number
    // goes into the message. Passing it on would be ambiguous, since status 3 of the program
    // stands for an incomplete build.
    place_client("#!/bin/sh\nexit 3\n");
    const ProgramRun failed = run({"play"}, "");
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.last_error_line(), "Tessil terminó con exit status: 3");
}

TEST_F(LauncherProgram, KeepsTheInstallLockWhileThePlayedClientRuns) {
    const fs::path served = temp_ / "server";
    test::HttpTestServer server(served);
    // Objects are stored under the hash of their content and the manifest under one fixed path.
    // Publishing again therefore replaces the manifest while the objects of the earlier version
    // stay where they are. The objects are written first, so the manifest does not name one that
    // is still missing.
    auto publish = [&](const std::string& version, const std::string& level) {
        const std::vector<test::BuildFile> files = {
            {"Tessil.app/Contents/MacOS/Tessil", std::string(test::ClientHold::client_script), true, false},
            {"Tessil.app/Contents/Resources/Data/level.dat", level, false, false}};
        for (const test::BuildFile& file : files) {
            test::write_file(served / "objects" / sha256_hex(file.content), file.content);
        }
        test::write_file(served / "v1/macos-x86_64/manifest.json", write_manifest(test::manifest_of(version, files)));
    };
    publish("1.0.0", "level one");

    // Declared before the hold, so that a test that stops early lets the
    // client end before it waits for `play`.
    std::future<ProgramRun> playing;
    test::ClientHold hold(client());
    // std::launch::async starts the run at once on its own thread; a deferred call would wait for
    // get() and the client would never be seen running. The prefix "play-" keeps its output apart
    // from that of the update, which runs in the meantime.
    playing = std::async(std::launch::async, [&] { return run({"play"}, server.url("/"), "play-"); });
    // The update below may start only when the client is known to be running. Started earlier, it
    // could reach the lock before `play` does, and then the wrong one of the two would be refused.
    ASSERT_TRUE(hold.wait_for_client());

    // A new version is published after `play` has installed the old one, so the update has real
    // work to do. That level.dat still says "level one" then proves that the refusal came before
    // any change to the client.
    publish("1.0.1", "level two");
    const ProgramRun refused = run({"update"}, server.url("/"));
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.last_error_line(), "El juego o una actualización ya están en ejecución");
    EXPECT_EQ(test::read_file(client() / "Tessil.app/Contents/Resources/Data/level.dat"), "level one");

    hold.let_go();
    // get() waits until the `play` run has ended, and with it the hold on the lock. The update
    // that follows could otherwise still be refused.
    const ProgramRun played = playing.get();
    EXPECT_EQ(played.status, 0) << played.err;
    const ProgramRun updated = run({"update"}, server.url("/"));
    EXPECT_EQ(updated.status, 0) << updated.err;
    EXPECT_EQ(updated.out, "1.0.1\n");
}

TEST_F(LauncherProgram, UpdatesFromAServerAndTellsAnIncompleteBuildApart) {
    const fs::path served = temp_ / "server";
    test::HttpTestServer server(served);
    // Links get no object: an update has to put them in place without asking the server for any
    // content, and the run for 1.0.0 below succeeds on these terms.
    auto publish = [&](const std::string& version, const std::vector<test::BuildFile>& files) {
        for (const test::BuildFile& file : files) {
            if (!file.link) test::write_file(served / "objects" / sha256_hex(file.content), file.content);
        }
        test::write_file(served / "v1/macos-x86_64/manifest.json", write_manifest(test::manifest_of(version, files)));
    };

    // No data folder: the run ends well but the client is not complete.
    publish("0.9.0", {{"Tessil.app/Contents/MacOS/Tessil", "#!/bin/sh\n", true, false}});
    // Status 3 is neither success nor an ordinary failure: the files were installed as published,
    // but they do not make up a client. Nothing goes to stdout, so a script that reads the version
    // from there does not take 0.9.0 for a usable one.
    const ProgramRun incomplete = run({"update"}, server.url("/"));
    EXPECT_EQ(incomplete.status, 3) << incomplete.err;
    EXPECT_EQ(incomplete.out, "");
    EXPECT_EQ(incomplete.last_error_line(), "El build publicado está incompleto");

    publish("1.0.0", test::apply_scenario().old_files);
    const ProgramRun updated = run({"update"}, server.url("/"));
    EXPECT_EQ(updated.status, 0) << updated.err;
    EXPECT_EQ(updated.out, "1.0.0\n");

    // A repair of a complete client has nothing to fetch and still ends with the version on
    // stdout, as an update does.
    const ProgramRun repaired = run({"repair"}, server.url("/"));
    EXPECT_EQ(repaired.status, 0) << repaired.err;
    EXPECT_EQ(repaired.out, "1.0.0\n");

    // From here on the scripted answer takes the place of the published file. The client installed
    // before is intact, yet the run must fail rather than report the old version.
    server.script("/v1/macos-x86_64/manifest.json", test::Script{.status = 503});
    const ProgramRun failed = run({"update"}, server.url("/"));
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(failed.last_error_line(), "HTTP status server error (503 Service Unavailable) for url (" +
                                            server.url("/v1/macos-x86_64/manifest.json") + ")");
}

// One progress line of --progress=json, read strictly as JSON.
struct ProgressLine {
    std::string phase;
    std::string detail;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
};
// Ties the JSON keys to the members. Result and warning lines have other keys and are not meant
// for this record, which is why read_json_progress() takes the last line away before it reads the
// rest.
constexpr auto progress_line_record = json::record<ProgressLine>(
    "progress line", json::field<&ProgressLine::phase>("phase"), json::field<&ProgressLine::detail>("detail"),
    json::field<&ProgressLine::done>("done"), json::field<&ProgressLine::total>("total"));

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline drops the newline and yields no extra empty line for the one at the end: "a\nb\n"
    // gives two lines, and an empty text gives none.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The progress lines of `err` (all but the last line, which is the result)
// and their phases in the order they first appear.
struct JsonProgressRun {
    std::vector<ProgressLine> progress;
    std::vector<std::string> phases;
    std::string result;
};

JsonProgressRun read_json_progress(const std::string& err) {
    JsonProgressRun run;
    std::vector<std::string> lines = lines_of(err);
    // back() needs at least one line. With an empty stderr the caller gets an empty result and no
    // phases, and its own comparisons report that.
    if (lines.empty()) return run;
    run.result = lines.back();
    lines.pop_back();
    for (const std::string& line : lines) {
        ProgressLine read;
        // The callback fills `read` while the document is being parsed, so `read` has to be
        // declared outside it and be new for each line; otherwise values of the line before could
        // remain.
        const Result<void> parsed = json::read_document(line, [&](json::Value& root) {
            return root.read_record(read, progress_line_record);
        });
        // The message after << is evaluated when the check fails and not otherwise, so error() is
        // not called on a good result.
        EXPECT_TRUE(parsed.has_value()) << line << ": " << parsed.error().message;
        // A phase is added when it differs from the one before, so a row of "checking" lines
        // counts once. A phase that came back later would be added again. Comparing the list with
        // checking, downloading, installing therefore also proves that the run does not go back to
        // an earlier phase.
        if (run.phases.empty() || run.phases.back() != read.phase) run.phases.push_back(read.phase);
        run.progress.push_back(std::move(read));
    }
    return run;
}

TEST_F(LauncherProgram, WritesProgressAsJsonLinesWithTheResultLast) {
    const fs::path served = temp_ / "server";
    test::HttpTestServer server(served);
    const std::string level(4000, 'l');
    const std::vector<test::BuildFile> files = {{"Tessil.app/Contents/MacOS/Tessil", "#!/bin/sh\nexit 0\n", true, false},
                                                {"Tessil.app/Contents/Resources/Data/level.dat", level, false, false}};
    for (const test::BuildFile& file : files) {
        test::write_file(served / "objects" / sha256_hex(file.content), file.content);
    }
    test::write_file(served / "v1/macos-x86_64/manifest.json", write_manifest(test::manifest_of("1.0.0", files)));
    // Byte progress goes out at most every 150 ms: the level arrives in four
    // pieces 100 ms apart, so its download outlasts that.
    server.script("/objects/" + sha256_hex(level),
                  test::Script{.chunk_bytes = 1000, .chunk_delay = std::chrono::milliseconds(100)});

    // The version still goes to stdout in JSON mode; the objects go to stderr, where the lines of
    // the text mode would be. A caller can read the two streams independently.
    const ProgramRun updated = run({"update", "--progress=json"}, server.url("/"));
    EXPECT_EQ(updated.status, 0) << updated.err;
    EXPECT_EQ(updated.out, "1.0.0\n");
    const JsonProgressRun update = read_json_progress(updated.err);
    EXPECT_EQ(update.result, "{\"ok\":true,\"version\":\"1.0.0\"}");
    EXPECT_EQ(update.phases, (std::vector<std::string>{"checking", "downloading", "installing"})) << updated.err;
    ASSERT_FALSE(update.progress.empty());
    EXPECT_EQ(update.progress.front().detail, "Buscando actualizaciones");
    // The search runs over reverse iterators, so the first match is the last line of that phase.
    // rend() means that there was none, and the assertion after it has to come before the iterator
    // is used.
    const auto last_download = std::ranges::find_if(update.progress.rbegin(), update.progress.rend(),
                                                     [](const ProgressLine& line) { return line.phase == "downloading"; });
    ASSERT_NE(last_download, update.progress.rend());
    EXPECT_EQ(last_download->detail, "Tessil.app/Contents/Resources/Data/level.dat");
    // The total belongs to the whole download, not to the file named in the detail: 4000 bytes of
    // level data and 17 of the script make 4017.
    EXPECT_EQ(last_download->total, level.size() + files[0].content.size());

    // Up to date: the check alone, then the result.
    const ProgramRun checked = run({"repair", "--progress", "json"}, server.url("/"));
    EXPECT_EQ(checked.status, 0) << checked.err;
    const JsonProgressRun repair = read_json_progress(checked.err);
    // The same client is already complete, so nothing is fetched or installed and those phases
    // must not appear. This run also uses the spelling with the value as a word of its own.
    EXPECT_EQ(repair.phases, std::vector<std::string>{"checking"}) << checked.err;
    EXPECT_EQ(repair.result, "{\"ok\":true,\"version\":\"1.0.0\"}");

    server.script("/v1/macos-x86_64/manifest.json", test::Script{.status = 503});
    const ProgramRun failed = run({"update", "--progress=json"}, server.url("/"));
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "");
    const JsonProgressRun failure = read_json_progress(failed.err);
    EXPECT_EQ(failure.phases, std::vector<std::string>{"checking"}) << failed.err;
    // A failure is the last object on stderr, after the progress lines, and holds the same message
    // that the text mode prints as its last line.
    EXPECT_EQ(failure.result, "{\"ok\":false,\"error\":\"HTTP status server error (503 Service Unavailable) for url (" +
                                  server.url("/v1/macos-x86_64/manifest.json") + ")\"}");
}

TEST_F(LauncherProgram, ShowsEveryPhaseOfAShortUpdateAndEndsTheCheckAtItsTotal) {
    const fs::path served = temp_ / "server";
    test::HttpTestServer server(served);
    auto publish = [&](const std::string& version, const std::string& level) {
        const std::vector<test::BuildFile> files = {
            {"Tessil.app/Contents/MacOS/Tessil", "#!/bin/sh\nexit 0\n", true, false},
            {"Tessil.app/Contents/Resources/Data/level.dat", level, false, false}};
        for (const test::BuildFile& file : files) {
            test::write_file(served / "objects" / sha256_hex(file.content), file.content);
        }
        test::write_file(served / "v1/macos-x86_64/manifest.json", write_manifest(test::manifest_of(version, files)));
    };

    // A few bytes, served at once: no download lives long enough to report.
    publish("1.0.0", "level one");
    const ProgramRun json = run({"update", "--progress=json"}, server.url("/"));
    EXPECT_EQ(json.status, 0) << json.err;
    const JsonProgressRun update = read_json_progress(json.err);
    EXPECT_EQ(update.phases, (std::vector<std::string>{"checking", "downloading", "installing"})) << json.err;
    const auto last_check = std::ranges::find_if(update.progress.rbegin(), update.progress.rend(),
                                                 [](const ProgressLine& line) { return line.phase == "checking"; });
    ASSERT_NE(last_check, update.progress.rend());
    // The check counts files and not bytes: the manifest names two, so the last line of the phase
    // must say 2 of 2. Progress is thinned out by time, and a short check could otherwise end on a
    // lower count.
    EXPECT_EQ(last_check->total, 2u) << json.err;
    EXPECT_EQ(last_check->done, last_check->total) << json.err;
    EXPECT_EQ(last_check->detail, "Verificando archivos · 2 / 2");

    // The script is the same as in 1.0.0 and level.dat alone has changed, so the download line can
    // name no other file. The comparison covers the whole of stderr: it goes to a file and not to
    // a terminal, hence one plain line per phase.
    publish("1.0.1", "level two");
    const ProgramRun text = run({"update"}, server.url("/"));
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.err,
              "Buscando actualizaciones…\n"
              "Descargando actualización…  Tessil.app/Contents/Resources/Data/level.dat\n"
              "Instalando actualización…  Aplicando actualización verificada\n");
}

TEST_F(LauncherProgram, PlayWritesARunningLineWhenTheClientStartsAndHowItEndedLast) {
    place_client("#!/bin/sh\nexit 0\n");
    const ProgramRun fine = run({"play", "--progress=json"}, "");
    EXPECT_EQ(fine.status, 0) << fine.err;
    const JsonProgressRun played = read_json_progress(fine.err);
    ASSERT_FALSE(played.progress.empty()) << fine.err;
    // The running line is the last progress line, and the result follows once the client has
    // ended. Between the two a caller can tell that the client is open.
    EXPECT_EQ(played.progress.back().phase, "running");
    EXPECT_EQ(played.progress.back().detail, "Tessil está abierto");
    // With an empty URL `play` has no published version to report and gives "Local", the same word
    // that update and repair print in local mode.
    EXPECT_EQ(played.result, "{\"ok\":true,\"version\":\"Local\"}");

    place_client("#!/bin/sh\nexit 3\n");
    const ProgramRun failed = run({"play", "--progress=json"}, "");
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(read_json_progress(failed.err).result,
              "{\"ok\":false,\"error\":\"Tessil terminó con exit status: 3\"}");
}

TEST_F(LauncherProgram, RefusesBadDownloadSettingsBeforeAnyRequestAndLetsTheArgumentWin) {
    const fs::path served = temp_ / "server";
    test::HttpTestServer server(served);
    const std::vector<test::BuildFile> files = test::apply_scenario().old_files;
    for (const test::BuildFile& file : files) {
        if (!file.link) test::write_file(served / "objects" / sha256_hex(file.content), file.content);
    }
    test::write_file(served / "v1/macos-x86_64/manifest.json", write_manifest(test::manifest_of("1.0.0", files)));
    struct Case {
        // Placed behind the settings that are common to the cases. env(1) takes its assignments
        // from left to right, so a case can replace the update URL by naming the variable again.
        std::string environment;  // env(1) arguments besides the update URL and the client folder
        std::vector<std::string> arguments;
        std::string last_line;  // empty: the run succeeds
    };
    // The test server doubles as its own mirror, so the rows that are meant to succeed have a
    // mirror address that really answers.
    const std::string mirror = "OSTMERE_MIRRORS='" + server.url("/") + "'";
    // The argument replaces the variable before either is judged: "fast" in the environment does
    // no harm beside --limit-rate 64M, and a good 1M there does not rescue a bad 1.5M on the
    // command line. A blank rate variable counts as not set. Mirrors are separated by spaces, and
    // a single bad one, here with a query, refuses the run although the first is fine.
    const std::vector<Case> cases = {
        {"OSTMERE_MAX_RATE=fast", {"update"}, "Límite de velocidad inválido"},
        {"OSTMERE_MAX_RATE=1M", {"repair", "--limit-rate", "1.5M"}, "Límite de velocidad inválido"},
        {"OSTMERE_MAX_RATE=-1", {"play"}, "Límite de velocidad inválido"},
        {"OSTMERE_MIRRORS=ftp://127.0.0.1/", {"update"}, "URL de actualizaciones inválida"},
        {"OSTMERE_MIRRORS='" + server.url("/") + " https://127.0.0.1/?q'", {"update", "--limit-rate", "1M"},
         "URL de actualizaciones inválida"},
        // An update URL that does not parse is as invalid as one with another scheme.
        {"OSTMERE_UPDATE_URL=localhost", {"update"}, "URL de actualizaciones inválida"},
        {"OSTMERE_UPDATE_URL=127.0.0.1:8080", {"repair"}, "URL de actualizaciones inválida"},
        {"OSTMERE_UPDATE_URL=http://", {"play"}, "URL de actualizaciones inválida"},
        {"OSTMERE_MAX_RATE=fast " + mirror, {"update", "--limit-rate", "64M"}, ""},
        {"OSTMERE_MAX_RATE= " + mirror, {"update"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.environment + " " + c.arguments.front());
        // The server keeps its list of requests for the whole test, so a case has to compare with
        // the count at its own start. An unchanged count shows that the settings were refused
        // before anything was sent.
        const std::size_t before = server.requests().size();
        const ProgramRun ran = run_in("OSTMERE_UPDATE_URL='" + server.url("/") + "' OSTMERE_GAME_DIR='" +
                                          client().string() + "' " + c.environment,
                                      c.arguments);
        if (c.last_line.empty()) {
            EXPECT_EQ(ran.status, 0) << ran.err;
            EXPECT_EQ(ran.out, "1.0.0\n");
            // Guards the opposite case: without a request, the count in the refused rows would
            // prove nothing. The last row meets a client that is already installed and still has
            // to ask the server.
            EXPECT_GT(server.requests().size(), before);
        } else {
            EXPECT_EQ(ran.status, 1);
            EXPECT_EQ(ran.last_error_line(), c.last_line);
            EXPECT_EQ(server.requests().size(), before);
        }
    }
}

// The text of `err` without its lines that begin with "cause: ".
std::string without_causes(const std::string& err) {
    std::string kept;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
        // getline removes the newline and it is put back here, so a text that ends without one
        // would come out longer. Where the result is compared with the input, this also checks
        // that the last line is properly ended.
        if (!line.starts_with("cause: ")) kept += line + "\n";
    }
    return kept;
}

// The line before the last one of stderr.
std::string line_above_the_last(const ProgramRun& run) {
    std::string text = run.err;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    // Cuts the last line together with the newline in front of it, so that the next search finds
    // the line above: "a\nb\nc\n" becomes "a\nb" and gives "b". With a single line everything is
    // erased and the result is empty.
    text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n'));
    const auto cut = text.rfind('\n');
    return cut == std::string::npos ? text : text.substr(cut + 1);
}

TEST_F(LauncherProgram, PrintsTheCauseAboveTheFailureOnlyWhenVerbose) {
    // A loopback port that is bound but not listening refuses every connection.
    const int refusing = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(refusing, 0);
    // Closes the socket on any way out of the test, a failed assertion included. It has to stay
    // open until the last run is over, because the bound socket is what keeps other programs from
    // listening on the port.
    struct Closer {
        int descriptor;
        ~Closer() { ::close(descriptor); }
    } closer{refusing};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the zeroed address is 0, so the system picks a free one, and getsockname() below
    // tells which. A fixed number could already be in use on the machine.
    ASSERT_EQ(::bind(refusing, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // An input as well as an output: getsockname() reads the size of the buffer here and
    // overwrites it with the length of the address.
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(refusing, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));
    const std::string url = "http://127.0.0.1:" + port + "/";
    const std::string failure = "No se pudo conectar con el servidor de actualizaciones";

    for (const std::string command : {"update", "repair", "play"}) {
        SCOPED_TRACE(command);
        const ProgramRun plain = run({command}, url);
        EXPECT_EQ(plain.status, 1);
        EXPECT_EQ(plain.out, "");
        EXPECT_EQ(plain.last_error_line(), failure);
        // Without --verbose not even a trace of the network library may appear; the reader sees
        // the Spanish sentence alone.
        EXPECT_EQ(plain.err.find("curl"), std::string::npos) << plain.err;
        // Equal before and after the filter, so the plain output has no cause line anywhere, not
        // just none at the end.
        EXPECT_EQ(without_causes(plain.err), plain.err);

        const ProgramRun verbose = run({command, "--verbose"}, url);
        EXPECT_EQ(verbose.status, 1);
        EXPECT_EQ(verbose.out, "");
        EXPECT_EQ(verbose.last_error_line(), failure);
        const std::string cause = line_above_the_last(verbose);
        // 7 is libcurl's code for a connection that could not be made. The text after it belongs
        // to the library, so the checks look for its beginning, the port and the URL at the end
        // instead of the full sentence.
        EXPECT_TRUE(cause.starts_with("cause: curl 7: ")) << verbose.err;
        EXPECT_NE(cause.find("127.0.0.1 port " + port), std::string::npos) << cause;
        // The request that fails is the one for release.json, although the tests with a server
        // publish just manifest.json.
        EXPECT_TRUE(cause.ends_with(" (url " + url + "v1/macos-x86_64/release.json)")) << cause;
        // Nothing else changes.
        EXPECT_EQ(without_causes(verbose.err), plain.err);

        const ProgramRun json_plain = run({command, "--progress=json"}, url);
        // In JSON mode the cause becomes a key of the result object and not a line of its own, so
        // the last line still tells the whole outcome and a reader finds nothing but JSON.
        EXPECT_EQ(json_plain.last_error_line(), "{\"ok\":false,\"error\":\"" + failure + "\"}");
        const ProgramRun json_verbose = run({command, "--progress=json", "--verbose"}, url);
        EXPECT_TRUE(json_verbose.last_error_line().starts_with("{\"ok\":false,\"error\":\"" + failure +
                                                               "\",\"cause\":\"curl 7: "))
            << json_verbose.err;
    }
}

TEST_F(LauncherProgram, PrintsADeferredCleanUpAsOneLineAndItsCauseOnlyWhenVerbose) {
    const fs::path served = temp_ / "server";
    test::HttpTestServer server(served);
    for (const test::BuildFile& file : test::apply_scenario().old_files) {
        if (!file.link) test::write_file(served / "objects" / sha256_hex(file.content), file.content);
    }
    test::write_file(served / "v1/macos-x86_64/manifest.json",
                     write_manifest(test::manifest_of("1.0.0", test::apply_scenario().old_files)));
    // An immutable file cannot be removed even by root: the downloads folder stays.
    const fs::path stuck = client() / ".ostmere-downloads/stuck";
    // The file is written before the run, into the folder that the program clears after an update.
    // Its content does not matter; it has to be something that cannot be deleted.
    test::write_file(stuck, "");
    const std::string quoted = "'" + stuck.string() + "'";
    // Setting the flag needs both a file system that knows it and sufficient rights. Where either
    // is missing the failure cannot be staged, and the test is skipped.
    if (std::system(("chattr +i " + quoted + " 2>/dev/null").c_str()) != 0) {
        GTEST_SKIP() << "the file system does not support immutable files";
    }
    // Takes the flag off again when the test body ends. The temporary folder belongs to the
    // fixture and is destroyed later than this local object, so by then the file can be deleted.
    struct Unlock {
        std::string quoted;
        ~Unlock() { static_cast<void>(std::system(("chattr -i " + quoted).c_str())); }
    } unlock{quoted};
    // The warning has the reason and the path, which the user can act on. The bare errno text is
    // the cause, and that is kept for --verbose.
    const std::string warning = "download cleanup deferred: Operation not permitted (os error 1): " + stuck.string();

    auto lines_with = [](const std::string& err, const std::string& start) {
        std::size_t count = 0;
        std::istringstream in(err);
        for (std::string line; std::getline(in, line);) count += line.starts_with(start) ? 1 : 0;
        return count;
    };

    const ProgramRun plain = run({"update"}, server.url("/"));
    // A clean-up that fails does not fail the update: the client is in place, so the status is 0
    // and the version is printed. The warning goes to stderr alone, and the count below makes sure
    // that it is not repeated.
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out, "1.0.0\n");
    EXPECT_EQ(plain.last_error_line(), warning);
    EXPECT_EQ(lines_with(plain.err, "download cleanup deferred: "), 1u) << plain.err;
    EXPECT_EQ(lines_with(plain.err, "cause: "), 0u) << plain.err;

    fs::remove_all(client() / "Tessil.app");  // something to fetch again, so the clean-up runs again
    const ProgramRun verbose = run({"update", "--verbose"}, server.url("/"));
    EXPECT_EQ(verbose.status, 0) << verbose.err;
    EXPECT_EQ(verbose.out, "1.0.0\n");
    EXPECT_EQ(verbose.last_error_line(), warning);
    // The same order as for a failure: the cause stands directly above the line that it explains.
    EXPECT_EQ(line_above_the_last(verbose), "cause: errno 1: Operation not permitted");
    EXPECT_EQ(lines_with(verbose.err, "download cleanup deferred: "), 1u) << verbose.err;
    EXPECT_EQ(lines_with(verbose.err, "cause: "), 1u) << verbose.err;
}

// --- status and the window's start-up failure ------------------------------------

// The report's values by label ("client folder", "  chosen by", ...).
std::map<std::string, std::string> report_lines(const std::string& report) {
    std::map<std::string, std::string> lines;
    std::istringstream in(report);
    for (std::string line; std::getline(in, line);) {
        // Splits at the first ": ", so a value may contain the same sequence, as the journal
        // message does. The two spaces before an indented label stay part of the key.
        const auto colon = line.find(": ");
        if (colon == std::string::npos) {
            // A line without a label is kept under a key that no expectation has, so an unexpected
            // line in the report makes the comparison of the maps fail instead of vanishing.
            lines["(no label)"] += line;
        } else {
            lines[line.substr(0, colon)] = line.substr(colon + 2);
        }
    }
    return lines;
}

// What `status` must leave as it was: every file and link with its content,
// and every folder.
struct FolderPicture {
    test::TreeSnapshot items;
    std::set<std::string> folders;
    friend bool operator==(const FolderPicture&, const FolderPicture&) = default;
};

std::optional<FolderPicture> picture_of(const fs::path& root) {
    // symlink_status does not follow a link, so a dangling one still counts as something that is
    // there. std::nullopt stands for a missing folder and differs from the picture of an empty
    // one, so the comparison notices if `status` creates the folder.
    if (!fs::exists(fs::symlink_status(root))) return std::nullopt;
    FolderPicture picture{.items = test::snapshot_tree(root), .folders = {}};
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        // A link to a folder is left to the snapshot, which records links. The iterator does not
        // enter such a link by default, so nothing outside the client folder gets into the
        // picture.
        if (item.is_directory() && !item.is_symlink()) picture.folders.insert(item.path().string());
    }
    return picture;
}

TEST_F(LauncherProgram, StatusReportsWhatItFindsWithoutChangingTheClientFolder) {
    const std::vector<test::BuildFile> files = {
        {"Tessil.app/Contents/MacOS/Tessil", "#!/bin/sh\nexit 0\n", true, false},
        {"Tessil.app/Contents/Resources/Data/level.dat", "level", false, false},
    };
    const std::string unreadable_journal = "[{\"path\":";
    auto installed = [&] {
        test::write_build_files(client(), files);
        test::write_installed_record(client(), test::manifest_of("1.4.2", files));
        auto lock = take_install_lock(client());  // leaves the lock file, as every run does
        // ASSERT_ returns from the function it stands in, so here it ends this lambda and not the
        // test, and the lambda has to return void. On the way out the lock is released, while its
        // file remains; hence the "free" among the installed values.
        ASSERT_TRUE(lock.has_value()) << lock.error().message;
    };
    struct Case {
        std::string name;
        std::function<void()> prepare;
        std::string update_url = "http://127.0.0.1:9/updates";  // never asked
        bool lock_held_by_the_test = false;
        // A row names just the labels in which it differs from installed_values, so adding a line
        // to the report means one change there and not one in each row.
        std::map<std::string, std::string> expected{};  // labels not named keep the installed client's values
    };
    // The report for an installed client with nothing going on. The URL is shown with the slash
    // that the settings lack, followed by the manifest address made from it. Nothing has to answer
    // there, since `status` reads the local folder alone.
    const std::map<std::string, std::string> installed_values = {
        {"client folder", client().string()},
        {"  chosen by", "OSTMERE_GAME_DIR"},
        {"  state", "exists"},
        {"update server",
         "http://127.0.0.1:9/updates/ (manifest http://127.0.0.1:9/updates/v1/macos-x86_64/manifest.json)"},
        {"installed version", "1.4.2"},
        {"client", "present"},
        {"install lock", "free"},
        {"pending journal", "none"},
        {"downloads", "none"},
    };
    // The rows go through the states a client folder can be in and then through the forms of the
    // update URL. Even a setting that stops the other commands leaves `status` at exit status 0:
    // it reports the reason instead of failing with it.
    const std::vector<Case> cases = {
        {.name = "a client folder that does not exist yet",
         .prepare = [] {},
         .expected = {{"  state", "does not exist (the first update creates it)"},
                      {"installed version", "none"},
                      {"client", "missing"},
                      {"install lock", "free (no lock file yet)"}}},
        {.name = "an installed client", .prepare = installed, .expected = {}},
        {.name = "the lock held by another process",
         .prepare = installed,
         .lock_held_by_the_test = true,
         .expected = {{"install lock", "held by an update run or the running client"}}},
        {.name = "a pending journal",
         .prepare =
             [&] {
                 installed();
                 // Two operations are written because the report gives their number. The journal
                 // is produced by write_journal, so this row follows any change of the format.
                 test::write_file(client() / ".ostmere-update/journal.json",
                                  write_journal(std::vector<Operation>{{"Tessil.app/Info.plist", false, true},
                                                                       {".ostmere-installed.json", true, true}}));
             },
         .expected = {{"pending journal",
                       "2 operations of an interrupted apply; the next update, repair or play rolls them back"}}},
        {.name = "a journal that cannot be read",
         .prepare =
             [&] {
                 installed();
                 // A JSON text that breaks off. The expected message comes from read_journal on
                 // the same text, so the test does not repeat its wording and shows that the
                 // report passes it on unchanged.
                 test::write_file(client() / ".ostmere-update/journal.json", unreadable_journal);
             },
         .expected = {{"pending journal", "cannot be rolled back, so every run stops: " +
                                              read_journal(unreadable_journal).error().message}}},
        {.name = "a staging folder without a journal",
         .prepare =
             [&] {
                 installed();
                 // A staged file with no journal.json beside it. Without a journal there is
                 // nothing to roll back, so the report says "none" and mentions the folder as left
                 // over.
                 test::write_file(client() / ".ostmere-update/files/0", "staged");
             },
         .expected = {{"pending journal", "none (a staging folder is left over; the next run removes it)"}}},
        {.name = "downloads kept by a failed run",
         .prepare =
             [&] {
                 installed();
                 // 1000 bytes here and 2 × 1048576 in the second file make 2098152 bytes, 2.0 MiB
                 // after rounding. The exact number in brackets still shows the thousand that the
                 // rounded one hides.
                 test::write_file(client() / ".ostmere-downloads" / std::string(64, 'a'), std::string(1000, 'x'));
                 test::write_file(client() / ".ostmere-downloads" / (std::string(64, 'b') + ".zip"),
                                  std::string(2 * 1024 * 1024, 'y'));
             },
         .expected = {{"downloads", "2 files, 2.0 MiB (2098152 bytes) in .ostmere-downloads, kept for the next run"}}},
        {.name = "local mode",
         .prepare = installed,
         .update_url = "  ",
         .expected = {{"update server",
                       "none: local mode (OSTMERE_UPDATE_URL is blank); the client must already be in place"}}},
        {.name = "an update URL that every run refuses",
         .prepare = installed,
         .update_url = "ftp://example.com",
         .expected = {{"update server", "ftp://example.com, which every run refuses: URL de actualizaciones inválida "
                                        "(the scheme ftp is neither http nor https)"}}},
        {.name = "an update URL without a scheme",
         .prepare = installed,
         .update_url = "localhost:8080",
         .expected = {{"update server", "localhost:8080, which every run refuses: URL de actualizaciones inválida "
                                        "(curl url 28: Unsupported number of slashes following scheme)"}}},
    };
    // "512 B", or "12.3 GiB (13207024435 bytes)".
    auto is_byte_count = [](const std::string& text) {
        // An empty text has to be turned away before front() is called. The cast is needed because
        // isdigit() is undefined for a negative char other than EOF.
        if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front()))) return false;
        return text.ends_with(" B") || (text.find("iB (") != std::string::npos && text.ends_with(" bytes)"));
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share the temporary folder, so each one starts by removing what the row before
        // has left. For the first row, which prepares nothing, this also guarantees that the
        // folder is missing.
        fs::remove_all(client());
        c.prepare();
        // Declared outside the `if`, because the lock has to outlive that block and last until the
        // program has run. It ends with the loop body, before the next row removes the folder.
        std::optional<InstallLock> held;
        if (c.lock_held_by_the_test) {
            auto lock = take_install_lock(client());
            ASSERT_TRUE(lock.has_value()) << lock.error().message;
            held = std::move(*lock);
        }
        // Taken after the preparation and after the lock, so the lock file and everything else the
        // test has made belong to the picture. What differs later can come from `status` alone.
        const std::optional<FolderPicture> before = picture_of(client());

        const ProgramRun status = run({"status"}, c.update_url);
        EXPECT_EQ(status.status, 0);
        EXPECT_EQ(status.err, "");

        std::map<std::string, std::string> expected = installed_values;
        for (const auto& [label, value] : c.expected) expected[label] = value;
        std::map<std::string, std::string> lines = report_lines(status.out);
        // The free space changes from one run to the next, so it is taken out and checked by its
        // form. If the label were missing, operator[] would give an empty string, which the checks
        // below reject.
        const std::string space = lines["free space"];
        lines.erase("free space");
        EXPECT_EQ(lines, expected) << status.out;
        if (before) {
            EXPECT_TRUE(is_byte_count(space)) << space;
        } else {
            // Measured where the folder would be made.
            EXPECT_TRUE(space.ends_with(" on " + temp_.path().string())) << space;
        }

        // For a folder that does not exist both sides are std::nullopt, so the comparison also
        // demands that `status` has not created it.
        EXPECT_EQ(picture_of(client()), before) << "status changed the client folder";
        if (held) {
            // Still the test's: the probe neither took nor broke it.
            auto second = take_install_lock(client());
            // Asking for the lock a second time is refused even in the process that holds it,
            // which makes this a test of `held`: had the program's probe released it, this call
            // would succeed.
            ASSERT_FALSE(second.has_value());
            EXPECT_EQ(second.error().message, "El juego o una actualización ya están en ejecución");
        }
    }
}

TEST_F(LauncherProgram, StatusSaysWhyItChoseTheDefaultFolderUnderHome) {
    const fs::path home = temp_ / "home";
    fs::create_directories(home);
    // The folder variable is removed, not emptied, so that the rule for the default applies. HOME
    // points into the temporary folder, which keeps the run away from the real client of whoever
    // runs the tests.
    const ProgramRun status = run_in("-u OSTMERE_GAME_DIR OSTMERE_UPDATE_URL='' HOME='" + home.string() + "'",
                                     {"status"});
    EXPECT_EQ(status.status, 0);
    const std::map<std::string, std::string> lines = report_lines(status.out);
    EXPECT_EQ(lines.at("client folder"), (home / "Library/Application Support/Ostmere/client").string());
    // The reason is asked from the same function that the program uses, so the check is about the
    // rule that was chosen and not about its wording.
    EXPECT_EQ(lines.at("  chosen by"), client_folder_reason(ClientFolderRule::home_default));
    EXPECT_EQ(lines.at("  state"), "does not exist (the first update creates it)");
    // Looks at the topmost folder of the default path, so even a partly created path would be
    // noticed.
    EXPECT_FALSE(fs::exists(home / "Library")) << "status created the client folder";
}

// --- what the program loads ---------------------------------------------------------

// The libraries of the GUI toolkit and the web view, and the module that
// links them, found in a /proc/<pid>/maps text.
std::vector<std::string> window_libraries_in(const std::string& maps) {
    std::vector<std::string> found;
    for (const std::string& line : lines_of(maps)) {
        for (const char* name : {"libgtk-3.so", "libgdk-3.so", "libwebkit2gtk-4.1.so", "libjavascriptcoregtk-4.1.so",
                                 "libostmere-window.so"}) {
            // A library appears in the map once for each of its segments, so it can be listed
            // several times. The whole line is kept because it shows the path when the test fails.
            // Searching for a part of the line also finds names with a version behind ".so".
            if (line.find(name) != std::string::npos) found.push_back(line);
        }
    }
    return found;
}

TEST_F(LauncherProgram, HeadlessCommandsMapNeitherGtkNorWebKitGtk) {
    const fs::path served = temp_ / "server";
    test::HttpTestServer server(served);
    const std::vector<test::BuildFile> files = {{"Tessil.app/Contents/MacOS/Tessil", "#!/bin/sh\nexit 0\n", true, false},
                                                {"Tessil.app/Contents/Resources/Data/level.dat", "level", false, false}};
    for (const test::BuildFile& file : files) {
        test::write_file(served / "objects" / sha256_hex(file.content), file.content);
    }
    test::write_file(served / "v1/macos-x86_64/manifest.json", write_manifest(test::manifest_of("1.0.0", files)));

    // A library preloaded into the program copies its memory map when it
    // ends; a sanitizer build lets it come before the sanitizer's runtime.
    const fs::path maps = temp_ / "maps.txt";
    // Options already set for the tests are kept and the new one is added after a colon; replacing
    // them would change how the sanitizer behaves in this test alone.
    const char* sanitizer_options = std::getenv("ASAN_OPTIONS");
    // Given to env(1), which sets the variables and then starts the program, so the preloaded
    // library does not come into the shell or into env itself.
    const std::string watched =
        "LD_PRELOAD='" + std::string(OSTMERE_MAPS_AT_EXIT) + "' MAPS_AT_EXIT_FILE='" + maps.string() +
        "' ASAN_OPTIONS='" + (sanitizer_options != nullptr ? std::string(sanitizer_options) + ":" : std::string()) +
        "verify_asan_link_order=0' OSTMERE_UPDATE_URL='" + server.url("/") + "' OSTMERE_GAME_DIR='" +
        client().string() + "'";
    // `status` meets a folder without a client, `update` then installs it, and `repair` and `play`
    // work on the result. The last entry takes the way out for bad usage, which must stay free of
    // the window libraries too and ends with status 2.
    const std::vector<std::vector<std::string>> commands = {
        {"--version"}, {"--help"}, {"status"}, {"update"}, {"repair", "--progress=json"}, {"play"}, {"bogus"}};
    for (const std::vector<std::string>& arguments : commands) {
        SCOPED_TRACE(arguments.front());
        // Without this a program that writes no map would be judged by the map of the command
        // before it.
        fs::remove(maps);
        const ProgramRun ran = run_in(watched, arguments);
        EXPECT_EQ(ran.status, arguments.front() == "bogus" ? 2 : 0) << ran.err;
        const std::string mapped = test::read_file(maps);
        // The map was written: the network library every command links is in it.
        EXPECT_NE(mapped.find("libcurl"), std::string::npos) << mapped;
        EXPECT_EQ(window_libraries_in(mapped), std::vector<std::string>{});
    }
}

TEST_F(LauncherProgram, FindsTheWindowModuleBesideItselfOrInItsInstalledFolder) {
    const fs::path built_module = program_.parent_path() / "libostmere-window.so";
    ASSERT_TRUE(fs::exists(built_module));
    const fs::path bin = temp_ / "install/bin";
    fs::create_directories(bin);
    const fs::path program = bin / "ostmere-launcher";
    // The program is copied to a folder of its own, because in the build folder the module lies
    // beside it and would be found whatever the second place is.
    fs::copy_file(program_, program);
    const fs::path beside = fs::canonical(bin) / "libostmere-window.so";
    // lexically_normal() works on the text alone and resolves any ".." without the folder having
    // to exist; at this point it does not. The error message below has to show the path in this
    // form.
    const fs::path installed =
        (fs::canonical(bin) / OSTMERE_WINDOW_MODULE_FROM_PROGRAM / "libostmere-window.so").lexically_normal();
    // Removing the display variables makes opening the window fail in the same way on any machine.
    // The failure is what the test needs: its text about the display can come up after the module
    // has been found and loaded.
    const std::string no_display = "-u DISPLAY -u WAYLAND_DISPLAY -u GDK_BACKEND OSTMERE_UPDATE_URL=' '";

    for (const fs::path& place : {beside, installed}) {
        SCOPED_TRACE(place.string());
        // Both places are emptied first, so exactly one holds the module during a run, and a start
        // that gets as far as the display proves that this place was searched.
        fs::remove(beside);
        fs::remove(installed);
        fs::create_directories(place.parent_path());
        fs::copy_file(built_module, place);
        // The module ran: it is the window that misses the display.
        const ProgramRun window = run_in(no_display, {}, "", program);
        EXPECT_NE(window.status, 0);
        EXPECT_TRUE(window.err.starts_with("failed to create launcher window: cannot open display: ")) << window.err;
    }

    // The last round of the loop has put the module into the installed folder and removed it from
    // beside the program, so after this line it is in neither place.
    fs::remove(installed);
    const ProgramRun missing = run_in(no_display, {}, "", program);
    EXPECT_EQ(missing.status, 1);
    // Both searched places are named in the order in which they are tried, and the whole of stderr
    // is compared, so no second message may follow.
    EXPECT_EQ(missing.err, "failed to create launcher window: libostmere-window.so is neither at " + beside.string() +
                               " nor at " + installed.string() +
                               " (the headless sub-commands work without it; ostmere-launcher --help)\n");
    // The same copy without a module still answers a command that needs no window, which holds as
    // long as the program loads the module on demand and is not linked against it.
    const ProgramRun version = run_in(no_display, {"--version"}, "", program);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "ostmere-launcher 0.1.0\n");
}

TEST_F(LauncherProgram, PointsToTheSubCommandsWhenThereIsNoDisplay) {
    // No argument means the window here, although parse_cli_arguments() calls an empty list a
    // usage error. The blank URL keeps the run from asking any server.
    const ProgramRun window = run_in("-u DISPLAY -u WAYLAND_DISPLAY -u GDK_BACKEND OSTMERE_UPDATE_URL=' ' "
                                     "OSTMERE_GAME_DIR='" + client().string() + "'",
                                     {});
    EXPECT_NE(window.status, 0);
    EXPECT_TRUE(window.err.starts_with("failed to create launcher window: cannot open display: ")) << window.err;
    // The hint is the last line, behind the technical message, so someone who starts the program
    // over a remote shell ends up reading what to do instead.
    EXPECT_EQ(window.last_error_line(),
              "without a display, use the sub-commands: ostmere-launcher update | repair | play | status "
              "(ostmere-launcher --help)");
    // A start that fails for want of a display must leave no trace, not even an empty client
    // folder.
    EXPECT_FALSE(fs::exists(client()));
}

}  // namespace
}  // namespace ostmere
