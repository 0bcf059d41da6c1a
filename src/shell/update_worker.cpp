#include "shell/update_worker.h"

#include <thread>
#include <utility>

#include "updater/client_folder.h"

namespace ostmere {

void run_update_worker(const UpdateWorkerJob& job, RunUpdateFunction run) {
    RunFinished outcome;
    if (!job.update_url) {
        if (client_present(*job.client_folder)) {
            outcome.text = "Local";
        } else {
            outcome.failed = true;
            outcome.text = "No se encontró el cliente Tessil en la carpeta de instalación";
        }
    } else {
        EventProgressSink progress(job.sender);
        UpdateRunOptions options{
            .client_folder = *job.client_folder,
            .update_url = *job.update_url,
            .cancel_requested = job.cancel_requested.get(),
            .repair = job.repair,
            .progress = &progress,
        };
        Result<std::string> version = run(options);
        if (version) {
            outcome.text = std::move(*version);
        } else {
            outcome.failed = true;
            outcome.text = std::move(version.error().message);
        }
    }
    job.sender.post(std::move(outcome));
}

void ThreadUpdateWorkerStarter::start(UpdateWorkerJob job) {
    std::thread([run = run_, job = std::move(job)] { run_update_worker(job, run); }).detach();
}

}  // namespace ostmere
