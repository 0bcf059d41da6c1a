/*
 * Checks how content already on disk is found and then used in place of a download.
 * find_local_content gathers places from the client files the scan found fine, the files it
 * hashed, removed files of the installed build and seed folders, and returns a LocalContent that
 * answers by hash and size. locally_held then picks the entries of a fetch list that such a
 * LocalContent covers, and stage_from_local_content copies them into slots numbered by their place
 * in that list. It returns the indexes it had to refuse. The two halves are tested apart: the
 * staging tests fill LocalContent by hand.
 */
#include "updater/scan/local_content.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "platform/file_status.h"
#include "support/manifest_builder.h"
#include "support/temp_folder.h"
#include "support/transfer_fixture.h"
#include "support/warning_recorder.h"
#include "updater/install/local_staging.h"
#include "updater/install/staging_folder.h"

namespace ostmere {
namespace {

namespace fs = std::filesystem;

const std::string kPack = test::pattern_bytes(70'000, 7);
// Since both contents pass a filter by size, a test that swaps one for the other shows whether the
// hash was really looked at.
const std::string kOther = test::pattern_bytes(70'000, 8);  // the same size as kPack

// Gives a copy of the entry. ADD_FAILURE marks the test failed without stopping it, so an unknown
// path still has to return something, and an empty entry serves.
FileEntry entry_of(const Manifest& manifest, std::string_view path) {
    for (const FileEntry& entry : manifest.files) {
        if (entry.path == path) return entry;
    }
    ADD_FAILURE() << "no entry " << path;
    return {};
}

// The path must exist: EXPECT only records a failure, and the dereferences below run all the same.
// A link gives its own stamp, not that of the file it points to.
Stamp stamp_at(const fs::path& path) {
    auto status = status_no_follow(path);
    EXPECT_TRUE(status && *status);
    return *stamp_of(**status);
}

// The client files of one search: an installed build and the one to install.
class LocalContentSearchTest : public ::testing::Test {
protected:
    fs::path client() const { return temp_ / "client"; }

    // Runs one search with the fixture's shared state. visited_ is emptied so that folders seen by
    // an earlier call don't count in this one, while cache_ and progress_ carry over: labels from
    // several calls in one test would add up. std::nullopt for installed means there is no record
    // of an earlier build, so no removed files to look at.
    Result<LocalContent> search(const Manifest& manifest, const std::vector<FileEntry>& fetch_list,
                                const std::optional<Manifest>& installed,
                                std::vector<fs::path> seed_folders = {}, std::vector<HashedFile> hashed = {}) {
        visited_.clear();
        return find_local_content(LocalContentSearch{.client_folder = client(),
                                                     .manifest = manifest,
                                                     .fetch_list = fetch_list,
                                                     .installed_record = installed,
                                                     .scan_hashed = hashed,
                                                     .cache = cache_,
                                                     .seed_folders = seed_folders,
                                                     .cancel_requested = &cancel_,
                                                     .progress = &progress_,
                                                     .warnings = &warnings_},
                                  visited_);
    }

    // The files the search hashed, as its progress names them.
    std::vector<std::string> hashed_labels() const {
        std::vector<std::string> labels;
        const std::string prefix = "Buscando archivos locales · ";
        for (const auto& received : progress_.received()) {
            if (received.progress.detail.starts_with(prefix)) {
                labels.push_back(received.progress.detail.substr(prefix.size()));
            }
        }
        return labels;
    }

    test::TempFolder temp_{"ostmere-local-content"};
    // Empty until a test puts a proof in it, so a test that doesn't gets no help from the cache.
    VerificationCache cache_;
    VisitedFolders visited_;
    std::atomic<bool> cancel_{false};
    test::RecordingSink progress_;
    test::WarningRecorder warnings_;
};

// Neither path needs to exist, as the index takes what add tells it. Adding the same hash and size
// again leaves the first place standing, and the right hash with a size one byte larger finds
// nothing.
TEST(LocalContent, FindsAContentOnlyWithItsSizeAndKeepsTheFirstPlace) {
    LocalContent content;
    const std::string hash = sha256_hex(kPack);
    content.add(hash, kPack.size(), "/first");
    content.add(hash, kPack.size(), "/second");

    ASSERT_NE(content.find(hash, kPack.size()), nullptr);
    EXPECT_EQ(*content.find(hash, kPack.size()), fs::path("/first"));
    EXPECT_EQ(content.find(hash, kPack.size() + 1), nullptr);
    EXPECT_EQ(content.find(sha256_hex(kOther), kOther.size()), nullptr);
}

TEST_F(LocalContentSearchTest, FindsAFileTheScanFoundFineForADuplicateWithoutReadingIt) {
    const Manifest manifest =
        test::ManifestBuilder().client().file("Tessil.app/a.dat", kPack).file("Tessil.app/copy.dat", kPack).build();
    // The fine file's bytes are not the manifest's: only the scan's word counts here.
    test::write_file(client() / "Tessil.app/a.dat", kOther);

    // Only copy.dat is in the fetch list. That a.dat is in the manifest but not in the list is
    // what tells the search the scan found it fine.
    auto found = search(manifest, {entry_of(manifest, "Tessil.app/copy.dat")}, std::nullopt);

    ASSERT_TRUE(found) << found.error().message;
    const FileEntry copy = entry_of(manifest, "Tessil.app/copy.dat");
    ASSERT_NE(found->find(copy.sha256, copy.size), nullptr);
    EXPECT_EQ(*found->find(copy.sha256, copy.size), client() / "Tessil.app/a.dat");
    EXPECT_TRUE(hashed_labels().empty());
}

// Two sources in one search, neither of which needs a read. old.dat is in the installed build but
// not in the new manifest, which makes it a removed file, and its content is wanted again under
// the name new.dat.
TEST_F(LocalContentSearchTest, TakesWhatTheScanHashedAndWhatTheCacheVouchesForARemovedFile) {
    const Manifest installed = test::ManifestBuilder().client().file("Tessil.app/old.dat", kPack).build();
    const Manifest manifest = test::ManifestBuilder()
                                  .client()
                                  .file("Tessil.app/new.dat", kPack)
                                  .file("Tessil.app/swap.dat", kOther)
                                  .build();
    test::write_file(client() / "Tessil.app/old.dat", kPack);
    // The cache's proof stands for the file while its stamp holds.
    cache_.files.insert_or_assign("Tessil.app/old.dat",
                                  Verified(sha256_hex(kPack), stamp_at(client() / "Tessil.app/old.dat")));
    // Nothing is ever written at this path, so the search can only have taken the place from the
    // scan's own result.
    const HashedFile read{.local = "/elsewhere/swap", .size = kOther.size(), .sha256 = sha256_hex(kOther)};

    auto found = search(manifest, {entry_of(manifest, "Tessil.app/new.dat"), entry_of(manifest, "Tessil.app/swap.dat")},
                        installed, {}, {read});

    ASSERT_TRUE(found) << found.error().message;
    ASSERT_NE(found->find(sha256_hex(kPack), kPack.size()), nullptr);
    EXPECT_EQ(*found->find(sha256_hex(kPack), kPack.size()), client() / "Tessil.app/old.dat");
    ASSERT_NE(found->find(sha256_hex(kOther), kOther.size()), nullptr);
    EXPECT_EQ(*found->find(sha256_hex(kOther), kOther.size()), fs::path("/elsewhere/swap"));
    EXPECT_TRUE(hashed_labels().empty());
}

// Both the installed record and the cache say old.dat holds kPack, while the disk holds kOther.
// The search must believe neither and read the file.
TEST_F(LocalContentSearchTest, HashesARemovedFileWhoseStampIsNoLongerTheOneTheCacheProved) {
    const Manifest installed = test::ManifestBuilder().client().file("Tessil.app/old.dat", kPack).build();
    const Manifest manifest = test::ManifestBuilder().client().file("Tessil.app/new.dat", kOther).build();
    test::write_file(client() / "Tessil.app/old.dat", kOther);
    Stamp stale = stamp_at(client() / "Tessil.app/old.dat");
    // One step off in the modification time is enough to make the stamp differ from the file's,
    // and so to void the proof.
    stale.modified -= 1;
    // The proof was for other bytes, before the file changed.
    cache_.files.insert_or_assign("Tessil.app/old.dat", Verified(sha256_hex(kPack), stale));

    auto found = search(manifest, {entry_of(manifest, "Tessil.app/new.dat")}, installed);

    ASSERT_TRUE(found) << found.error().message;
    // Trusting the old proof would have listed the file under kPack's hash, and staging would then
    // have been sent to the wrong bytes.
    EXPECT_EQ(found->find(sha256_hex(kPack), kPack.size()), nullptr);
    ASSERT_NE(found->find(sha256_hex(kOther), kOther.size()), nullptr);
    EXPECT_EQ(hashed_labels(), std::vector<std::string>{"Tessil.app/old.dat"});
}

// Both files are removed ones with no proof in the cache, so only a read can tell their content.
// The one content wanted has 70,000 bytes; small.dat has 5 and can't be it, so the search spends
// no read on it.
TEST_F(LocalContentSearchTest, HashesARemovedFileOnlyWhenItsSizeIsOneToFind) {
    const Manifest installed = test::ManifestBuilder()
                                   .client()
                                   .file("Tessil.app/old.dat", kPack)
                                   .file("Tessil.app/small.dat", "short")
                                   .build();
    const Manifest manifest = test::ManifestBuilder().client().file("Tessil.app/new.dat", kPack).build();
    test::write_file(client() / "Tessil.app/old.dat", kPack);
    test::write_file(client() / "Tessil.app/small.dat", "short");

    auto found = search(manifest, {entry_of(manifest, "Tessil.app/new.dat")}, installed);

    ASSERT_TRUE(found) << found.error().message;
    ASSERT_NE(found->find(sha256_hex(kPack), kPack.size()), nullptr);
    EXPECT_EQ(*found->find(sha256_hex(kPack), kPack.size()), client() / "Tessil.app/old.dat");
    // One label, for old.dat: small.dat was passed over before any hashing.
    EXPECT_EQ(hashed_labels(), std::vector<std::string>{"Tessil.app/old.dat"});
}

TEST_F(LocalContentSearchTest, TakesASeedFolderFileByHashAnywhereAndPassesOverOtherContent) {
    const Manifest manifest = test::ManifestBuilder()
                                  .client()
                                  .file("Tessil.app/a.dat", kPack)
                                  .file("Tessil.app/b.dat", kOther)
                                  .build();
    const fs::path seed = temp_ / "seed";
    // The path has nothing in common with a.dat's, so only the hash can link the two.
    test::write_file(seed / "Moved/Deep/pack", kPack);
    // Same size as b.dat, other bytes: hashed, never taken.
    std::string altered = kOther;
    // One changed bit keeps the size and gives another hash. The file also lies at exactly the
    // path b.dat has in the build, which must not count in its favour.
    altered[100] ^= 1;
    test::write_file(seed / "Tessil.app/b.dat", altered);

    auto found = search(manifest, {entry_of(manifest, "Tessil.app/a.dat"), entry_of(manifest, "Tessil.app/b.dat")},
                        std::nullopt, {seed});

    ASSERT_TRUE(found) << found.error().message;
    ASSERT_NE(found->find(sha256_hex(kPack), kPack.size()), nullptr);
    EXPECT_EQ(*found->find(sha256_hex(kPack), kPack.size()), seed / "Moved/Deep/pack");
    EXPECT_EQ(found->find(sha256_hex(kOther), kOther.size()), nullptr);
    // Only the pack is listed: the altered file isn't kept under its own hash either, since no
    // entry asks for it.
    EXPECT_EQ(found->size(), 1u);
}

TEST_F(LocalContentSearchTest, NeverFollowsALinkInASeedFolder) {
    const fs::path seed = temp_ / "seed";
    // create_symlink doesn't make missing parent folders, so the seed folder has to be there
    // first.
    fs::create_directories(seed);
    // Lies beside the seed folder, not in it, so the link is the only way the search could reach
    // it.
    const fs::path outside = temp_ / "outside.dat";
    // The link's own size is its text's length: the content it points to has
    // that length too, so only the kind of file keeps it out.
    const std::string content(outside.string().size(), 'q');
    test::write_file(outside, content);
    fs::create_symlink(outside, seed / "link.dat");
    const Manifest manifest = test::ManifestBuilder().client().file("Tessil.app/a.dat", content).build();

    auto found = search(manifest, {entry_of(manifest, "Tessil.app/a.dat")}, std::nullopt, {seed});

    ASSERT_TRUE(found) << found.error().message;
    EXPECT_TRUE(found->empty());
    // No label means the link wasn't even read, rather than read and then turned down.
    EXPECT_TRUE(hashed_labels().empty());
}

// A seed folder that can't be used fails the whole search instead of being skipped, and the
// message names the folder. The two cases are a path where nothing exists and one that holds a
// plain file.
TEST_F(LocalContentSearchTest, RefusesASeedFolderThatIsMissingOrNotAFolder) {
    const Manifest manifest = test::ManifestBuilder().client().file("Tessil.app/a.dat", kPack).build();
    test::write_file(temp_ / "plain", "x");
    for (const fs::path& folder : {temp_ / "missing", temp_ / "plain"}) {
        auto found = search(manifest, {entry_of(manifest, "Tessil.app/a.dat")}, std::nullopt, {folder});
        ASSERT_FALSE(found) << folder;
        EXPECT_EQ(found.error().message, "Carpeta de origen local inválida: " + folder.string());
    }
}

// --- staging from local content ------------------------------------------------

class LocalStagingTest : public ::testing::Test {
protected:
    fs::path slots() const { return temp_ / "files"; }

    // Returns the indexes into fetch_list of the entries that couldn't be staged; an error is kept
    // for a failure of the whole run. locally_held gets the same list and the same content,
    // because its indexes mean nothing for any other list. The slots' folder is created here, so a
    // test can look into it whatever was staged.
    Result<std::vector<std::size_t>> stage(const std::vector<FileEntry>& fetch_list, const LocalContent& content) {
        fs::create_directories(slots());
        return stage_from_local_content(LocalStaging{.fetch_list = fetch_list,
                                                     .content = content,
                                                     .staging_files_folder = slots(),
                                                     .cancel_requested = cancel_,
                                                     .progress = progress_},
                                        locally_held(fetch_list, content));
    }

    test::TempFolder temp_{"ostmere-local-staging"};
    std::atomic<bool> cancel_{false};
    test::RecordingSink progress_;
};

TEST_F(LocalStagingTest, CopiesEachHeldContentIntoItsSlotWithTheEntrysExecutableBit) {
    const Manifest manifest = test::ManifestBuilder()
                                  .client()
                                  .file("Tessil.app/run.dat", kPack, true)
                                  .file("Tessil.app/far.dat", kOther)
                                  .build();
    test::write_file(temp_ / "source", kPack);
    LocalContent content;
    content.add(sha256_hex(kPack), kPack.size(), temp_ / "source");
    // far.dat is put first although nothing local holds it, so run.dat has index 1. A slot
    // numbered by counting the copies made would come out as 0 and show up here.
    const std::vector<FileEntry> fetch_list = {entry_of(manifest, "Tessil.app/far.dat"),
                                               entry_of(manifest, "Tessil.app/run.dat")};

    // The braces give a list with the one element 1, the index of run.dat, not a list of length 1.
    EXPECT_EQ(locally_held(fetch_list, content), std::vector<std::size_t>{1});
    auto refused = stage(fetch_list, content);

    ASSERT_TRUE(refused) << refused.error().message;
    EXPECT_TRUE(refused->empty());
    EXPECT_EQ(test::read_file(StagingFolder::slot(slots(), 1)), kPack);
    struct stat info {};
    ASSERT_EQ(::stat(StagingFolder::slot(slots(), 1).c_str(), &info), 0);
    // The mask drops the file type and keeps the permission bits. 0755 follows from the true given
    // to run.dat in the manifest.
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    // far.dat was never held, so it gets no slot and isn't among the refused either: that list
    // covers only entries staging tried.
    EXPECT_FALSE(fs::exists(StagingFolder::slot(slots(), 0)));
    // The source is copied, never moved.
    EXPECT_EQ(test::read_file(temp_ / "source"), kPack);
}

TEST_F(LocalStagingTest, SendsBackAnEntryWhoseSourceChangedOrWentAwayAndLeavesNoSlot) {
    const Manifest manifest =
        test::ManifestBuilder().client().file("Tessil.app/a.dat", kPack).file("Tessil.app/b.dat", kOther).build();
    // Looked at when it held the content; changed since (same size, so only the hash tells).
    std::string changed = kPack;
    // Flips one bit of one byte and leaves the length at 70,000.
    changed[5] ^= 1;
    test::write_file(temp_ / "changed", changed);
    LocalContent content;
    content.add(sha256_hex(kPack), kPack.size(), temp_ / "changed");
    // No file is ever written at this path, which stands for a source that vanished between the
    // search and the staging.
    content.add(sha256_hex(kOther), kOther.size(), temp_ / "gone");
    const std::vector<FileEntry> fetch_list = {entry_of(manifest, "Tessil.app/a.dat"),
                                               entry_of(manifest, "Tessil.app/b.dat")};

    // Both sources fail, yet the call succeeds: a refused entry is an ordinary outcome that the
    // caller reads from the list.
    auto refused = stage(fetch_list, content);

    ASSERT_TRUE(refused) << refused.error().message;
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(*refused, (std::vector<std::size_t>{0, 1}));
    // A slot left behind would hold bytes that aren't the entry's, so a refused entry must leave
    // nothing under its number.
    EXPECT_FALSE(fs::exists(StagingFolder::slot(slots(), 0)));
    EXPECT_FALSE(fs::exists(StagingFolder::slot(slots(), 1)));
}

}  // namespace
}  // namespace ostmere
