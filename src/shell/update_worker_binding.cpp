// The one place that binds the launcher's update worker to the real update
// run; kept apart so that code which never starts a real run does not need it.
#include "shell/update_worker.h"

namespace ostmere {

std::unique_ptr<UpdateWorkerStarter> make_update_worker_starter() {
    return std::make_unique<ThreadUpdateWorkerStarter>(&run_update);
}

}  // namespace ostmere
