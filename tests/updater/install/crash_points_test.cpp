// Kills a real apply (and a real recovery) at every rename, removal and sync
// it makes, then checks that recovery leaves exactly the old build or exactly
// the new one: file contents, modes, links and the installed record, with the
// player's own files untouched. A traced apply shows the order of its writes,
// syncs and renames.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/apply_scenario.h"
#include "support/temp_folder.h"
#include "support/tree_snapshot.h"
#include "updater/install/client_folder.h"
#include "updater/manifest/manifest.h"
#include "updater/install/recovery.h"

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
            const auto player_files = test::player_files_in(client);
            const Outcome outcome = run_driver(client, "apply", call, when);
            if (!outcome.killed) {
                ASSERT_EQ(outcome.exit_code, 0);
                EXPECT_EQ(client_tree(client), new_tree_) << test::describe_difference(new_tree_, client_tree(client));
                EXPECT_FALSE(fs::exists(client / staging_folder_name));
                EXPECT_EQ(test::player_files_in(client), player_files);
                break;
            }
            const bool journal_existed = fs::exists(client / staging_folder_name / "journal.json");
            const TreeSnapshot before = client_tree(client);

            ASSERT_TRUE(recover_staging(client));
            const TreeSnapshot after = client_tree(client);
            EXPECT_FALSE(fs::exists(client / staging_folder_name));
            EXPECT_EQ(test::player_files_in(client), player_files);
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
    ASSERT_TRUE(run_driver(interrupted, "apply", "renameat", 8).killed);
    ASSERT_TRUE(fs::exists(interrupted / staging_folder_name / "journal.json"));

    int kills = 0;
    for (const std::string& call : kill_calls) {
        for (int when = 1;; ++when) {
            SCOPED_TRACE(call + " #" + std::to_string(when));
            const fs::path client = root_ / "client";
            fs::remove_all(client);
            fs::copy(interrupted, client, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
            const auto player_files = test::player_files_in(client);
            ASSERT_EQ(player_files.size(), test::apply_scenario().player_files.size());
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
            EXPECT_EQ(test::player_files_in(client), player_files);
            if (!outcome.killed) break;
            ASSERT_LT(when, 200) << "the driver never completed";
        }
    }
    EXPECT_GE(kills, 4);
}

// One system call of a traced run, with the file it works on.
struct TracedCall {
    std::string call;  // "write", "sync" or "rename"
    std::string path;  // for a rename, where it comes from
    std::string to;    // for a rename, where it goes
};

// One line of strace's record: the call's name, its arguments' text and its
// result, without the process number that -f puts first.
struct TraceLine {
    std::string name;
    std::string arguments;
    std::string result;
};

std::optional<TraceLine> parse_trace_line(std::string_view line) {
    const auto digits = line.find_first_not_of("0123456789");
    if (digits != 0 && digits != std::string_view::npos && line[digits] == ' ') {
        line.remove_prefix(line.find_first_not_of(' ', digits));
    }
    const auto open = line.find('(');
    const auto equals = line.rfind(" = ");  // strace pads short calls with spaces before it
    const auto close = equals == std::string_view::npos ? equals : line.rfind(')', equals);
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    return TraceLine{std::string(line.substr(0, open)), std::string(line.substr(open + 1, close - open - 1)),
                     std::string(line.substr(equals + 3))};
}

// The quoted strings of an argument text, in order (the paths of a call).
std::vector<std::string> quoted_strings(std::string_view text) {
    std::vector<std::string> strings;
    for (auto start = text.find('"'); start != std::string_view::npos; start = text.find('"')) {
        const auto end = text.find('"', start + 1);
        if (end == std::string_view::npos) break;
        strings.emplace_back(text.substr(start + 1, end - start - 1));
        text.remove_prefix(end + 1);
    }
    return strings;
}

// The first argument, a descriptor.
std::string first_argument(const std::string& arguments) { return arguments.substr(0, arguments.find(',')); }

