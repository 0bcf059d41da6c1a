// Kills a real apply (and a real recovery) at every rename, removal and sync
// it makes, then checks that recovery leaves exactly the old build or exactly
// the new one: file contents, modes, links and the installed record.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/apply_scenario.h"
#include "support/temp_folder.h"
#include "support/tree_snapshot.h"
#include "updater/client_folder.h"
#include "updater/manifest.h"
#include "updater/recovery.h"

namespace ostmere {
namespace {

namespace fs = std::filesystem;
using test::TreeSnapshot;

// Every system call through which the apply or the recovery changes the client
// folder or makes a change durable. Each is counted separately, so that every
// single call of each is a kill point.
const std::vector<std::string> kill_calls = {"rename", "renameat", "renameat2", "unlink", "unlinkat",
                                             "rmdir",  "fsync",    "fdatasync"};

struct Outcome {
    bool killed = false;
    int exit_code = -1;
};

// Runs the driver under strace, which kills it with SIGKILL on entering the
// `when`-th call of `call`; when = 0 runs it untouched.
Outcome run_driver(const fs::path& client, const std::string& action, const std::string& call, int when) {
    std::string command = "exec env ASAN_OPTIONS=detect_leaks=0 ";
    if (when > 0) {
        command += "strace -f -o /dev/null -e inject=" + call + ":signal=SIGKILL:when=" + std::to_string(when) + " ";
    }
    command += std::string(OSTMERE_TEST_PROGRAMS_DIR) + "/apply_driver '" + client.string() + "' " + action +
               " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    Outcome outcome;
    if (WIFSIGNALED(status)) {
        outcome.killed = WTERMSIG(status) == SIGKILL;
    } else if (WIFEXITED(status)) {
        outcome.exit_code = WEXITSTATUS(status);
        outcome.killed = outcome.exit_code == 128 + SIGKILL;
    }
    return outcome;
}

TreeSnapshot client_tree(const fs::path& client) { return test::client_snapshot(client); }

class CrashPoints : public ::testing::Test {
protected:
    void SetUp() override {
        const auto& scenario = test::apply_scenario();
        old_tree_ = test::build_snapshot(scenario.old_files, scenario.old_build);
        new_tree_ = test::build_snapshot(scenario.new_files, scenario.new_build);
        ASSERT_NE(old_tree_, new_tree_);
    }

    fs::path fresh_client(const std::string& name) {
        const fs::path client = root_ / name;
        fs::remove_all(client);
        fs::create_directories(client);
        test::prepare_scenario(client, test::apply_scenario());
        return client;
    }

    const test::TempFolder temp_{"ostmere-crash"};
    const fs::path& root_ = temp_.path();
    TreeSnapshot old_tree_;
    TreeSnapshot new_tree_;
};

TEST_F(CrashPoints, AnApplyKilledAtAnyCallRecoversToExactlyTheOldOrTheNewBuild) {
    int kills_with_journal = 0;
    int kills_after_completion = 0;
    for (const std::string& call : kill_calls) {
        for (int when = 1;; ++when) {
            SCOPED_TRACE(call + " #" + std::to_string(when));
            const fs::path client = fresh_client("client");
            const Outcome outcome = run_driver(client, "apply", call, when);
            if (!outcome.killed) {
                ASSERT_EQ(outcome.exit_code, 0);
                EXPECT_EQ(client_tree(client), new_tree_) << test::describe_difference(new_tree_, client_tree(client));
                EXPECT_FALSE(fs::exists(client / staging_folder_name));
                break;
            }
            const bool journal_existed = fs::exists(client / staging_folder_name / "journal.json");
            const TreeSnapshot before = client_tree(client);

            ASSERT_TRUE(recover_staging(client));
            const TreeSnapshot after = client_tree(client);
            EXPECT_FALSE(fs::exists(client / staging_folder_name));
            if (journal_existed) {
                ++kills_with_journal;
                EXPECT_EQ(after, old_tree_) << test::describe_difference(old_tree_, after);
            } else {
                // Without a journal no client file may be half changed.
                EXPECT_TRUE(before == old_tree_ || before == new_tree_)
                    << test::describe_difference(old_tree_, before);
                EXPECT_EQ(after, before);
                if (before == new_tree_) ++kills_after_completion;
            }
            ASSERT_LT(when, 200) << "the driver never completed";
        }
    }
    // The scenario has seven fetched entries, two removals and the record:
    // every one of their renames was a kill point with the journal in place.
    EXPECT_GE(kills_with_journal, 17);
    EXPECT_GE(kills_after_completion, 1);
}

TEST_F(CrashPoints, ARecoveryKilledAtAnyCallEndsInTheOldBuildWhenRunAgain) {
    // An apply interrupted half way: its journal and some backups are in place.
    const fs::path interrupted = fresh_client("interrupted");
    ASSERT_TRUE(run_driver(interrupted, "apply", "rename", 8).killed);
    ASSERT_TRUE(fs::exists(interrupted / staging_folder_name / "journal.json"));

    int kills = 0;
    for (const std::string& call : kill_calls) {
        for (int when = 1;; ++when) {
            SCOPED_TRACE(call + " #" + std::to_string(when));
            const fs::path client = root_ / "client";
            fs::remove_all(client);
            fs::copy(interrupted, client, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
            const Outcome outcome = run_driver(client, "recover", call, when);
            if (outcome.killed) {
                ++kills;
                ASSERT_TRUE(recover_staging(client));
            } else {
                ASSERT_EQ(outcome.exit_code, 0);
            }
            const TreeSnapshot after = client_tree(client);
            EXPECT_EQ(after, old_tree_) << test::describe_difference(old_tree_, after);
            EXPECT_FALSE(fs::exists(client / staging_folder_name));
            if (!outcome.killed) break;
            ASSERT_LT(when, 200) << "the driver never completed";
        }
    }
    EXPECT_GE(kills, 4);
}

}  // namespace
}  // namespace ostmere
