/*
 * Turns the std::system_error of a failed std::jthread construction into an Error. While a
 * ThreadStartRefusal has set the refusing flag, start_thread throws the same kind of exception
 * itself, so both refusals leave through one catch block.
 */
#include "platform/thread_start.h"

#include <atomic>
#include <system_error>
#include <utility>

#include "platform/os_error.h"

namespace ostmere {

namespace {

std::atomic<bool> refusing{false};

}  // namespace

Result<std::jthread> start_thread(std::function<void()> body) {
    try {
        if (refusing.load(std::memory_order_relaxed)) {
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        return std::jthread(std::move(body));
    } catch (const std::system_error& refused) {
        return fail(os_error(refused.code().value()));
    }
}

ThreadStartRefusal::ThreadStartRefusal() { refusing.store(true); }
ThreadStartRefusal::~ThreadStartRefusal() { refusing.store(false); }

}  // namespace ostmere
