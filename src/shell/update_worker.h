#pragma once
// The update worker: one detached thread per update run that runs the update
// (or, without an update server, only tests that the client is present) and
// reports its end to the main thread as one `RunFinished`.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "shell/event_sender.h"
#include "updater/progress.h"
#include "updater/update_run.h"

namespace ostmere {

// What one worker receives: clones of the launcher's shared values.
struct UpdateWorkerJob {
    EventSender sender;
    std::optional<std::string> update_url;  // absent: local mode
    std::shared_ptr<const std::filesystem::path> client_folder;
    std::shared_ptr<const std::atomic<bool>> cancel_requested;
    bool repair = false;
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

// The update run the worker calls when an update server is configured.
using RunUpdateFunction = Result<std::string> (*)(const UpdateRunOptions&);

// The worker's body, on the calling thread. Local mode: success "Local" when
// client_present holds for the client folder, else failure "No se encontró el
// cliente Tessil en la carpeta de instalación". With a server: `run` with the
// folder, the URL, the cancel flag, the repair flag and a progress sink that
// posts `Progress`; its version or error text is the outcome. Ends by posting
// `RunFinished` (a failed post is ignored).
void run_update_worker(const UpdateWorkerJob& job, RunUpdateFunction run);

// Starts update workers. The launcher state calls `start` on the main thread;
// the caller guarantees that at most one worker runs at a time.
class UpdateWorkerStarter {
public:
    virtual ~UpdateWorkerStarter() = default;
    virtual void start(UpdateWorkerJob job) = 0;
};

// Runs `run_update_worker` on a new detached thread per job.
class ThreadUpdateWorkerStarter final : public UpdateWorkerStarter {
public:
    explicit ThreadUpdateWorkerStarter(RunUpdateFunction run) : run_(run) {}
    void start(UpdateWorkerJob job) override;

private:
    RunUpdateFunction run_;
};

// The launcher's own starter, bound to `run_update`.
[[nodiscard]] std::unique_ptr<UpdateWorkerStarter> make_update_worker_starter();

}  // namespace ostmere
