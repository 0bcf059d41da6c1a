#pragma once
// Starting a thread, with the system's refusal (no resources for another
// thread: std::thread throws std::system_error) as an error to act on rather
// than an exception that would end the process. Every caller has a way on
// without the thread: the work on its own thread, or later.

#include <functional>
#include <thread>

#include "base/error.h"

namespace ostmere {

// Runs `body` on a new thread. Errors: the system's refusal, as an
// `os_error` of its code (EAGAIN when the system is out of threads).
// Thread-safe.
[[nodiscard]] Result<std::jthread> start_thread(std::function<void()> body);

// For tests: while one exists, every `start_thread` fails as it does on a
// system out of threads (std::thread's own EAGAIN exception, caught as
// such). Make and drop it only while no other thread starts threads.
class ThreadStartRefusal {
public:
    ThreadStartRefusal();
    ~ThreadStartRefusal();
    ThreadStartRefusal(const ThreadStartRefusal&) = delete;
    ThreadStartRefusal& operator=(const ThreadStartRefusal&) = delete;
};

}  // namespace ostmere
