/*
 * Drives LauncherState with page commands and worker events and checks the loop's answer, the
 * state in page() and the scripts handed to the view. The window, view and workers are recorders,
 * so jobs are only noted and a test ends a run by sending RunFinished itself; two local-mode tests
 * run the worker body instead. The first get_state starts the first run, so a test that needs a
 * phase begins there. Launching starts small real programs whose end arrives through the
 * EventInbox. The last tests check message decoding, command names and the state's JSON without a
 * launcher.
 */
#include "shell/launcher_state.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/spanish_numbers.h"
#include "shell/page_message.h"
#include "support/transfer_fixture.h"
#include "shell/shell_fixture.h"
#include "support/temp_folder.h"
#include "support/phase_printer.h"

namespace ostmere {
namespace {

using test::EventInbox;
using test::RecordingView;
using test::RecordingWindow;
using test::RecordingWorkers;
using test::TempFolder;

// The name goes into the JSON unescaped, so callers pass plain command names.
PageMessage command(const std::string& cmd) {
    return PageMessage{"{\"cmd\":\"" + cmd + "\"}"};
}

// The state the fixture's launcher shows: its cap is OSTMERE_MAX_RATE's 512K,
// which locks the panel.
PageState shown(Phase phase, const std::string& detail, const std::string& version, std::uint64_t done = 0,
                std::uint64_t total = 0) {
    // "512K" is 512 * 1024 = 524288 bytes per second, which the panel shows as "0,5" (MB/s, with
    // the Spanish decimal comma). The texts for bytes, rate, time left and space keep their empty
    // defaults; a test that expects one sets it itself.
    return PageState{.phase = phase,
                     .detail = detail,
                     .platform = "macOS",
                     .version = version,
                     .done = done,
                     .total = total,
                     .max_rate = 512 * 1024,
                     .max_rate_text = "0,5",
                     .max_rate_locked = true};
}

// The whole script for such a state. Comparing with it checks every field at once, including those
// that should have stayed empty.
std::string pushed(Phase phase, const std::string& detail, const std::string& version,
                   std::uint64_t done = 0, std::uint64_t total = 0) {
    return set_state_script(shown(phase, detail, version, done, total));
}

class LauncherStateTest : public ::testing::Test {
protected:
    // A state on `folder` with an update server, or in local mode.
    LauncherState& make(bool with_server) {
        // emplace destroys the state of an earlier call first, so a test may call this repeatedly.
        // The recorders are not reset with it; loops clear the lists they count. The address is
        // never contacted, since the jobs are only recorded.
        state_.emplace(LauncherSettings{.update_url = with_server ? std::optional<std::string>("http://127.0.0.1:1")
                                                                  : std::nullopt,
                                        .client_folder = folder.path(),
                                        .downloads = {.max_rate = "512K", .mirrors = std::nullopt},
                                        .trusted_keys = "RWQ-keys"},
                       LauncherPorts{.sender = inbox.sender(), .window = &window, .view = &view, .workers = &workers});
        return *state_;
    }

    // A state with a server, no OSTMERE_MAX_RATE, the settings file below the
    // folder holding `saved` and the test's clock.
    LauncherState& make_unlocked(std::uint64_t saved = 0, std::optional<std::string> env_cap = std::nullopt) {
        // `env_cap` plays the part of OSTMERE_MAX_RATE and `saved` is the kept cap in bytes per
        // second. The clock reads the member `now` at each call, so a test moves time by adding to
        // it.
        state_.emplace(LauncherSettings{.update_url = "http://127.0.0.1:1",
                                        .client_folder = folder.path(),
                                        .downloads = {.max_rate = std::move(env_cap), .mirrors = std::nullopt},
                                        .trusted_keys = "",
                                        .settings_file = settings_file(),
                                        .saved_max_rate = saved},
                       LauncherPorts{.sender = inbox.sender(), .window = &window, .view = &view, .workers = &workers,
                                     .now = [this] { return now; }});
        return *state_;
    }
    // Nothing creates the folders above it beforehand: a save has to make them, and a missing file
    // proves that nothing was saved.
    std::filesystem::path settings_file() const { return folder / "config/ostmere/settings.json"; }
    // A page message with a value.
    static PageMessage command_with(const std::string& cmd, const std::string& value) {
        return PageMessage{"{\"cmd\":\"" + cmd + "\",\"value\":\"" + value + "\"}"};
    }
    // The first run, reported as downloading `done` of `total`.
    void downloading(std::uint64_t done, std::uint64_t total) {
        // ASSERT macros return from the function they stand in, so a failure here is recorded but
        // does not by itself stop the calling test.
        ASSERT_EQ(send(command("get_state")), LoopControl::wait);
        ASSERT_EQ(send(Progress{.phase = Phase::downloading, .detail = "a.pak", .done = done, .total = total}),
                  LoopControl::wait);
    }

    // Needs a state from make or make_unlocked first. It always goes to the newest one.
    LoopControl send(const LauncherEvent& event) { return state_->handle_event(event); }

    // The first get_state, then the end of that run.
    void reach(const RunFinished& finished) {
        ASSERT_EQ(send(command("get_state")), LoopControl::wait);
        ASSERT_EQ(send(finished), LoopControl::wait);
    }

