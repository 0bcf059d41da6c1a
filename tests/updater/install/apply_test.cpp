/*
 * Runs the planner, the apply and the recovery on real folders and compares snapshots of the tree
 * before and after. A test fills the client folder and the staging folder inside it, makes the
 * call, then checks the files, the error and what is left of the staging folder. The recovery
 * tests write the journal and backups by hand, to stand for an apply that stopped part way.
 * Numbers tie the pieces together: staged slot n holds the file for fetch list entry n, and backup
 * slot n holds the original moved away by journal operation n.
 */
#include "updater/install/apply.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/os_error.h"
#include "support/apply_scenario.h"
#include "support/temp_folder.h"
#include "support/warning_recorder.h"
#include "updater/install/client_folder.h"
#include "updater/install/journal.h"
#include "updater/install/recovery.h"
#include "updater/install/staging_folder.h"

namespace ostmere {
namespace {

namespace fs = std::filesystem;
using test::BuildFile;

// A file that cannot be opened reads as an empty string and not as a failure, so the expected
// texts below are never empty where the file's presence matters.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates missing parent folders, so a test can write straight into a staging slot. The stream is
// a temporary that closes at the end of the statement, so the text is in the file before the code
// under test reads it.
void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Each test gets its own temporary client folder, and the staging paths are derived from it.
class ApplyTest : public ::testing::Test {
protected:
    const fs::path& client() const { return folder_.path(); }
    StagingFolder staging() const { return StagingFolder(client()); }
    void stage(std::size_t slot, const BuildFile& file) {
        fs::create_directories(staging().files());
        test::write_build_files(staging().files(), {{std::to_string(slot), file.content, file.executable, file.link}});
    }

