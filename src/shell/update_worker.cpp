/*
 * Runs an update check on its own thread: the closure made by `start` owns the job, and
 * `run_update_worker` lends `run_check` pointers into it and posts the outcome last.
 */
#include "shell/update_worker.h"

#include <utility>

#include "shell/launcher_log.h"

namespace ostmere {

void run_update_worker(const UpdateWorkerJob& job, RunUpdateFunction run) {
    EventProgressSink progress(job.sender);
    LoggedWarnings warnings;
    Result<std::string> outcome = run_check(
        CheckOptions{
            .client_folder = *job.client_folder,
            .update_url = job.update_url,
            .cancel_requested = job.cancel_requested.get(),
            .repair = job.repair,
            .progress = &progress,
            .opening_detail = {},  // the window shows the opening itself
            .downloads = job.downloads,
            .rate_limit = job.rate_limit.get(),
            .warnings = &warnings,
            .trusted_keys = job.trusted_keys,
        },
        run);
    if (outcome) {
        job.sender.post(RunFinished{.failed = false, .text = std::move(*outcome)});
    } else {
        // Logged first, because the next line moves the message out of the error.
        log_error_cause(outcome.error());
        job.sender.post(RunFinished{.failed = true, .text = std::move(outcome.error().message)});
    }
}

ThreadUpdateWorkerStarter::~ThreadUpdateWorkerStarter() {
    if (worker_.joinable()) worker_.join();
}

void ThreadUpdateWorkerStarter::start(UpdateWorkerJob job) {
    // Assigning to a std::thread that is still joinable calls std::terminate, even when its
    // function has returned, so the old one is joined first.
    if (worker_.joinable()) worker_.join();
    worker_ = std::thread([run = run_, job = std::move(job)] { run_update_worker(job, run); });
}

}  // namespace ostmere