    // The order of these members matters: state_ comes after the folder, the inbox and the
    // recorders it points to, so it is destroyed first and joins a client's watcher while they
    // still exist.
    TempFolder folder{"ostmere-shell-state"};
    EventInbox inbox;
    RecordingWindow window;
    RecordingView view;
    RecordingWorkers workers;
    std::optional<LauncherState> state_;
    // Starts at the clock's epoch and stands still unless a test moves it, which makes the rates
    // repeatable.
    std::chrono::steady_clock::time_point now{};
};

TEST_F(LauncherStateTest, FirstGetStatePushesTheInitialStateExactly) {
    make(true);
    EXPECT_EQ(send(command("get_state")), LoopControl::wait);
    ASSERT_EQ(view.scripts.size(), 1u);
    // Written out by hand instead of through set_state_script, so that a changed field name or
    // order shows here.
    EXPECT_EQ(view.scripts[0],
              "window.__setState({\"phase\":\"checking\",\"detail\":\"Preparando cliente\",\"platform\":\"macOS\","
              "\"version\":\"\",\"done\":0,\"total\":0,\"bytes_text\":\"\",\"rate\":0,\"rate_text\":\"\","
              "\"eta_text\":\"\",\"space_text\":\"\",\"max_rate\":524288,\"max_rate_text\":\"0,5\","
              "\"max_rate_locked\":true,\"max_rate_error\":\"\"})");
}

// A page may ask for the state again; that pushes it again but must not start a second run beside
// the first.
TEST_F(LauncherStateTest, GetStateTwicePushesTwiceAndStartsOneRun) {
    LauncherState& state = make(true);
    EXPECT_EQ(send(command("get_state")), LoopControl::wait);
    EXPECT_EQ(send(command("get_state")), LoopControl::wait);
    EXPECT_EQ(view.scripts.size(), 2u);
    ASSERT_EQ(workers.jobs.size(), 1u);
    EXPECT_FALSE(workers.jobs[0].repair);
    EXPECT_EQ(workers.jobs[0].update_url, "http://127.0.0.1:1");
    EXPECT_EQ(workers.jobs[0].trusted_keys, "RWQ-keys");
    EXPECT_EQ(*workers.jobs[0].client_folder, folder.path());
    // The job holds the state's own flag and not a copy, so a cancel set later reaches the running
    // worker.
    EXPECT_EQ(workers.jobs[0].cancel_requested.get(), &state.cancel_requested());
    EXPECT_EQ(workers.jobs[0].downloads, (DownloadSettings{.max_rate = "512K", .mirrors = std::nullopt}));
    EXPECT_TRUE(state.initial_check_started());
    EXPECT_EQ(state.page().phase, Phase::checking);
}

// No run has started, so there is nothing to cancel or wait for: the loop ends without hiding the
// window. Checked for the page's command and for the window's own close request.
TEST_F(LauncherStateTest, CloseBeforeTheFirstGetStateEndsAtOnce) {
    make(true);
    EXPECT_EQ(send(command("close")), LoopControl::exit);
    make(true);
    EXPECT_EQ(state_->handle_close_request(), LoopControl::exit);
    EXPECT_TRUE(window.calls.empty());
    EXPECT_TRUE(view.scripts.empty());
}

// A failed run leaves the phase at error, where no work is under way, so the cancel flag stays
// unset.
TEST_F(LauncherStateTest, CloseInAQuietPhaseEndsAtOnce) {
    make(true);
    reach(RunFinished{.failed = true, .text = "sin red"});
    EXPECT_EQ(state_->handle_close_request(), LoopControl::exit);
    EXPECT_FALSE(state_->cancel_requested());
}

TEST_F(LauncherStateTest, CloseWhileBusyHidesCancelsAndEndsWithTheNextEndOfWork) {
    // While a close is pending, any end of work ends the loop: a cancelled run, a run that
    // succeeded before it saw the flag, or a client's exit.
    const std::vector<LauncherEvent> ends = {
        RunFinished{.failed = true, .text = "Cancelado"},
        RunFinished{.failed = false, .text = "1.0"},
        ClientExited{},
    };
    for (const LauncherEvent& end : ends) {
        // The recorders outlive each state, so the previous round's calls have to go before this
        // one is counted.
        window.calls.clear();
        view.scripts.clear();
        LauncherState& state = make(true);
        ASSERT_EQ(send(command("get_state")), LoopControl::wait);
        ASSERT_EQ(send(Progress{.phase = Phase::downloading, .detail = "d", .done = 1, .total = 2}), LoopControl::wait);
        // From here on nothing may be pushed: the window is hidden, and the page keeps the phase
        // it had when the close came.
        std::size_t pushes = view.scripts.size();

        EXPECT_EQ(send(command("close")), LoopControl::wait);
        EXPECT_EQ(window.calls, std::vector<std::string>{"hide"});
        EXPECT_TRUE(state.cancel_requested());
        EXPECT_TRUE(state.close_pending());
        EXPECT_EQ(state.page().phase, Phase::downloading);
        EXPECT_EQ(view.scripts.size(), pushes);

        // A second close request changes nothing more.
        EXPECT_EQ(state.handle_close_request(), LoopControl::wait);
        EXPECT_EQ(send(end), LoopControl::exit);
        EXPECT_EQ(view.scripts.size(), pushes);
    }
}

TEST_F(LauncherStateTest, ProgressIsPushedUnchangedAndLeavesTheRestAlone) {
    LauncherState& state = make(true);
    reach(RunFinished{.failed = false, .text = "7.1"});  // no client: "missing", version untouched
    ASSERT_EQ(state.page().phase, Phase::missing);
    ASSERT_EQ(send(command("check_update")), LoopControl::wait);
    ASSERT_EQ(send(Progress{.phase = Phase::downloading, .detail = "Tessil.app", .done = 5, .total = 10}),
              LoopControl::wait);
    // The version is still empty although the first run ended with "7.1", because that run left no
    // client in the folder.
    PageState downloading = shown(Phase::downloading, "Tessil.app", "", 5, 10);
    // One message gives the byte text but no speed yet, as a rate needs two points in time; rate
    // and time left therefore stay empty.
    downloading.bytes_text = "5 B de 10 B";
    EXPECT_EQ(view.scripts.back(), set_state_script(downloading));
    EXPECT_TRUE(state.initial_check_started());
    EXPECT_FALSE(state.launch_pending());
    EXPECT_FALSE(state.close_pending());
}

// A busy phase swallows both commands without a push, which keeps two runs from working on the
// same folder.
TEST_F(LauncherStateTest, CheckUpdateAndRepairWhileBusyDoNothing) {
    make(true);
    ASSERT_EQ(send(command("get_state")), LoopControl::wait);
    ASSERT_EQ(send(Progress{.phase = Phase::downloading, .detail = "x", .done = 1, .total = 9}), LoopControl::wait);
    std::size_t pushes = view.scripts.size();
    EXPECT_EQ(send(command("check_update")), LoopControl::wait);
    EXPECT_EQ(send(command("repair")), LoopControl::wait);
    EXPECT_EQ(view.scripts.size(), pushes);
    EXPECT_EQ(workers.jobs.size(), 1u);
    EXPECT_EQ(state_->page().phase, Phase::downloading);
}

TEST_F(LauncherStateTest, RepairFromErrorOrMissingStartsARepairRun) {
    struct Case {
        RunFinished end;
        Phase phase;
    };
    // The folder has no client, so even a successful run ends in missing and not in ready.
    const std::vector<Case> cases = {
        {{.failed = true, .text = "HTTP 500"}, Phase::error},
        {{.failed = false, .text = "2.0"}, Phase::missing},
    };
    for (const Case& c : cases) {
        workers.jobs.clear();
        LauncherState& state = make(true);
        reach(c.end);
        ASSERT_EQ(state.page().phase, c.phase);
        EXPECT_EQ(send(command("repair")), LoopControl::wait);
        // Neither kind of end set a version, so the repair starts with an empty one.
        EXPECT_EQ(view.scripts.back(), pushed(Phase::checking, "Verificando y reparando todos los archivos", ""));
        ASSERT_EQ(workers.jobs.size(), 2u);
        EXPECT_TRUE(workers.jobs[1].repair);
    }
}

// The same start as a repair except for the text and the job's repair flag, which stays false.
TEST_F(LauncherStateTest, CheckUpdateFromErrorStartsACheckRun) {
    make(true);
    reach(RunFinished{.failed = true, .text = "HTTP 500"});
    EXPECT_EQ(view.scripts.back(), pushed(Phase::error, "HTTP 500", ""));
    EXPECT_EQ(send(command("check_update")), LoopControl::wait);
    EXPECT_EQ(view.scripts.back(), pushed(Phase::checking, "Buscando actualizaciones", ""));
    ASSERT_EQ(workers.jobs.size(), 2u);
    EXPECT_FALSE(workers.jobs[1].repair);
}

TEST_F(LauncherStateTest, LaunchOutsideReadyDoesNothing) {
    // With the client installed, the phase is the only thing that stands in the way of a launch.
    // Local mode is used because a launch accepted there would start the client at once and leave
    // its report.
    test::install_client(folder.path(), "shell_client_ok");
    const std::vector<Phase> phases = {Phase::checking, Phase::downloading, Phase::installing, Phase::error,
                                       Phase::missing};
    for (const Phase phase : phases) {
        make(false);
        ASSERT_EQ(send(command("get_state")), LoopControl::wait);
        // These two phases are reached through the end of a run. The client is removed first,
        // since a successful run that finds it would give ready, and is put back so that the
        // launch would have something to start.
        if (phase == Phase::error || phase == Phase::missing) {
            std::filesystem::remove_all(folder / "Tessil.app");
            ASSERT_EQ(send(RunFinished{.failed = phase == Phase::error, .text = "x"}), LoopControl::wait);
            test::install_client(folder.path(), "shell_client_ok");
        } else {
            // The busy phases are simply taken from a progress message.
            ASSERT_EQ(send(Progress{.phase = phase, .detail = "", .done = 0, .total = 0}), LoopControl::wait);
        }
        ASSERT_EQ(state_->page().phase, phase);
        std::size_t pushes = view.scripts.size();
        EXPECT_EQ(send(command("launch")), LoopControl::wait) << phase_text(phase);
        EXPECT_EQ(view.scripts.size(), pushes) << phase_text(phase);
        EXPECT_EQ(workers.jobs.size(), 1u) << phase_text(phase);
        workers.jobs.clear();
    }
    // No exit event and no report: the client was not started in any of the phases.
    EXPECT_TRUE(inbox.drain().empty());
    EXPECT_FALSE(std::filesystem::exists(folder / "client-report.txt"));
}

TEST_F(LauncherStateTest, LocalModeShowsLocalAndStartsTheClientAtOnce) {
    test::install_client(folder.path(), "shell_client_exit3");
    LauncherState& state = make(false);
    ASSERT_EQ(send(command("get_state")), LoopControl::wait);
    ASSERT_EQ(workers.jobs.size(), 1u);
    // The missing address is what tells the worker to run in local mode.
    EXPECT_FALSE(workers.jobs[0].update_url.has_value());

    // The real worker body in local mode.
    run_update_worker(workers.jobs[0], nullptr);
    // The worker posts its end to the inbox, not to the state, so the test carries the event over
    // as the main loop would.
    std::optional<LauncherEvent> finished = inbox.next();
    ASSERT_TRUE(finished.has_value());
    EXPECT_EQ(*finished, LauncherEvent(RunFinished{.failed = false, .text = "Local"}));
    ASSERT_EQ(send(*finished), LoopControl::wait);
    EXPECT_EQ(view.scripts.back(), pushed(Phase::ready, "Cliente actualizado", "Local"));

    // Without a server there is nothing to check first: the client starts within this call, and
    // the job count stays at one.
    EXPECT_EQ(send(command("launch")), LoopControl::wait);
    EXPECT_EQ(view.scripts.back(), pushed(Phase::running, "Tessil está abierto", "Local"));
    EXPECT_EQ(window.calls, std::vector<std::string>{"minimize"});
    EXPECT_EQ(workers.jobs.size(), 1u);
    EXPECT_FALSE(state.launch_pending());
    // Running is not ready: a second launch does nothing.
    std::size_t pushes = view.scripts.size();
    EXPECT_EQ(send(command("launch")), LoopControl::wait);
    EXPECT_EQ(view.scripts.size(), pushes);

    // Waits for the real program, which exits with 3. Even an unclean end leads back to ready,
    // with the exit text as detail, and brings the window back.
    std::optional<LauncherEvent> exited = inbox.next();
    ASSERT_TRUE(exited.has_value());
    ASSERT_EQ(send(*exited), LoopControl::wait);
    EXPECT_EQ(view.scripts.back(), pushed(Phase::ready, "Tessil terminó con exit status: 3", "Local"));
    EXPECT_EQ(window.calls, (std::vector<std::string>{"minimize", "restore"}));
}

// The folder is empty here, so the local run has to fail with a text the page can show, where an
// installed client would give "Local".
TEST_F(LauncherStateTest, LocalModeWithoutAClientFails) {
    make(false);
    ASSERT_EQ(send(command("get_state")), LoopControl::wait);
    run_update_worker(workers.jobs.at(0), nullptr);
    std::optional<LauncherEvent> finished = inbox.next();
    ASSERT_TRUE(finished.has_value());
    EXPECT_EQ(*finished, LauncherEvent(RunFinished{
                             .failed = true, .text = "No se encontró el cliente Tessil en la carpeta de instalación"}));
}

TEST_F(LauncherStateTest, LaunchWithAServerChecksFirstAndStartsTheClientAfterAGoodRun) {
    test::install_client(folder.path(), "shell_client_ok");
    LauncherState& state = make(true);
    reach(RunFinished{.failed = false, .text = "3.2"});
    ASSERT_EQ(view.scripts.back(), pushed(Phase::ready, "Cliente actualizado", "3.2"));

    // With a server a launch takes two steps: this one only starts a check and sets
    // launch_pending, and the run's good end starts the client.
    EXPECT_EQ(send(command("launch")), LoopControl::wait);
    EXPECT_TRUE(state.launch_pending());
    EXPECT_EQ(view.scripts.back(), pushed(Phase::checking, "Comprobando la última versión antes de abrir Tessil", "3.2"));
    ASSERT_EQ(workers.jobs.size(), 2u);
    EXPECT_FALSE(workers.jobs[1].repair);
    EXPECT_TRUE(window.calls.empty());
    // No report yet, as the client must not run before the check has ended.
    EXPECT_FALSE(std::filesystem::exists(folder / "client-report.txt"));

    std::size_t pushes = view.scripts.size();
    // The end carries a newer version, and the same push that shows running already shows 3.3.
    EXPECT_EQ(send(RunFinished{.failed = false, .text = "3.3"}), LoopControl::wait);
    EXPECT_EQ(view.scripts.size(), pushes + 1);  // one push for the run's end and the start
    EXPECT_EQ(view.scripts.back(), pushed(Phase::running, "Tessil está abierto", "3.3"));
    EXPECT_FALSE(state.launch_pending());
    EXPECT_EQ(window.calls, std::vector<std::string>{"minimize"});

    std::optional<LauncherEvent> exited = inbox.next();
    ASSERT_TRUE(exited.has_value());
    EXPECT_EQ(*exited, LauncherEvent(ClientExited{}));
    ASSERT_EQ(send(*exited), LoopControl::wait);
    // A client that ends with status 0 brings no text, so the page gets a fixed sentence in place
    // of the exit status.
    EXPECT_EQ(view.scripts.back(), pushed(Phase::ready, "Cliente listo para abrir", "3.3"));
    EXPECT_EQ(window.calls, (std::vector<std::string>{"minimize", "restore"}));
    EXPECT_TRUE(std::filesystem::exists(folder / "client-report.txt"));
}

TEST_F(LauncherStateTest, GoingAwayJoinsTheWatcherOfTheStartedClient) {
    test::install_client(folder.path(), "shell_client_ok");
    make(false);
    reach(RunFinished{.failed = false, .text = "Local"});
    ASSERT_EQ(send(command("launch")), LoopControl::wait);
    ASSERT_EQ(state_->page().phase, Phase::running);
    // Resetting joins the watcher thread, and that returns only after the client has ended.
    state_.reset();
    // Without waiting: the watcher saw the client end and posted before the
    // state was gone.
    EXPECT_EQ(inbox.drain(), std::vector<LauncherEvent>{ClientExited{}});
    EXPECT_TRUE(std::filesystem::exists(folder / "client-report.txt"));
}

// The check fails after a launch was asked for. The pending launch has to be dropped with it, or a
// later good check would open the client unasked.
TEST_F(LauncherStateTest, AFailedCheckBeforeLaunchShowsTheErrorAndStartsNothing) {
    test::install_client(folder.path(), "shell_client_ok");
    LauncherState& state = make(true);
    reach(RunFinished{.failed = false, .text = "3.2"});
    ASSERT_EQ(send(command("launch")), LoopControl::wait);
    EXPECT_EQ(send(RunFinished{.failed = true, .text = "HTTP 404"}), LoopControl::wait);
    // The version found by the earlier good run stays on the page; only the phase and the detail
    // change.
    EXPECT_EQ(view.scripts.back(), pushed(Phase::error, "HTTP 404", "3.2"));
    EXPECT_FALSE(state.launch_pending());
    EXPECT_TRUE(window.calls.empty());
    EXPECT_TRUE(inbox.drain().empty());
    EXPECT_FALSE(std::filesystem::exists(folder / "client-report.txt"));
}

TEST_F(LauncherStateTest, AFailedClientStartShowsItsError) {
    // The bundle is complete but its executable cannot be run.
    test::install_client(folder.path(), "shell_client_ok");
    // Mode 0644 has no execute bit, so exec fails with errno 13 while the files are all present.
    std::filesystem::permissions(folder / "Tessil.app/Contents/MacOS/Tessil", std::filesystem::perms(0644));
    make(false);
    reach(RunFinished{.failed = false, .text = "Local"});
    // Capturing starts after the run has ended, so the text holds just what the launch itself
    // logs.
    testing::internal::CaptureStderr();
    EXPECT_EQ(send(command("launch")), LoopControl::wait);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(view.scripts.back(), pushed(Phase::error, "No se pudo abrir Tessil: Permission denied (os error 13)", "Local"));
    EXPECT_TRUE(window.calls.empty());
    // The page shows the sentence; the log keeps the system's code.
    EXPECT_EQ(log, "cause: errno 13: Permission denied\nNo se pudo abrir Tessil: Permission denied (os error 13)\n");
}

TEST_F(LauncherStateTest, WindowCommandsReachTheWindowAndPushNothing) {
    // No get_state comes first: the window commands work before any run has started.
    make(true);
    EXPECT_EQ(send(command("minimize")), LoopControl::wait);
    EXPECT_EQ(send(command("drag")), LoopControl::wait);
    EXPECT_EQ(window.calls, (std::vector<std::string>{"minimize", "drag"}));
    EXPECT_TRUE(view.scripts.empty());
}

// Login does not count as the page's first get_state: it starts no run and leaves the initial
// check still to come.
TEST_F(LauncherStateTest, LoginOnlyShowsTheDisabledNotice) {
    LauncherState& state = make(true);
    EXPECT_EQ(send(command("login")), LoopControl::wait);
    EXPECT_EQ(view.scripts, std::vector<std::string>{"window.__showDisabled()"});
    EXPECT_FALSE(state.initial_check_started());
    EXPECT_TRUE(workers.jobs.empty());
    EXPECT_TRUE(window.calls.empty());
}

TEST_F(LauncherStateTest, PageMessagesAreDecodedStrictly) {
    struct Case {
        std::string text;
        bool minimises;
    };
    const std::vector<Case> cases = {
        {R"({"cmd":"minimize"})", true},
        {" \n{\"cmd\":\"minimize\"}\t ", true},
        {R"({"extra":[{"a":[1,{"b":null}]},[]],"cmd":"minimize","more":{"x":true}})", true},
        {R"(["minimize"])", true},
        {R"({"cmd":"mini\u006dize"})", true},
        {R"({"cmd":"minimize"}x)", false},
        {R"(["minimize"] ])", false},
        {R"({"cmd":"Minimize"})", false},
        {R"({"cmd":"minimize","cmd":"minimize"})", false},
        {R"({"cmd":1})", false},
        {R"({"command":"minimize"})", false},
        {R"(["minimize","close"])", false},
        {R"([])", false},
        {R"("minimize")", false},
        {"minimize", false},
        {"", false},
        {R"({"cmd":"minimize")", false},
        {R"({"extra":[1,],"cmd":"minimize"})", false},
    };
    for (const Case& c : cases) {
        window.calls.clear();
        make(true);
        // A refused message is dropped without ending the loop or showing anything on the page.
        EXPECT_EQ(send(PageMessage{c.text}), LoopControl::wait) << c.text;
        EXPECT_EQ(window.calls.size(), c.minimises ? 1u : 0u) << c.text;
        EXPECT_TRUE(view.scripts.empty()) << c.text;
    }
}

TEST_F(LauncherStateTest, PauseStopsTheRunAndItsCancelledEndShowsPausedWithTheBytesKept) {
    LauncherState& state = make_unlocked();
    downloading(300, 1000);

    // Pausing goes through the run's cancel flag; pause_pending is what later tells this cancel
    // from a closing window.
    EXPECT_EQ(send(command("pause")), LoopControl::wait);
    EXPECT_TRUE(state.cancel_requested());
    EXPECT_TRUE(state.pause_pending());
    EXPECT_EQ(state.page().detail, "Pausando la descarga");
    // Progress still arriving before the run has stopped keeps saying so.
    ASSERT_EQ(send(Progress{.phase = Phase::downloading, .detail = "b.pak", .done = 320, .total = 1000}),
              LoopControl::wait);
    EXPECT_EQ(state.page().detail, "Pausando la descarga");

    // The cancelled end would be an error on its own. With the pause pending it becomes paused.
    EXPECT_EQ(send(RunFinished{.failed = true, .text = "Actualización cancelada"}), LoopControl::wait);
    EXPECT_EQ(state.page().phase, Phase::paused);
    EXPECT_EQ(state.page().detail, "Lo descargado se conserva: Reanudar sigue desde aquí");
    // 320 and not 300: the late progress message kept its text off the page, but its byte count
    // was taken.
    EXPECT_EQ(state.page().done, 320u);
    EXPECT_EQ(state.page().total, 1000u);
    EXPECT_EQ(state.page().bytes_text, "320 B de 1000 B");
    // The flag has to be cleared before the next run, which shares it and would otherwise stop as
    // soon as it looked.
    EXPECT_FALSE(state.cancel_requested());
    EXPECT_FALSE(state.pause_pending());
    EXPECT_EQ(view.scripts.back(), set_state_script(state.page()));

    // Resume is a new run of the same kind, with the same live cap.
    EXPECT_EQ(send(command("resume")), LoopControl::wait);
    EXPECT_EQ(state.page().phase, Phase::checking);
    EXPECT_EQ(state.page().detail, "Reanudando la descarga");
    // The resumed run begins with a check, so the figures of the paused download are gone until
    // new progress comes.
    EXPECT_EQ(state.page().bytes_text, "");
    ASSERT_EQ(workers.jobs.size(), 2u);
    EXPECT_FALSE(workers.jobs[1].repair);
    EXPECT_EQ(workers.jobs[1].rate_limit, workers.jobs[0].rate_limit);
    EXPECT_FALSE(workers.jobs[1].cancel_requested->load());
}

// While checking there is no download to pause and none to resume, so both leave the flag, the
// page and the jobs alone.
TEST_F(LauncherStateTest, PauseAndResumeDoNothingOutsideTheirPhases) {
    LauncherState& state = make_unlocked();
    ASSERT_EQ(send(command("get_state")), LoopControl::wait);  // checking
    const std::size_t pushes = view.scripts.size();
    EXPECT_EQ(send(command("pause")), LoopControl::wait);
    EXPECT_EQ(send(command("resume")), LoopControl::wait);
    EXPECT_FALSE(state.cancel_requested());
    EXPECT_EQ(view.scripts.size(), pushes);
    EXPECT_EQ(workers.jobs.size(), 1u);
}

TEST_F(LauncherStateTest, ARunThatFailsForAnotherReasonDespiteAPauseShowsItsOwnEnd) {
    LauncherState& state = make_unlocked();
    downloading(999, 1000);
    ASSERT_EQ(send(command("pause")), LoopControl::wait);
    // Not the cancelled text: the network failed before the pause took effect, and showing paused
    // would hide that from the player.
    ASSERT_EQ(send(RunFinished{.failed = true, .text = "sin red"}), LoopControl::wait);
    EXPECT_EQ(state.page().phase, Phase::error);
    EXPECT_EQ(state.page().detail, "sin red");
    // The flag is cleared on this path too, so that a later check does not begin cancelled.
    EXPECT_FALSE(state.cancel_requested());
}

// The paused run has already ended, so a close has nothing to wait for and ends the loop directly.
TEST_F(LauncherStateTest, ClosingWhilePausedEndsAtOnce) {
    LauncherState& state = make_unlocked();
    downloading(300, 1000);
    ASSERT_EQ(send(command("pause")), LoopControl::wait);
    ASSERT_EQ(send(RunFinished{.failed = true, .text = "Actualización cancelada"}), LoopControl::wait);
    EXPECT_EQ(state.handle_close_request(), LoopControl::exit);
}

TEST_F(LauncherStateTest, DownloadFiguresAreSmoothedAndLeaveWithTheDownload) {
    LauncherState& state = make_unlocked();
    ASSERT_EQ(send(command("get_state")), LoopControl::wait);
    constexpr std::uint64_t mb = 1024 * 1024;
    constexpr std::uint64_t total = 600 * mb;
    // Steps 0 to 20 send 21 messages spanning 20 * 150 ms = 3 s. Each adds 12 * 1048576 * 150 /
    // 1000 = 1887436 bytes after integer division, which is why the rate lies a hair under 12
    // MB/s.
    std::uint64_t done = 0;
    // 12 MB a second for three seconds, in 150 ms messages.
    for (int step = 0; step <= 20; ++step) {
        ASSERT_EQ(send(Progress{.phase = Phase::downloading, .detail = "a.pak", .done = done, .total = total}),
                  LoopControl::wait);
        now += std::chrono::milliseconds(150);
        done += 12 * mb * 150 / 1000;
    }
    // The loop adds once more after its last message; taking that off leaves the amount last
    // reported, about 36 MB.
    done -= 12 * mb * 150 / 1000;
    EXPECT_EQ(state.page().bytes_text, spanish_bytes(done) + " de 600,0 MB");
    EXPECT_NEAR(static_cast<double>(state.page().rate), 12.0 * mb, 0.01 * mb);
    EXPECT_EQ(state.page().rate_text, "12,0 MB/s");
    EXPECT_EQ(state.page().eta_text, "quedan 48 s");  // 564 MB at a hair under 12 MB/s: just over 47 s, rounded up

    // The speed and the time left belong to the download alone; a page that is installing must not
    // go on showing them.
    ASSERT_EQ(send(Progress{.phase = Phase::installing, .detail = "x", .done = total, .total = total}),
              LoopControl::wait);
    EXPECT_EQ(state.page().bytes_text, "");
    EXPECT_EQ(state.page().rate, 0u);
    EXPECT_EQ(state.page().rate_text, "");
    EXPECT_EQ(state.page().eta_text, "");
}

TEST_F(LauncherStateTest, BytesFoundOnDiskCountAsDoneButNotAsSpeed) {
    LauncherState& state = make_unlocked();
    ASSERT_EQ(send(command("get_state")), LoopControl::wait);
    // Were these bytes counted as received, 50 MB within one 150 ms step would read as more than
    // 300 MB/s and spoil the average.
    constexpr std::uint64_t kept = 50'000'000;  // a resumed partial, credited at once
    constexpr std::uint64_t total = 100'000'000;
    std::uint64_t received = 0;
    for (int step = 0; step <= 20; ++step) {
        // The partial is credited with the first received block.
        const std::uint64_t found = step == 0 ? 0 : kept;
        ASSERT_EQ(send(Progress{.phase = Phase::downloading,
                                .detail = "a.pak",
                                .done = found + received,
                                .total = total,
                                .found = found}),
                  LoopControl::wait);
        now += std::chrono::milliseconds(150);
        received += 150'000;  // a steady 1 MB/s
    }
    // As above, the last addition was never sent: 20 steps of 150000 leave 3000000 received.
    received -= 150'000;
    EXPECT_NEAR(static_cast<double>(state.page().rate), 1'000'000, 20'000);
    // What is left is the total less everything done, found or received.
    EXPECT_EQ(state.page().eta_text, spanish_time_left(static_cast<double>(total - kept - received) /
                                                       static_cast<double>(state.page().rate)));
}

TEST_F(LauncherStateTest, ShowsTheRunsPlanAndKeepsWhatTheDiskLacksBesideTheRefusal) {
    constexpr std::uint64_t gb = 1024ull * 1024 * 1024;
    LauncherState& state = make_unlocked();
    ASSERT_EQ(send(command("get_state")), LoopControl::wait);
    ASSERT_EQ(send(Progress{.phase = Phase::checking, .detail = "Verificando archivos · 2 / 2", .done = 2, .total = 2}),
              LoopControl::wait);
    // A message that carries a space plan has an empty detail and no counts, which must not wipe
    // those already on the page.
    ASSERT_EQ(send(Progress{.phase = Phase::checking,
                            .detail = "",
                            .space = SpacePlan{.download = gb, .write = 2 * gb, .needed = 2 * gb + 16, .available = 9 * gb}}),
              LoopControl::wait);
    EXPECT_EQ(state.page().space_text, "Descargará 1,0 GB · ocupará 2,0 GB en disco");
    // The plan is told beside the check's last line, which stays.
    EXPECT_EQ(state.page().detail, "Verificando archivos · 2 / 2");
    EXPECT_EQ(state.page().done, 2u);
    EXPECT_EQ(view.scripts.back(), set_state_script(state.page()));
    ASSERT_EQ(send(RunFinished{.failed = false, .text = "1.0"}), LoopControl::wait);
    // A run that ends well takes its plan off the page.
    EXPECT_EQ(state.page().space_text, "");

    ASSERT_EQ(send(command("check_update")), LoopControl::wait);
    // Now 2 GB are needed and 1 GB is free, so the text names the shortage in place of the plan.
    ASSERT_EQ(send(Progress{.phase = Phase::checking,
                            .detail = "",
                            .space = SpacePlan{.download = gb, .write = 2 * gb, .needed = 2 * gb, .available = gb}}),
              LoopControl::wait);
    EXPECT_EQ(state.page().space_text, "Se necesitan 2,0 GB; hay 1,0 GB libres");
    ASSERT_EQ(send(RunFinished{.failed = true, .text = "No hay espacio suficiente para descargar la actualización"}),
              LoopControl::wait);
    EXPECT_EQ(state.page().phase, Phase::error);
    // The failed end keeps this text, so the refusal stands beside the figures that explain it.
    EXPECT_EQ(state.page().space_text, "Se necesitan 2,0 GB; hay 1,0 GB libres");
}

TEST_F(LauncherStateTest, ThePanelsCapReachesTheLiveCapAndTheSettingsFile) {
    LauncherState& state = make_unlocked();
    EXPECT_FALSE(state.page().max_rate_locked);
    EXPECT_EQ(state.rate_limit().bytes_per_second(), 0u);

    // "2,5" means 2,5 MB/s: 2,5 * 1048576 = 2621440 bytes per second, the same as 5 * 512 * 1024.
    // One command changes the live cap, the page and the file.
    ASSERT_EQ(send(command_with("set_rate_limit", "2,5")), LoopControl::wait);
    EXPECT_EQ(state.rate_limit().bytes_per_second(), 5u * 512 * 1024);
    EXPECT_EQ(state.page().max_rate, 5u * 512 * 1024);
    EXPECT_EQ(state.page().max_rate_text, "2,5");
    EXPECT_EQ(state.page().max_rate_error, "");
    EXPECT_EQ(view.scripts.back(), set_state_script(state.page()));
    EXPECT_EQ(test::read_file(settings_file()), "{\"max_rate\":2621440}\n");

    // The next start takes the kept cap.
    LauncherState& next = make_unlocked(2621440);
    // The new state has taken the old one's place, so the commands below reach this one. It got
    // the cap from its settings and not by reading the file.
    EXPECT_EQ(next.rate_limit().bytes_per_second(), 2621440u);
    EXPECT_EQ(next.page().max_rate_text, "2,5");

    // No cap: the empty value.
    ASSERT_EQ(send(command_with("set_rate_limit", "")), LoopControl::wait);
    // Zero stands for no cap, in the live cap as in the file, where it is written out instead of
    // the file being removed.
    EXPECT_EQ(next.rate_limit().bytes_per_second(), 0u);
    EXPECT_EQ(test::read_file(settings_file()), "{\"max_rate\":0}\n");
}

TEST_F(LauncherStateTest, ABadCapIsRefusedWithItsTextAndChangesNothing) {
    LauncherState& state = make_unlocked(1024 * 1024);
    // A word, a negative number, three decimals and a comma with nothing after it. The cap of 1
    // MB/s set at the start survives each of them, while the refusal's text is pushed to the page.
    for (const std::string bad : {"rápido", "-1", "1,234", "12,"}) {
        ASSERT_EQ(send(command_with("set_rate_limit", bad)), LoopControl::wait);
        EXPECT_EQ(state.page().max_rate_error, "Límite de velocidad inválido") << bad;
        EXPECT_EQ(state.rate_limit().bytes_per_second(), 1024u * 1024) << bad;
        EXPECT_EQ(state.page().max_rate, 1024u * 1024) << bad;
        EXPECT_EQ(view.scripts.back(), set_state_script(state.page()));
    }
    // A refused value is not saved either.
    EXPECT_FALSE(std::filesystem::exists(settings_file()));
    // A good value clears the refusal.
    ASSERT_EQ(send(command_with("set_rate_limit", "3")), LoopControl::wait);
    EXPECT_EQ(state.page().max_rate_error, "");
}

TEST_F(LauncherStateTest, TheEnvironmentsCapWinsOverTheSavedOneAndLocksThePanel) {
    // "1M" from the environment beats the saved 5 MB/s: the live cap is 1048576 bytes per second,
    // shown as "1".
    LauncherState& state = make_unlocked(5 * 1024 * 1024, "1M");
    EXPECT_TRUE(state.page().max_rate_locked);
    EXPECT_EQ(state.rate_limit().bytes_per_second(), 1024u * 1024);
    EXPECT_EQ(state.page().max_rate_text, "1");
    // The locked panel has to hold against the command itself and not just on the page: the cap
    // stays and no file is written.
    ASSERT_EQ(send(command_with("set_rate_limit", "9")), LoopControl::wait);
    EXPECT_EQ(state.rate_limit().bytes_per_second(), 1024u * 1024);
    EXPECT_FALSE(std::filesystem::exists(settings_file()));

    // An empty variable is as good as unset.
    LauncherState& unset = make_unlocked(5 * 1024 * 1024, "");
    EXPECT_FALSE(unset.page().max_rate_locked);
    EXPECT_EQ(unset.rate_limit().bytes_per_second(), 5u * 1024 * 1024);
}

TEST(PageMessage, CarriesAStringValueInItsObjectFormOnly) {
    // The order of the members does not matter, and an empty value is accepted because it is how
    // the panel asks for no cap.
    EXPECT_EQ(decode_msg(R"({"cmd":"set_rate_limit","value":"12,5"})"),
              (Msg{.cmd = "set_rate_limit", .value = "12,5"}));
    EXPECT_EQ(decode_msg(R"({"value":"","cmd":"set_rate_limit"})"), (Msg{.cmd = "set_rate_limit", .value = ""}));
    EXPECT_EQ(decode_msg(R"({"cmd":"pause"})"), (Msg{.cmd = "pause"}));
    EXPECT_EQ(decode_msg(R"(["pause"])"), (Msg{.cmd = "pause"}));
    // A value that is not a string, or is given twice, refuses the whole message, so a malformed
    // cap cannot arrive as a command without one.
    EXPECT_EQ(decode_msg(R"({"cmd":"set_rate_limit","value":12})"), std::nullopt);
    EXPECT_EQ(decode_msg(R"({"cmd":"set_rate_limit","value":null})"), std::nullopt);
    EXPECT_EQ(decode_msg(R"({"cmd":"set_rate_limit","value":"1","value":"2"})"), std::nullopt);
}

TEST(PageCommandText, NamesEveryCommandAndReadsOnlyItsExactText) {
    const std::vector<std::pair<std::string, PageCommand>> known = {
        {"get_state", PageCommand::get_state}, {"check_update", PageCommand::check_update},
        {"repair", PageCommand::repair},       {"launch", PageCommand::launch},
        {"login", PageCommand::login},         {"minimize", PageCommand::minimize},
        {"close", PageCommand::close},         {"drag", PageCommand::drag},
        {"pause", PageCommand::pause},         {"resume", PageCommand::resume},
        {"set_rate_limit", PageCommand::set_rate_limit},
    };
    // Checked in both directions, so the text sent by the page and the command's own name cannot
    // drift apart.
    for (const auto& [text, command] : known) {
        EXPECT_EQ(page_command(text), command) << text;
        EXPECT_EQ(page_command_text(command), text);
    }
    // The last entry is five characters long, ending in a NUL; a comparison that stopped at the
    // NUL would take it for "drag".
    const std::vector<std::string> unknown = {"", "Launch", "launch ", "get-state", std::string("drag\0", 5)};
    for (const std::string& text : unknown) {
        EXPECT_EQ(page_command(text), std::nullopt) << text;
    }
}

TEST(PageState, IsWrittenAsCompactJsonWithTheJsonEscapes) {
    // Covers the escapes JSON demands, for the quote, the backslash and control characters below
    // 0x20; the slash, the é and 0x7f pass through as they are. The byte count is the largest
    // 64-bit value, 2^64 - 1, which has to come out in full digits. Fields not set here show their
    // defaults.
    PageState state{.phase = Phase::error,
                    .detail = "a\"b\\c\n\t\x01/é\x7f",
                    .platform = "macOS",
                    .version = "",
                    .done = 18446744073709551615u,
                    .total = 0};
    EXPECT_EQ(page_state_json(state),
              "{\"phase\":\"error\",\"detail\":\"a\\\"b\\\\c\\n\\t\\u0001/é\x7f\",\"platform\":\"macOS\","
              "\"version\":\"\",\"done\":18446744073709551615,\"total\":0,\"bytes_text\":\"\",\"rate\":0,"
              "\"rate_text\":\"\",\"eta_text\":\"\",\"space_text\":\"\",\"max_rate\":0,\"max_rate_text\":\"\","
              "\"max_rate_locked\":false,\"max_rate_error\":\"\"}");
}

}  // namespace
}  // namespace ostmere