    test::TempFolder folder_{"ostmere-apply"};
    // Shared and const: tests alter the files that prepare_scenario lays out in the client folder,
    // not the scenario itself.
    const test::ApplyScenario& scenario_ = test::apply_scenario();
};

TEST_F(ApplyTest, PlansAnAddOrReplacePerFetchedEntryThenTheRemovals) {
    test::prepare_scenario(client(), scenario_);
    auto planned = plan_operations(client(), scenario_.fetch_list, scenario_.old_build, scenario_.new_build);
    ASSERT_TRUE(planned) << planned.error().message;
    const std::string data = "Tessil.app/Contents/Resources/Data/";
    // After the path come two flags: whether the client already has the file, and whether a new
    // one goes there. So true, true replaces, false, true adds and true, false removes. Order
    // matters: the seven fetched entries come first and line up with staged slots 0 to 6, and the
    // two removals follow with no staged slot.
    const std::vector<Operation> expected = {
        {"Tessil.app/Contents/MacOS/Tessil", true, true},
        {data + "a.dat", true, true},
        {data + "run.sh", true, true},
        {"Tessil.app/Contents/lib", true, true},
        {"Tessil.app/Contents/current", false, true},
        {data + "new/b.dat", false, true},
        {data + "c.dat", false, true},
        {data + "gone.dat", true, false},
        {data + "old/x.dat", true, false},
    };
    EXPECT_EQ(*planned, expected);
}

TEST_F(ApplyTest, PutsTheNewBuildAndItsInstalledRecordInPlace) {
    test::prepare_scenario(client(), scenario_);
    const auto player_files = test::player_files_in(client());
    // Without this, a listing that found nothing both before and after would compare equal and
    // prove nothing.
    ASSERT_EQ(player_files.size(), scenario_.player_files.size());
    ASSERT_TRUE(apply_staged_update(client(), scenario_.fetch_list, scenario_.old_build, scenario_.new_build));
    const auto expected = test::build_snapshot(scenario_.new_files, scenario_.new_build);
    const auto actual = test::client_snapshot(client());
    EXPECT_EQ(actual, expected) << test::describe_difference(expected, actual);
    EXPECT_EQ(read_text(client() / installed_record_name), write_manifest(scenario_.new_build));
    EXPECT_FALSE(fs::exists(staging().folder()));
    // Files no manifest lists are the very same files afterwards.
    EXPECT_EQ(test::player_files_in(client()), player_files);
}

TEST_F(ApplyTest, WithNothingFetchedAppliesTheInstalledRecordAlone) {
    const std::vector<BuildFile> files = {{"a.dat", "a"}};
    test::write_build_files(client(), files);
    fs::create_directories(staging().files());
    const Manifest manifest = test::manifest_of("2", files);
    // With no old build there is nothing to count as dropped, and an empty fetch list adds
    // nothing, so the plan has no operations.
    auto planned = plan_operations(client(), {}, std::nullopt, manifest);
    ASSERT_TRUE(planned);
    EXPECT_TRUE(planned->empty());

    // An empty plan must still run through the apply, because the installed record has to be
    // written and the staging folder removed.
    ASSERT_TRUE(apply_staged_update(client(), {}, std::nullopt, manifest));
    EXPECT_EQ(read_text(client() / installed_record_name), write_manifest(manifest));
    EXPECT_EQ(read_text(client() / "a.dat"), "a");
    EXPECT_FALSE(fs::exists(staging().folder()));
}

TEST_F(ApplyTest, PlansNoRemovalForADroppedFileThatIsAlreadyGone) {
    const Manifest old_build = test::manifest_of("1", {{"kept", "k"}, {"gone", "g"}});
    const Manifest new_build = test::manifest_of("2", {{"kept", "k"}});
    test::write_build_files(client(), {{"kept", "k"}});
    // The manifests alone call for removing "gone", but it is not on disk. A planned removal would
    // have no file to move to a backup, so the planner has to look at the folder as well.
    auto planned = plan_operations(client(), {}, old_build, new_build);
    ASSERT_TRUE(planned);
    EXPECT_TRUE(planned->empty());
}

TEST_F(ApplyTest, RemovesNothingThatIsTheSameFileAsANewEntryUpToLetterCase) {
    struct Case {
        const char* what;
        std::string dropped;
        std::string kept;
    };
    const std::vector<Case> cases = {
        {"ASCII letters", "Data/Big.DAT", "Data/big.dat"},
        {"accented letters", "Data/\xC3\x89T\xC3\x89.dat", "Data/\xC3\xA9t\xC3\xA9.dat"},        // ÉTÉ, été
        {"Greek final sigma", "Data/\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "Data/\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ, οδος
        {"normalisation", "Data/cafe\xCC\x81.dat", "Data/caf\xC3\xA9.dat"},                          // é decomposed, composed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one client folder, so each starts by emptying it.
        fs::remove_all(client());
        fs::create_directories(client());
        const Manifest old_build = test::manifest_of("1", {{c.dropped, "old"}});
        const Manifest new_build = test::manifest_of("2", {{c.kept, "new"}});

        // A link stands in for a volume that ignores letter case and
        // normalisation: both names canonicalise to one file.
        const std::string kept_name = fs::path(c.kept).filename().string();
        // The link's target is relative to its own folder, Data, so the bare file name reaches the
        // kept file. Removing the dropped name on a volume like this would take away the file that
        // the new build needs.
        test::write_build_files(client(), {{c.kept, "old"}, {c.dropped, kept_name, false, true}});
        auto planned = plan_operations(client(), {}, old_build, new_build);
        ASSERT_TRUE(planned);
        EXPECT_TRUE(planned->empty());

        // Two distinct files whose names differ that way: the dropped one goes.
        fs::remove(client() / c.dropped);
        test::write_build_files(client(), {{c.dropped, "old"}});
        // The manifests are the same as before and only the disk has changed, yet the answer
        // flips. The decision must therefore come from which file each name reaches, not from
        // comparing the names with case folded.
        planned = plan_operations(client(), {}, old_build, new_build);
        ASSERT_TRUE(planned);
        EXPECT_EQ(*planned, (std::vector<Operation>{{c.dropped, true, false}}));
    }
}

TEST_F(ApplyTest, RefusesAFolderWhereAFileIsFetchedOrDroppedAndTouchesNothing) {
    struct Case {
        const char* what;
        std::string folder;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"fetched entry", "Tessil.app/Contents/Resources/Data/c.dat", "Un directorio ocupa la ruta de un archivo"},
        {"dropped entry", "Tessil.app/Contents/Resources/Data/gone.dat",
         "Un directorio reemplazó un archivo administrado"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(client());
        fs::create_directories(client());
        test::prepare_scenario(client(), scenario_);
        // The c.dat case is an addition, so there is no file yet and this call does nothing; for
        // gone.dat it removes the real file. Both then get a folder with something in it at that
        // path.
        fs::remove(client() / c.folder);
        fs::create_directories(client() / c.folder / "inside");
        const auto before = test::snapshot_tree(client());

        auto applied = apply_staged_update(client(), scenario_.fetch_list, scenario_.old_build, scenario_.new_build);
        ASSERT_FALSE(applied);
        EXPECT_EQ(applied.error().message, c.error);
        EXPECT_EQ(test::snapshot_tree(client()), before);
        // A journal left here would make the next recovery act on an update that never began.
        EXPECT_FALSE(fs::exists(staging().journal()));
    }
}

TEST_F(ApplyTest, RollsBackAtOnceWhenARenameFails) {
    test::prepare_scenario(client(), scenario_);
    const auto player_files = test::player_files_in(client());
    const std::size_t last = scenario_.fetch_list.size() - 1;
    // With the last staged file missing, the earlier entries are already in place when the apply
    // fails, so the rollback has real work to undo.
    fs::remove(staging().staged_slot(last));

    auto applied = apply_staged_update(client(), scenario_.fetch_list, scenario_.old_build, scenario_.new_build);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().message, os_error(ENOENT, staging().staged_slot(last)).message);
    const auto expected = test::build_snapshot(scenario_.old_files, scenario_.old_build);
    // The old build must be back when the failed call returns; no recovery is run here.
    EXPECT_EQ(test::client_snapshot(client()), expected);
    EXPECT_FALSE(fs::exists(staging().folder()));
    EXPECT_EQ(test::player_files_in(client()), player_files);
}

TEST_F(ApplyTest, ReportsBothErrorsWhenTheRollbackFailsToo) {
    // Slot 0 is a folder, which the apply moves into place and the rollback
    // cannot remove as a file; slot 1 is missing, which stops the apply.
    const std::vector<FileEntry> fetch_list = {test::entry_of({"d1", "x"}), test::entry_of({"x.dat", "x"})};
    // This one call creates the staging folders as well as slot 0, which becomes a folder with a
    // child.
    fs::create_directories(staging().staged_slot(0) / "inside");
    const Manifest manifest = test::manifest_of("2", {{"d1", "x"}, {"x.dat", "x"}});

    auto applied = apply_staged_update(client(), fetch_list, std::nullopt, manifest);
    ASSERT_FALSE(applied);
    // The error that stopped the apply comes first and the rollback's is joined to it, so neither
    // hides the other. EISDIR is what Linux reports for unlinking a folder; other systems may
    // report EPERM.
    EXPECT_EQ(applied.error().message, os_error(ENOENT, staging().staged_slot(1)).message +
                                           "; recuperación pendiente: " + os_error(EISDIR, client() / "d1").message);
    EXPECT_TRUE(fs::exists(staging().journal()));  // left for the next run's recovery
}

TEST_F(ApplyTest, WarnsOfAStagingFolderItCannotRemoveAndStillSucceeds) {
    test::prepare_scenario(client(), scenario_);
    // An immutable file cannot be removed even by root.
    const fs::path stuck = staging().folder() / "stuck";
    write_text(stuck, "");
    const std::string quoted = "'" + stuck.string() + "'";
    // Setting the flag needs both the privilege and a file system that supports it; where the
    // command fails, the test is skipped.
    if (std::system(("chattr +i " + quoted + " 2>/dev/null").c_str()) != 0) {
        GTEST_SKIP() << "the file system does not support immutable files";
    }
    test::WarningRecorder warnings;
    testing::internal::CaptureStderr();
    auto applied =
        apply_staged_update(client(), scenario_.fetch_list, scenario_.old_build, scenario_.new_build, &warnings);
    const std::string error_stream = testing::internal::GetCapturedStderr();
    // The flag comes off before the assertions below, since one that returned early would leave a
    // file that the temporary folder's own removal could not delete.
    ASSERT_EQ(std::system(("chattr -i " + quoted).c_str()), 0);

    ASSERT_TRUE(applied) << applied.error().message;
    EXPECT_EQ(error_stream, "") << "the engine wrote to stderr itself";
    // The leftover must be reported once, through the recorder passed to the apply, while the call
    // itself still succeeds.
    ASSERT_EQ(warnings.warnings.size(), 1u);
    const Error& warning = warnings.warnings.front();
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // check.
    EXPECT_EQ(warning.message.rfind("update cleanup deferred: ", 0), 0u) << warning.message;
    EXPECT_EQ(warning.message.find('\n'), std::string::npos) << warning.message;
    EXPECT_EQ(warning.cause, "errno 1: Operation not permitted");
    EXPECT_EQ(test::client_snapshot(client()), test::build_snapshot(scenario_.new_files, scenario_.new_build));
    // The journal must be gone even though its folder remains. If it were still there, the
    // recovery below would take the update for an unfinished one and undo it.
    EXPECT_FALSE(fs::exists(staging().journal()));

    // The next run's recovery only removes what is left.
    ASSERT_TRUE(recover_staging(client()));
    EXPECT_FALSE(fs::exists(staging().folder()));
    EXPECT_EQ(test::client_snapshot(client()), test::build_snapshot(scenario_.new_files, scenario_.new_build));
}

class RecoveryTest : public ApplyTest {
protected:
    // Writes straight to the journal's final name, without the draft. An operation's place in the
    // list is also its backup slot number, so a test has to keep the two in step.
    void write_journal_file(const std::vector<Operation>& operations) {
        write_text(staging().journal(), write_journal(operations));
    }
};

TEST_F(RecoveryTest, DoesNothingWithoutAStagingFolderAndRemovesOneWithoutJournal) {
    // The staging folder does not exist yet, which must count as success and not as an error.
    ASSERT_TRUE(recover_staging(client()));
    write_text(staging().staged_slot(0), "partial download");
    ASSERT_TRUE(recover_staging(client()));
    EXPECT_FALSE(fs::exists(staging().folder()));
}

TEST_F(RecoveryTest, DropsAHalfWrittenJournalDraftWithTheStagingFolder) {
    // A power loss while the journal was written leaves only the draft, before
    // any rename: the client is untouched and the next run starts clean.
    write_text(client() / "a.dat", "old");
    write_text(staging().staged_slot(0), "new");
    write_text(staging().journal_draft(), "[{\"path\":\"a.d");
    // This snapshot has to leave the staging folder out, as the folder exists now but is gone when
    // the two are compared.
    const auto before = test::client_snapshot(client());
    ASSERT_TRUE(recover_staging(client()));
    EXPECT_FALSE(fs::exists(staging().folder()));
    EXPECT_EQ(test::client_snapshot(client()), before);
}

TEST_F(RecoveryTest, RefusesAStagingFolderThatIsAFileOrALink) {
    for (const bool as_link : {false, true}) {
        SCOPED_TRACE(as_link ? "link" : "file");
        // Does nothing on the first pass; on the second it clears the file left by the first, so
        // that the link can be created.
        fs::remove_all(staging().folder());
        if (as_link) {
            fs::create_directories(client() / "elsewhere");
            // The link leads to a real folder, so a check that followed it would find nothing
            // wrong. Recovery has to look at the link itself.
            fs::create_directory_symlink("elsewhere", staging().folder());
        } else {
            write_text(staging().folder(), "");
        }
        auto recovered = recover_staging(client());
        ASSERT_FALSE(recovered);
        EXPECT_EQ(recovered.error().message, "Carpeta temporal inválida");
        // Reads the status of the link and not of its target, so this proves that the refusal left
        // the entry itself in place.
        EXPECT_TRUE(fs::exists(fs::symlink_status(staging().folder())));
    }
}

TEST_F(RecoveryTest, UndoesEachKindOfOperationFromTheLastToTheFirst) {
    // The state of an apply that completed its renames but not the journal's
    // removal: an add, a replace, a removal and the record, each with its backup.
    write_text(client() / "added", "new");
    write_text(client() / "replaced", "new");
    write_text(client() / installed_record_name, "new record");
    // Slots start at 1 because operation 0 added a file and so had no original to back up.
    write_text(staging().backup_slot(1), "old");
    write_text(staging().backup_slot(2), "removed");
    write_text(staging().backup_slot(3), "old record");
    write_text(client() / "untouched", "old");  // had_original, never reached: no backup
    // The flags and the backups together decide each undo. "added" had no original, so it is
    // deleted; slots 1 to 3 go back over or into their targets. "untouched" had an original but
    // has no backup, so the file in place is that original and must stay.
    write_journal_file({{"added", false, true},
                        {"replaced", true, true},
                        {"removed", true, false},
                        {std::string(installed_record_name), true, true},
                        {"untouched", true, true}});

    ASSERT_TRUE(recover_staging(client()));
    EXPECT_FALSE(fs::exists(client() / "added"));
    EXPECT_EQ(read_text(client() / "replaced"), "old");
    EXPECT_EQ(read_text(client() / "removed"), "removed");
    EXPECT_EQ(read_text(client() / installed_record_name), "old record");
    EXPECT_EQ(read_text(client() / "untouched"), "old");
    EXPECT_FALSE(fs::exists(staging().folder()));
}

TEST_F(RecoveryTest, MovesABackupIntoPlaceWhenItsTargetIsAlreadyGone) {
    write_text(staging().backup_slot(0), "old");
    // Neither the file nor its parent folders exist in the client, so recovery has to create
    // Data/deep before it can move the backup there.
    write_journal_file({{"Data/deep/file", true, true}});
    ASSERT_TRUE(recover_staging(client()));
    EXPECT_EQ(read_text(client() / "Data/deep/file"), "old");
    EXPECT_FALSE(fs::exists(staging().folder()));
}

TEST_F(RecoveryTest, WithAnEmptyJournalOnlyRemovesTheStagingFolder) {
    write_text(client() / "a.dat", "a");
    write_text(staging().staged_slot(0), "staged");
    // An empty list is a valid journal with nothing to undo, unlike an unreadable one, so the
    // staging folder may go.
    write_text(staging().journal(), "[]");
    const auto before = test::client_snapshot(client());
    ASSERT_TRUE(recover_staging(client()));
    EXPECT_EQ(test::client_snapshot(client()), before);
    EXPECT_FALSE(fs::exists(staging().folder()));
}

TEST_F(RecoveryTest, LeavesEverythingAsItIsWhenTheJournalIsUnreadable) {
    write_text(client() / "a.dat", "new");
    write_text(staging().backup_slot(0), "old");
    // This is valid JSON, but the entry gives only two of an operation's three values, so it is
    // refused. Slot 0 may hold the last copy of the old file, which is why nothing may be deleted
    // on this error.
    write_text(staging().journal(), "[{\"path\":\"a.dat\",\"had_original\":true}]");
    const auto before = test::snapshot_tree(client());
    // The second attempt shows that a refused recovery leaves the state such that the next run
    // meets the same error.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto recovered = recover_staging(client());
        ASSERT_FALSE(recovered);
        // The expected message comes from the journal reader itself, so this checks that recovery
        // passes the error on unchanged.
        EXPECT_EQ(recovered.error().message, read_journal(read_text(staging().journal())).error().message);
        EXPECT_EQ(test::snapshot_tree(client()), before);
    }
}

TEST_F(RecoveryTest, StopsAtABackupSlotItCannotLookAtAndTouchesNothing) {
    // A backup folder that is a file: looking at slot 0 fails with ENOTDIR,
    // which is not "no backup".
    write_text(client() / "replaced", "new");
    // If this error were taken for a missing backup, as with "untouched" above, the new file would
    // stay and the staging folder would be deleted along with its journal.
    write_text(staging().backup(), "not a folder");
    write_journal_file({{"replaced", true, true}});
    const auto before = test::snapshot_tree(client());

    auto recovered = recover_staging(client());

    ASSERT_FALSE(recovered);
    EXPECT_EQ(recovered.error().message, os_error(ENOTDIR, staging().backup_slot(0)).message);
    EXPECT_EQ(test::snapshot_tree(client()), before);
}

}  // namespace
}  // namespace ostmere
