#pragma once
// Turns SIGINT and SIGTERM into a request to stop, for programs that run
// without a window: instead of ending the process, the signal sets one
// process-wide flag that the work in progress reads.

#include <atomic>

namespace ostmere {

// Installs the handlers (once; later calls only return the flag) and returns
// the flag they set. The handler does nothing but store true into the flag,
// which is lock-free and lives for the whole process. Signals that arrive
// again keep it set. Interrupted system calls are restarted (SA_RESTART).
// Call it before starting threads that should not see the default action.
[[nodiscard]] const std::atomic<bool>& stop_on_termination_signals();

}  // namespace ostmere
