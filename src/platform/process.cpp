/*
 * Starts a child with posix_spawn and reaps it with waitpid, handing failures back as os_error
 * values. spawn_process collects the child's settings in a SpawnSetup, spawns, and wraps the pid
 * in a ChildProcess; wait trades that pid for an ExitStatus, whose describe decodes the raw wait
 * status. A pid_ of -1 means there is nothing to wait for, as in a default-made, moved-from or
 * already reaped object.
 */
#include "platform/process.h"

#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/os_error.h"

extern char** environ;

namespace ostmere {
namespace {

// posix_spawn attributes and file actions, destroyed on every path.
class SpawnSetup {
public:
    SpawnSetup() = default;
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        if (actions_ready_) posix_spawn_file_actions_destroy(&actions);
        if (attributes_ready_) posix_spawnattr_destroy(&attributes);
    }

    // The posix_spawn functions return the error number itself, 0 for success. Each flag is set
    // only after its own init succeeded, so if the second one fails the destructor destroys just
    // the first.
    [[nodiscard]] int init() {
        if (int e = posix_spawn_file_actions_init(&actions)) return e;
        actions_ready_ = true;
        if (int e = posix_spawnattr_init(&attributes)) return e;
        attributes_ready_ = true;
        return 0;
    }

    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};

private:
    bool actions_ready_ = false;
    bool attributes_ready_ = false;
};

}  // namespace

std::string ExitStatus::describe() const {
    if (WIFEXITED(raw)) return "exit status: " + std::to_string(WEXITSTATUS(raw));
    if (WIFSIGNALED(raw)) {
        int number = WTERMSIG(raw);
        std::string text = "signal: " + std::to_string(number);
        if (const char* name = sigabbrev_np(number)) {
            text += " (SIG";
            text += name;
            text += ")";
        }
        if (WCOREDUMP(raw)) text += " (core dumped)";
        return text;
    }
    if (WIFSTOPPED(raw)) return "stopped (not terminated) by signal: " + std::to_string(WSTOPSIG(raw));
    return "unrecognised wait status: " + std::to_string(raw);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    pid_ = std::exchange(other.pid_, -1);
    return *this;
}

Result<ExitStatus> ChildProcess::wait() {
    if (pid_ < 0) return fail(os_error(ECHILD));
    int status = 0;
    for (;;) {
        pid_t done = ::waitpid(pid_, &status, 0);
        if (done == pid_) break;
        if (done < 0 && errno == EINTR) continue;
        // A result that is neither the pid nor negative leaves errno without meaning, so ECHILD is
        // reported in its place.
        return fail(os_error(done < 0 ? errno : ECHILD));
    }
    // Once the child is reaped the system may reuse its number, so it is forgotten here and a
    // second wait stops at the check above.
    pid_ = -1;
    return ExitStatus{status};
}

void ignore_broken_pipe_signal() {
    struct sigaction action{};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
}

Result<ChildProcess> spawn_process(const SpawnOptions& options) {
    SpawnSetup setup;
    if (int e = setup.init()) return fail(os_error(e));

    if (int e = posix_spawn_file_actions_addchdir_np(&setup.actions, options.working_directory.c_str()))
        return fail(os_error(e));
    if (int e = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3)) return fail(os_error(e));

    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    if (int e = posix_spawnattr_setsigdefault(&setup.attributes, &defaults)) return fail(os_error(e));
    if (int e = posix_spawnattr_setsigmask(&setup.attributes, &empty_mask)) return fail(os_error(e));
    // The two calls above only store values; these flags make posix_spawn apply them. An ignored
    // signal stays ignored across exec, so SIGPIPE has to be named explicitly.
    if (int e = posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK))
        return fail(os_error(e));

    // argv needs writable characters, hence a copy that lives until posix_spawn has returned.
    std::string program = options.program.native();
    char* argv[] = {program.data(), nullptr};
    pid_t pid = -1;
    if (int e = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv, environ))
        return fail(os_error(e));
    return ChildProcess(pid);
}

}  // namespace ostmere