// The descriptors before each quoted string of a *at call's arguments (the
// folder each name is relative to), in order.
std::vector<std::string> folder_arguments(std::string_view text) {
    std::vector<std::string> folders;
    std::string_view rest = text;
    for (auto quote = rest.find('"'); quote != std::string_view::npos; quote = rest.find('"')) {
        std::string_view before = rest.substr(0, quote);
        while (!before.empty() && (before.back() == ' ' || before.back() == ',')) before.remove_suffix(1);
        const auto start = before.find_last_of(", ");
        folders.emplace_back(before.substr(start == std::string_view::npos ? 0 : start + 1));
        const auto end = rest.find('"', quote + 1);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return folders;
}

// The writes, syncs and renames of one apply, in order, read from strace's
// record. Descriptors are followed from the openat that returned them.
std::vector<TracedCall> traced_apply(const fs::path& client, const fs::path& record) {
    const std::string command = "env ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o '" + record.string() +
                                "' -e trace=openat,openat2,write,pwrite64,fsync,fdatasync,rename,renameat,renameat2 " +
                                std::string(OSTMERE_TEST_PROGRAMS_DIR) + "/apply_driver '" + client.string() +
                                "' apply >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::map<std::string, std::string> open_files;  // descriptor -> path
    // A name as the call gives it: relative to a descriptor of a folder
    // (resolved beneath the held client folder), or a path.
    auto full_path = [&](const std::string& folder, const std::string& name) -> std::string {
        if (name.starts_with('/') || folder == "AT_FDCWD" || folder.empty()) return name;
        const std::string& base = open_files[folder];
        return name == "." ? base : base + "/" + name;
    };
    std::vector<TracedCall> calls;
    std::ifstream in(record);
    for (std::string text; std::getline(in, text);) {
        const auto line = parse_trace_line(text);
        if (!line || line->result.starts_with("-")) continue;  // unfinished, or failed
        const auto paths = quoted_strings(line->arguments);
        const std::string result = line->result.substr(0, line->result.find(' '));
        const auto folders = folder_arguments(line->arguments);
        if ((line->name == "openat" || line->name == "openat2") && !paths.empty()) {
            open_files[result] = full_path(folders[0], paths[0]);
        } else if (line->name == "write" || line->name == "pwrite64") {
            calls.push_back({"write", open_files[first_argument(line->arguments)], ""});
        } else if (line->name == "fsync" || line->name == "fdatasync") {
            calls.push_back({"sync", open_files[first_argument(line->arguments)], ""});
        } else if (line->name == "rename" && paths.size() >= 2) {
            calls.push_back({"rename", paths[0], paths[1]});
        } else if (line->name.starts_with("renameat") && paths.size() >= 2) {
            calls.push_back({"rename", full_path(folders[0], paths[0]), full_path(folders[1], paths[1])});
        }
    }
    return calls;
}

TEST_F(CrashPoints, TheJournalAndTheStagedRecordReachStableStorageBeforeTheirRenames) {
    const fs::path client = fresh_client("traced");
    const std::vector<TracedCall> calls = traced_apply(client, root_ / "strace.txt");

    // For the rename into `target`: its source was written, then synced
    // after its last write, before the rename.
    auto synced_before_rename = [&](const fs::path& target) -> std::optional<std::string> {
        const auto rename = std::ranges::find_if(calls, [&](const TracedCall& c) {
            return c.call == "rename" && c.to == target.string();
        });
        if (rename == calls.end()) return "no rename to " + target.string();
        const std::string& source = rename->path;
        bool wrote = false;
        bool synced = false;
        for (auto c = calls.begin(); c != rename; ++c) {
            if (c->path != source) continue;
            if (c->call == "write") {
                wrote = true;
                synced = false;
            } else if (c->call == "sync") {
                synced = wrote;
            }
        }
        if (!wrote) return "no write to " + source;
        if (!synced) return "no sync of " + source + " between its last write and its rename";
        return std::nullopt;
    };
    EXPECT_EQ(synced_before_rename(client / staging_folder_name / "journal.json"), std::nullopt);
    EXPECT_EQ(synced_before_rename(client / installed_record_name), std::nullopt);
}

}  // namespace
}  // namespace ostmere
