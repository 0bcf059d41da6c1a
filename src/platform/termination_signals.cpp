/*
 * Lets a signal handler set a process-wide atomic flag that callers can read but, through the
 * const reference, not change. call_once makes concurrent first callers wait until both sigaction
 * calls are done before they get the flag.
 */
#include "platform/termination_signals.h"

#include <signal.h>

#include <mutex>

namespace ostmere {

namespace {

// A signal handler may only touch lock-free atomics.
std::atomic<bool> stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void request_stop(int) {
    stop_requested.store(true);
}

}  // namespace

const std::atomic<bool>& stop_on_termination_signals() {
    static std::once_flag installed;
    std::call_once(installed, [] {
        struct sigaction action{};
        action.sa_handler = request_stop;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGINT, &action, nullptr);
        ::sigaction(SIGTERM, &action, nullptr);
    });
    return stop_requested;
}

}  // namespace ostmere
