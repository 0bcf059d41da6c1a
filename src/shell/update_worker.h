#pragma once
// The update worker: one thread per update run that runs the check of
// updater/check_policy.h and reports its end to the main thread as one
// `RunFinished`.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/error.h"
#include "shell/event_sender.h"
#include "updater/check_policy.h"
#include "updater/progress.h"
#include "updater/transfer/rate_limit.h"

namespace ostmere {

// What one worker receives: clones of the launcher's shared values.
struct UpdateWorkerJob {
    EventSender sender;
    std::optional<std::string> update_url;  // absent: local mode
    std::shared_ptr<const std::filesystem::path> client_folder;
    std::shared_ptr<const std::atomic<bool>> cancel_requested;
    bool repair = false;
    DownloadSettings downloads{};  // the rate cap and the mirrors, as read at start-up
    std::shared_ptr<RateLimit> rate_limit{};  // the window's live cap, passed to the run; null: the settings' cap
    std::string trusted_keys{};  // the OSTMERE_TRUSTED_KEYS setting
};

// Forwards a run's progress to the main thread as `Progress` events; a failed
// post is dropped. Safe to use from any thread.
class EventProgressSink final : public ProgressSink {
public:
    explicit EventProgressSink(EventSender sender) : sender_(std::move(sender)) {}
    void send(Progress progress) override { sender_.post(std::move(progress)); }

private:
    EventSender sender_;
};

// The worker's body, on the calling thread: `run_check` (check_policy.h) with
// the job's values, a progress sink that posts `Progress` and the window's log
// for warnings; its version or error text is the outcome, and an error's cause
// goes to the log (launcher_log.h), never to the page. Ends by posting
// `RunFinished` (a failed post is ignored).
void run_update_worker(const UpdateWorkerJob& job, RunUpdateFunction run);

// Starts update workers. The launcher state calls `start` on the main thread,
// and only once the previous worker's `RunFinished` has been handled: at most
// one worker runs at a time, and a new start never waits for a run.
class UpdateWorkerStarter {
public:
    virtual ~UpdateWorkerStarter() = default;
    virtual void start(UpdateWorkerJob job) = 0;
};

// Runs `run_update_worker` on a new thread per job. The thread of the previous
// job is joined by the next `start` and the last one by the destructor; both
// wait only for the steps after its `RunFinished` post, since the launcher
// starts a worker, or ends, only after that event (a close during a run waits
// for it). Main thread only.
class ThreadUpdateWorkerStarter final : public UpdateWorkerStarter {
public:
    explicit ThreadUpdateWorkerStarter(RunUpdateFunction run) : run_(run) {}
    ~ThreadUpdateWorkerStarter() override;
    ThreadUpdateWorkerStarter(const ThreadUpdateWorkerStarter&) = delete;
    ThreadUpdateWorkerStarter& operator=(const ThreadUpdateWorkerStarter&) = delete;
    void start(UpdateWorkerJob job) override;

private:
    RunUpdateFunction run_;
    std::thread worker_;
};

// The launcher's own starter, bound to `run_update`.
[[nodiscard]] std::unique_ptr<UpdateWorkerStarter> make_update_worker_starter();

}  // namespace ostmere
