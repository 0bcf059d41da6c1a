#pragma once
// Starting a program and waiting for its end.

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "base/error.h"

namespace ostmere {

struct SpawnOptions {
    std::filesystem::path program;            // absolute; never searched for on PATH
    std::filesystem::path working_directory;  // the child starts there
};

// How a process ended, as the raw wait status.
struct ExitStatus {
    int raw = 0;

    // Exited normally with code 0.
    bool success() const { return raw == 0; }
    // The standard form: "exit status: 3", "signal: 9 (SIGKILL)", with
    // " (core dumped)" after a signal that left a core dump.
    std::string describe() const;
};

// A started child process that has not been waited for. Move-only; one owner
// (any thread) at a time. Nothing kills or signals the child: dropping an
// unwaited ChildProcess leaves the child running (and a zombie once it ends).
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() = default;

    pid_t pid() const { return pid_; }

    // Blocks until the child ends (a wait interrupted by a signal is
    // repeated) and reaps it. Waiting twice fails with ECHILD's text.
    [[nodiscard]] Result<ExitStatus> wait();

private:
    friend Result<ChildProcess> spawn_process(const SpawnOptions& options);
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    pid_t pid_ = -1;
};

// Ignores SIGPIPE for this process, so that writing to a closed pipe or
// connection fails with EPIPE instead of ending the process. Started children
// get the default action back (see spawn_process).
void ignore_broken_pipe_signal();

// Starts `program` with no argument besides its own path, in
// `working_directory`, with this process's environment and standard streams.
// The child gets SIGPIPE back at its default action and an empty signal mask,
// and no other descriptor of this process (every descriptor is opened
// close-on-exec; descriptors from 3 up are also closed in the child, so one
// opened by a library without that flag does not leak either).
// Errors: the system's (`os_error`, without a path), e.g. for a missing or
// non-executable program or working directory. Thread-safe.
[[nodiscard]] Result<ChildProcess> spawn_process(const SpawnOptions& options);

}  // namespace ostmere
