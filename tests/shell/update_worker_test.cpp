/*
 * Exercises the update worker with fake run functions in place of a real update. A job carries an
 * event sender, a cancel flag and settings; the worker hands them to the run and turns its result
 * into a final RunFinished event. Some tests start the worker on a thread through
 * ThreadUpdateWorkerStarter, others call run_update_worker directly so that they need no waiting.
 * The fakes are plain functions, so they talk to the tests through namespace-level variables,
 * which a test has to set or reset before its worker starts.
 */
#include "shell/update_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/shell_fixture.h"
#include "support/temp_folder.h"

namespace ostmere {
namespace {

using test::EventInbox;

// What the fake run saw and the thread it ran on; the run function cannot capture.
std::optional<UpdateRunOptions> seen_options;
// Written by the worker thread and read by the test only after the run's last event has arrived,
// so the two don't overlap.
std::thread::id seen_thread;

// Sends two progress events and then ends as `repair` asks: failure with a non-ASCII message, or
// success with a version. That text is what the test expects back in RunFinished.
Result<std::string> run_reporting_progress(const UpdateRunOptions& options) {
    seen_options = options;
    seen_thread = std::this_thread::get_id();
    options.progress->send(Progress{.phase = Phase::checking, .detail = "a", .done = 100, .total = 250});
    options.progress->send(Progress{.phase = Phase::downloading, .detail = "b", .done = 5, .total = 10});
    if (options.repair) return fail("Reparación fallida");
    return std::string("4.2.0");
}

// Gives each setting a distinct value, so a field that is dropped or swapped on its way to the run
// shows up in the checks.
UpdateWorkerJob job_for(EventInbox& inbox, std::shared_ptr<const std::atomic<bool>> cancel, bool repair) {
    return UpdateWorkerJob{
        .sender = inbox.sender(),
        .update_url = "http://127.0.0.1:9/base/",
        .client_folder = std::make_shared<const std::filesystem::path>("/tmp/ostmere-none"),
        .cancel_requested = std::move(cancel),
        .repair = repair,
        .downloads = {.max_rate = "2M", .mirrors = "http://127.0.0.1:8/cdn/"},
        .trusted_keys = "RWQ-keys",
    };
}

TEST(UpdateWorker, ForwardsTheRunsProgressThenItsOutcomeOnItsOwnThread) {
    struct Case {
        bool repair;
        RunFinished outcome;
    };
    const std::vector<Case> cases = {
        {false, {.failed = false, .text = "4.2.0"}},
        {true, {.failed = true, .text = "Reparación fallida"}},
    };
    // `workers` is declared after `inbox` and so is destroyed first: its thread has been joined
    // before the inbox closes the channel.
    for (const Case& c : cases) {
        EventInbox inbox;
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        seen_options.reset();
        ThreadUpdateWorkerStarter workers(&run_reporting_progress);
        workers.start(job_for(inbox, cancel, c.repair));

        std::vector<LauncherEvent> events;
        // Two progress events plus one outcome. next() blocks until the worker posts, and gives up
        // after a minute.
        for (int i = 0; i < 3; ++i) {
            std::optional<LauncherEvent> event = inbox.next();
            ASSERT_TRUE(event.has_value());
            events.push_back(std::move(*event));
        }
        EXPECT_EQ(events[0], LauncherEvent(Progress{.phase = Phase::checking, .detail = "a", .done = 100, .total = 250}));
        EXPECT_EQ(events[1], LauncherEvent(Progress{.phase = Phase::downloading, .detail = "b", .done = 5, .total = 10}));
        EXPECT_EQ(events[2], LauncherEvent(c.outcome));

        ASSERT_TRUE(seen_options.has_value());
        EXPECT_NE(seen_thread, std::this_thread::get_id());
        EXPECT_EQ(seen_options->client_folder, "/tmp/ostmere-none");
        EXPECT_EQ(seen_options->update_url, "http://127.0.0.1:9/base/");
        EXPECT_EQ(seen_options->trusted_keys, "RWQ-keys");
        // Compares addresses, not values: the run must watch the caller's own flag, since a copy
        // would miss a cancel requested later.
        EXPECT_EQ(seen_options->cancel_requested, cancel.get());
        EXPECT_EQ(seen_options->repair, c.repair);
        EXPECT_EQ(seen_options->downloads, (DownloadSettings{.max_rate = "2M", .mirrors = "http://127.0.0.1:8/cdn/"}));
    }
}

// Fails with a cause attached to both the warning and the error, so the test can tell which part
// goes to the log and which to the event.
Result<std::string> run_failing_with_a_cause(const UpdateRunOptions& options) {
    options.warnings->warn(Error::with_cause("download cleanup deferred: Operation not permitted (os error 1): /x",
                                             "errno 1: Operation not permitted"));
    return fail(Error::with_cause("error sending request for url (http://127.0.0.1:9/base/)",
                                  "curl 7: Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server"));
}

TEST(UpdateWorker, LogsTheCauseAndTheWarningsButPostsOnlyTheMessage) {
    EventInbox inbox;
    testing::internal::CaptureStderr();
    // Runs on the test's own thread, so the captured stderr is complete and drain() finds the
    // outcome without waiting.
    run_update_worker(job_for(inbox, std::make_shared<std::atomic<bool>>(false), false), &run_failing_with_a_cause);
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(inbox.drain(), (std::vector<LauncherEvent>{RunFinished{
                                 .failed = true, .text = "error sending request for url (http://127.0.0.1:9/base/)"}}));
    // For both the warning and the error, the cause line comes before the message it explains.
    EXPECT_EQ(log,
              "cause: errno 1: Operation not permitted\n"
              "download cleanup deferred: Operation not permitted (os error 1): /x\n"
              "cause: curl 7: Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server\n"
              "error sending request for url (http://127.0.0.1:9/base/)\n");
}

// Lets the stand-in run below end.
std::shared_future<void> run_may_end;

// Keeps the worker busy until the test sets the promise, then succeeds.
Result<std::string> run_until_released(const UpdateRunOptions&) {
    run_may_end.wait();
    return std::string("5.0");
}

TEST(UpdateWorker, TheStarterJoinsItsWorkerWhenItGoesAway) {
    EventInbox inbox;
    std::promise<void> release;
    run_may_end = release.get_future().share();
    auto folder = std::make_shared<const std::filesystem::path>("/tmp/ostmere-none");
    // The folder is moved into the job below, which leaves the job and its copies as the only
    // owners. This weak pointer therefore expires exactly when the last of them is gone.
    std::weak_ptr<const std::filesystem::path> held_by_worker = folder;
    {
        ThreadUpdateWorkerStarter workers(&run_until_released);
        workers.start(UpdateWorkerJob{
            .sender = inbox.sender(),
            .update_url = "http://127.0.0.1:9/base/",
            .client_folder = std::move(folder),
            .cancel_requested = std::make_shared<std::atomic<bool>>(false),
            .repair = false,
        });
        // Must come before the scope ends: the starter's destructor waits for the run, which would
        // otherwise wait for a release that can't come.
        release.set_value();
    }
    // Joined: the worker has posted its end and dropped its copy of the job.
    EXPECT_TRUE(held_by_worker.expired());
    EXPECT_EQ(inbox.drain(), (std::vector<LauncherEvent>{RunFinished{.failed = false, .text = "5.0"}}));
}

TEST(UpdateWorker, IgnoresAClosedEventLoop) {
    // The run's progress and its outcome find the loop closed: the worker
    // drops them and ends normally, in both modes.
    for (const bool local : {true, false}) {
        SCOPED_TRACE(local ? "local mode" : "with a server");
        auto channel = std::make_shared<EventChannel>();
        channel->close();
        UpdateWorkerJob job{
            .sender = EventSender(channel),
            .update_url = local ? std::nullopt : std::optional<std::string>("http://127.0.0.1:9/base/"),
            .client_folder = std::make_shared<const std::filesystem::path>("/tmp/ostmere-none"),
            .cancel_requested = std::make_shared<std::atomic<bool>>(false),
            .repair = false,
        };
        // The variable outlives a single test and may still hold an earlier run's options, which
        // would make the local case look as if the run had been called.
        seen_options.reset();
        run_update_worker(job, &run_reporting_progress);
        // Without an update URL the run function isn't called at all; with one it runs to its end
        // even though the channel is closed.
        EXPECT_EQ(seen_options.has_value(), !local);
        EXPECT_TRUE(channel->take_all().empty());
    }
}

}  // namespace
}  // namespace ostmere
