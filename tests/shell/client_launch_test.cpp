/*
 * Starts real client programs through launch_client and checks how their end is worded and
 * reported, who holds the install lock meanwhile, and which folder and executable are used. The
 * launch tests pass a client folder and an EventInbox's sender; the watcher thread posts
 * ClientExited there once the client is gone. A successful result owns that thread as a
 * std::jthread, so its lifetime decides when a test waits. Rivals for the lock are an update run
 * and a forked helper process.
 */
#include "shell/client_launch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "shell/shell_fixture.h"
#include "support/apply_scenario.h"
#include "support/client_hold.h"
#include "support/temp_folder.h"
#include "support/transfer_fixture.h"
#include "platform/process.h"
#include "updater/install/client_folder.h"
#include "updater/install/install_lock.h"
#include "updater/update_run.h"

namespace ostmere {
namespace {

using test::EventInbox;
using test::TempFolder;

// A file that cannot be opened gives an empty vector, which callers check before they index into
// it.
std::vector<std::string> report_lines(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The client's end as the watcher reports it, waiting for it.
std::optional<std::string> exit_text(EventInbox& inbox) {
    std::optional<LauncherEvent> event = inbox.next();
    EXPECT_TRUE(event.has_value());
    // The failure paths return a text, because nullopt stands for a client that ended with status
    // 0 and would match a caller expecting that.
    if (!event) return "no event";
    EXPECT_TRUE(std::holds_alternative<ClientExited>(*event));
    if (!std::holds_alternative<ClientExited>(*event)) return "another event";
    return std::get<ClientExited>(*event).text;
}

TEST(ExitStatus, ReadsInTheStandardForm) {
    struct Case {
        int raw;
        std::string text;
    };
    // Raw values are wait statuses: W_EXITCODE(3, 0) puts 3 in the second byte (768), while a bare
    // signal number in the low bits means death by that signal, with WCOREFLAG added for a dump.
    // Real-time signals are printed without a name, and SIGRTMIN is computed at run time, so that
    // text is built here.
    const std::vector<Case> cases = {
        {W_EXITCODE(0, 0), "exit status: 0"},
        {W_EXITCODE(3, 0), "exit status: 3"},
        {W_EXITCODE(255, 0), "exit status: 255"},
        {SIGKILL, "signal: 9 (SIGKILL)"},
        {SIGSEGV | WCOREFLAG, "signal: 11 (SIGSEGV) (core dumped)"},
        {SIGRTMIN + 1, "signal: " + std::to_string(SIGRTMIN + 1)},
    };
    for (const Case& c : cases) EXPECT_EQ(ExitStatus{c.raw}.describe(), c.text) << c.raw;
    EXPECT_TRUE(ExitStatus{0}.success());
    // The exit-code byte of this status is 0 too, so success has to look at the signal bits as
    // well.
    EXPECT_FALSE(ExitStatus{SIGKILL}.success());
}

TEST(ClientLaunch, ReportsHowTheClientEndedAndFreesTheLock) {
    struct Case {
        std::string program;
        std::optional<std::string> text;
    };
    const std::vector<Case> cases = {
        {"shell_client_ok", std::nullopt},
        {"shell_client_exit3", "Tessil terminó con exit status: 3"},
        {"shell_client_sigkill", "Tessil terminó con signal: 9 (SIGKILL)"},
    };
    for (const Case& c : cases) {
        TempFolder folder("ostmere-client-launch");
        test::install_client(folder.path(), c.program);
        EventInbox inbox;
        // The returned jthread is a temporary, joined at the end of this statement, so the client
        // has already ended when the next line runs.
        ASSERT_TRUE(launch_client(folder.path(), inbox.sender()).has_value()) << c.program;
        EXPECT_EQ(exit_text(inbox), c.text) << c.program;
        // The lock was released before the event was posted.
        EXPECT_TRUE(take_install_lock(folder.path()).has_value()) << c.program;
        // The end is reported once: nothing follows the event taken above.
        EXPECT_TRUE(inbox.drain().empty()) << c.program;
    }
}

TEST(ClientLaunch, HoldsTheInstallLockUntilTheClientEnds) {
    test::ServedFolder site;
    // Serves a build whose executable is ClientHold's script, which lets the test decide when the
    // client ends; the level file shows which version is installed.
    auto publish = [&](const std::string& version, const std::string& level) {
        const std::vector<test::BuildFile> build = {
            {"Tessil.app/Contents/MacOS/Tessil", std::string(test::ClientHold::client_script), true, false},
            {"Tessil.app/Contents/Resources/Data/level.dat", level, false, false}};
        for (const test::BuildFile& file : build) site.publish_object(file.content);
        test::write_file(site.served / "v1/macos-x86_64/manifest.json",
                         write_manifest(test::manifest_of(version, build)));
    };
    auto update = [&] {
        return run_update(UpdateRunOptions{.client_folder = site.local, .update_url = site.server.url("/")});
    };
    publish("1.0.0", "level one");
    ASSERT_EQ(update(), Result<std::string>("1.0.0"));

    // Declared before the watcher and so destroyed after it: the thread may post here until it is
    // joined.
    EventInbox inbox;
    test::ClientHold hold(site.local);
    // The watcher is joined when it goes away, so it must outlive the client.
    auto watcher = launch_client(site.local, inbox.sender());
    ASSERT_TRUE(watcher.has_value());
    ASSERT_TRUE(hold.wait_for_client());
    publish("1.0.1", "level two");
    const Result<std::string> refused = update();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "El juego o una actualización ya están en ejecución");
    // The refusal came before any file of 1.0.1 was installed.
    EXPECT_EQ(test::read_file(site.local / "Tessil.app/Contents/Resources/Data/level.dat"), "level one");

    hold.let_go();
    // Taking the exit event first matters: the lock is released before the event is posted, so the
    // update below cannot meet it still held.
    EXPECT_EQ(exit_text(inbox), std::nullopt);
    EXPECT_EQ(update(), Result<std::string>("1.0.1"));
    EXPECT_EQ(test::read_file(site.local / "Tessil.app/Contents/Resources/Data/level.dat"), "level two");
}

TEST(ClientLaunch, RunsInTheRealFolderAndInheritsNoDescriptor) {
    // The client folder itself may not be a link (the install lock refuses
    // that); a folder above it may.
    TempFolder root("ostmere-client-launch");
    // The link made below points at the parent, so "link/game" passes through a link but ends in a
    // real directory.
    std::filesystem::path real = root / "real/game";
    std::filesystem::create_directories(real);
    test::install_client(real, "shell_client_ok");
    std::filesystem::create_directory_symlink(root / "real", root / "link");

    EventInbox inbox;
    ASSERT_TRUE(launch_client(root / "link/game", inbox.sender()).has_value());
    EXPECT_EQ(exit_text(inbox), std::nullopt);

    std::vector<std::string> report = report_lines(real / "client-report.txt");
    ASSERT_FALSE(report.empty());
    // The client's first report line is its working directory, with links resolved; canonical()
    // also covers a temporary folder that itself lies behind a link.
    EXPECT_EQ(report[0], std::filesystem::canonical(real).native());
    // Only descriptors 0-2: neither the install lock nor anything else.
    EXPECT_EQ(report.size(), 1u);
}

TEST(ClientLaunch, AFolderThatIsItselfABundleStartsItsOwnExecutable) {
    // client_present takes a folder named "*.app" for the bundle itself; the
    // launch starts the executable whose presence that tested.
    TempFolder root("ostmere-client-launch");
    const std::filesystem::path folder = root / "Game.app";
    // The two programs end differently, so the exit text tells which one was started.
    test::install_bundle(folder, "shell_client_exit3");
    test::install_client(folder, "shell_client_ok");  // a nested bundle is not the one tested
    ASSERT_TRUE(client_present(folder));

    EventInbox inbox;
    ASSERT_TRUE(launch_client(folder, inbox.sender()).has_value());
    EXPECT_EQ(exit_text(inbox), "Tessil terminó con exit status: 3");
}

TEST(ClientLaunch, AMissingExecutableFailsAndLeavesTheLockFree) {
    TempFolder folder("ostmere-client-launch");
    EventInbox inbox;
    Result<std::jthread> started = launch_client(folder.path(), inbox.sender());
    // A start that fails is told in the result and not as an event, so the inbox stays empty.
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().message, "No se pudo abrir Tessil: No such file or directory (os error 2)");
    EXPECT_TRUE(take_install_lock(folder.path()).has_value());
    EXPECT_TRUE(inbox.drain().empty());
}

// Runs shell_lock_holder on a folder; it holds the install lock until this
// object goes away.
class LockHolder {
public:
    // Gives the child two pipes as its stdin and stdout. Nothing is written to its input; the
    // destructor only closes it.
    explicit LockHolder(const std::filesystem::path& folder) {
        int to_child[2];
        int from_child[2];
        // Close-on-exec keeps the original pipe ends out of the new program; the copies dup2 makes
        // on 0 and 1 stay open. Otherwise the child would hold a write end of its own input and
        // never see it close.
        if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return;
        // Built before the fork, so that the child allocates nothing between fork and exec.
        std::string program = test::test_program("shell_lock_holder").native();
        std::string argument = folder.native();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(to_child[0], 0);
            ::dup2(from_child[1], 1);
            ::execl(program.c_str(), program.c_str(), argument.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(to_child[0]);
        ::close(from_child[1]);
        input_ = to_child[1];
        output_ = ::fdopen(from_child[0], "r");
    }
    // The input must close before waitpid, or both sides would wait for each other. Once the child
    // is reaped, its lock is gone too.
    ~LockHolder() {
        if (input_ >= 0) ::close(input_);
        if (output_ != nullptr) std::fclose(output_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    // Waits until the holder has the lock.
    bool locked() {
        // A child that could not be executed leaves the pipe without a writer, so fgets returns
        // null and the answer is false instead of an endless wait.
        char line[32] = {};
        return output_ != nullptr && std::fgets(line, sizeof line, output_) != nullptr &&
               std::string(line) == "locked\n";
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    FILE* output_ = nullptr;
};

TEST(ClientLaunch, RefusesToStartWhileAnotherProcessHoldsTheLock) {
    TempFolder folder("ostmere-client-launch");
    test::install_client(folder.path(), "shell_client_ok");
    EventInbox inbox;
    {
        // The block ends this holder before the second launch.
        LockHolder holder(folder.path());
        ASSERT_TRUE(holder.locked());
        Result<std::jthread> started = launch_client(folder.path(), inbox.sender());
        ASSERT_FALSE(started.has_value());
        EXPECT_EQ(started.error().message, "El juego o una actualización ya están en ejecución");
        EXPECT_FALSE(std::filesystem::exists(folder / "client-report.txt"));
    }
    // Once the holder is gone the client starts.
    ASSERT_TRUE(launch_client(folder.path(), inbox.sender()).has_value());
    EXPECT_EQ(exit_text(inbox), std::nullopt);
}

}  // namespace
}  // namespace ostmere
