/*
 * Tests the cache that lets a scan skip hashing a file whose size and times still match the record
 * of an earlier hash. Many tests follow the order of a real run: load the cache for a given time,
 * scan a client folder against a manifest, save, and read the saved file back. Several plant a
 * record whose hash does not fit the content on disk, so the scan's result shows whether the file
 * was read or the cache believed. Others pin the JSON form, the map that stores the paths, the
 * durability of a save, and the scan's treatment of links, folders, progress and cancel.
 */
#include "updater/scan/verification_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_system.h"
#include "support/apply_scenario.h"
#include "support/power_loss_file_system.h"
#include "support/temp_folder.h"
#include "updater/install/client_folder.h"
#include "updater/scan/hash_file.h"
#include "updater/scan/verify.h"

namespace ostmere {
namespace {

namespace fs = std::filesystem;
using test::BuildFile;

// A fixed time handed to load and save, so the ages in these tests are exact and do not depend on
// the machine's clock.
constexpr std::uint64_t now = 1'700'000'000;

// Reads in binary so that contents compare byte for byte. A file that cannot be opened gives an
// empty string.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A new file each time: truncating a large file makes ext4 flush it on close.
void write_text(const fs::path& path, const std::string& text) {
    fs::remove(path);
    std::ofstream(path, std::ios::binary) << text;
}

class RecordingSink final : public ProgressSink {
public:
    void send(Progress progress) override { messages.push_back(std::move(progress)); }
    std::vector<Progress> messages;
};

class VerificationCacheTest : public ::testing::Test {
protected:
    // Writes the file and returns the manifest entry for the same content, so entry and disk agree
    // until the test changes one of them.
    FileEntry put(const BuildFile& file) {
        test::write_build_files(client(), {file});
        return test::entry_of(file);
    }
    // The result is nested: the outer level is a failed call, the inner one an absent path. Either
    // marks the test as failed and yields a default status, so nothing empty is dereferenced.
    FileStatus status(const std::string& path) {
        auto found = status_no_follow(client() / path);
        EXPECT_TRUE(found && *found) << path;
        return found && *found ? **found : FileStatus{};
    }
    // A cache that proves `entry` for the file as it is now.
    VerificationCache cache_proving(const FileEntry& entry, std::uint64_t audited) {
        VerificationCache cache;
        cache_record(cache, entry, status(entry.path));
        cache.audited = audited;
        return cache;
    }
    // Leaves the thread count at the default of ScanOptions. The folders visited are forgotten
    // after the call, and the cache is updated in place for the caller to inspect or save.
    Result<std::vector<FileEntry>> scan(const Manifest& manifest, VerificationCache& cache,
                                        ProgressSink* progress = nullptr, const std::atomic<bool>* cancel = nullptr) {
        VisitedFolders visited;
        return verify_client_files(ScanOptions{.client_folder = client(), .cancel_requested = cancel, .progress = progress},
                                   manifest, cache, visited);
    }
    const fs::path& client() const { return folder_.path(); }
    fs::path cache_path() const { return client() / verification_cache_name; }

    test::TempFolder folder_{"ostmere-cache"};
};

TEST_F(VerificationCacheTest, IsUsedUpTo86399SecondsAfterItsAuditAndNeverWhenDatedInTheFuture) {
    const FileEntry entry = put({"a.dat", "content"});
    struct Case {
        // The limit is one day, 86,400 seconds: an age of 86,399 is still used, and 86,400 is not.
        std::int64_t age;  // now - audited
        bool used;
    };
    for (const Case& c : std::vector<Case>{{0, true}, {86'399, true}, {86'400, false}, {200'000, false}, {-1, false}}) {
        SCOPED_TRACE(c.age);
        // The age becomes unsigned in this subtraction, so -1 wraps round and now - c.age is now +
        // 1, an audit one second in the future.
        write_text(cache_path(), write_verification_cache(cache_proving(entry, now - c.age)));
        const VerificationCache loaded = load_verification_cache(client(), false, now);
        EXPECT_EQ(loaded.files.size(), c.used ? 1u : 0u);
        // A refused cache also loses its audit time. It comes back as 0, the same as when there
        // was no file.
        EXPECT_EQ(loaded.audited, c.used ? now - c.age : 0u);
        // Neither loading nor refusing a file counts as a change.
        EXPECT_FALSE(loaded.changed);
    }
}

TEST_F(VerificationCacheTest, ReadsAFileOfExactly32MiBAndIgnoresOneByteMore) {
    const FileEntry entry = put({"a.dat", "content"});
    const std::string text = write_verification_cache(cache_proving(entry, now));
    for (const std::uint64_t size : {verification_cache_max_bytes, verification_cache_max_bytes + 1}) {
        SCOPED_TRACE(size);
        // An unknown member fills the file up to the size.
        std::string padded = text.substr(0, text.size() - 1) + ",\"padding\":\"";
        padded.reserve(size);
        // The two bytes held back are the closing quote and brace, so the text ends at exactly the
        // wanted size and stays valid JSON. The longer file can then be refused for its length
        // alone.
        padded.append(size - padded.size() - 2, 'p').append("\"}");
        write_text(cache_path(), padded);
        ASSERT_EQ(fs::file_size(cache_path()), size);
        EXPECT_EQ(load_verification_cache(client(), false, now).files.size(),
                  size == verification_cache_max_bytes ? 1u : 0u);
    }
}

TEST_F(VerificationCacheTest, GivesTheEmptyCacheForEveryUnusableFile) {
    const FileEntry entry = put({"a.dat", "content"});
    const std::string good = write_verification_cache(cache_proving(entry, now));
    struct Case {
        const char* what;
        // Plants the unusable file. The loop clears the path beforehand, so "missing" has nothing
        // to do.
        std::function<void()> make;
    };
    const std::vector<Case> cases = {
        {"missing", [&] {}},
        {"a folder", [&] { fs::create_directory(cache_path()); }},
        {"a link to a good cache", [&] { write_text(client() / "elsewhere", good);
                                         // The target holds a usable cache, so the link itself is
                                         // the one reason to refuse it.
                                         fs::create_symlink("elsewhere", cache_path()); }},
        {"not JSON", [&] { write_text(cache_path(), "{\"audited\":"); }},
        {"a missing key", [&] { write_text(cache_path(), "{\"audited\":" + std::to_string(now) + "}"); }},
        {"a repeated key", [&] { write_text(cache_path(), "{\"audited\":1,\"audited\":1,\"files\":{}}"); }},
        {"a repeated path", [&] {
             // The good text ends in two braces, one for the files object and one for the whole.
             // Cutting them off leaves the a.dat member alone, which is then written twice:
             // {"audited":N,"files":{"a.dat":R,"a.dat":R}}.
             const auto at = good.find("\"a.dat\":");
             const std::string member = good.substr(at, good.size() - 2 - at);
             write_text(cache_path(), good.substr(0, good.size() - 2) + "," + member + "}}");
         }},
        {"trailing characters", [&] { write_text(cache_path(), good + "x"); }},
        {"a hash one character short", [&] {
             std::string text = good;
             // The searched text is 10 characters long, so this erases the first digit of the hash
             // and leaves 63 of 64.
             text.erase(text.find("\"sha256\":\"") + 10, 1);
             write_text(cache_path(), text);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The case before may have left a folder or a link here. remove_all takes both and does
        // not follow the link.
        fs::remove_all(cache_path());
        c.make();
        const VerificationCache loaded = load_verification_cache(client(), false, now);
        EXPECT_TRUE(loaded.files.empty());
        EXPECT_EQ(loaded.audited, 0u);
    }
}

TEST_F(VerificationCacheTest, WritesCompactJsonAndReadsTheArrayFormsOfItsRecords) {
    VerificationCache cache;
    cache.audited = now;
    const std::string hash(64, 'a');
    // 2^100 + 7 is 1267650600228229401496703205383, the number in the expected text. A reader or
    // writer that went through 64 bits or a double would lose digits of it.
    const Nanoseconds128 big = (static_cast<Nanoseconds128>(1) << 100) + 7;  // beyond 64 bits
    cache.files["b/c.dat"] = Verified{hash, Stamp{3, big, 5, {-6, 7}}};
    // Compared as a whole string, so the order of the keys and the absence of spaces are part of
    // what the writer must keep.
    const std::string expected = "{\"audited\":1700000000,\"files\":{\"b/c.dat\":{\"sha256\":\"" + hash +
                                 "\",\"stamp\":{\"size\":3,\"modified\":1267650600228229401496703205383,"
                                 "\"created\":5,\"changed\":[-6,7]}}}}";
    EXPECT_EQ(write_verification_cache(cache), expected);

    // In this form a record's members stand by position, in the order in which the writer puts its
    // keys. The map from path to record remains an object.
    const std::string array_form = "[1700000000,{\"b/c.dat\":[\"" + hash +
                                   "\",[3,1267650600228229401496703205383,5,[-6,7]]]}]";
    for (const std::string& text : {expected, array_form}) {
        auto read = read_verification_cache(text);
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(read->audited, now);
        EXPECT_EQ(read->files, cache.files);
    }
    // The keys come in the opposite order here, and the unknown one holds a nested value that the
    // reader has to skip completely.
    auto unknown = read_verification_cache("{\"files\":{},\"extra\":[1,{}],\"audited\":1}");
    ASSERT_TRUE(unknown) << unknown.error().message;
    EXPECT_EQ(unknown->audited, 1u);
}

TEST_F(VerificationCacheTest, KeepsItsPathsThroughCopiesAndMoves) {
    // Thousands of paths fill several blocks of text; a very long one gets its own.
    std::vector<std::string> paths;
    for (int i = 0; i < 3000; ++i) paths.push_back("d" + std::to_string(i % 7) + "/file-" + std::to_string(i) + ".dat");
    paths.push_back(std::string(40'000, 'x'));
    VerifiedFiles files;
    // The index serves as the stamp's size, so a lookup below proves that a path found its own
    // record and not merely some record.
    for (std::size_t i = 0; i < paths.size(); ++i) files[paths[i]] = Verified{std::string(64, 'a'), Stamp{i}};

    // Copied before the move, since the move takes the contents out of files.
    VerifiedFiles copy = files;
    VerifiedFiles moved = std::move(files);
    // Each map stores new paths in blocks of its own, the moved-from one too.
    files["new"] = Verified{std::string(64, 'b'), Stamp{}};
    moved["more"] = Verified{std::string(64, 'c'), Stamp{}};
    copy["more"] = Verified{std::string(64, 'c'), Stamp{}};
    EXPECT_EQ(files.size(), 1u);
    EXPECT_TRUE(files.contains("new"));
    for (const VerifiedFiles* map : {&copy, &moved}) {
        // 3,000 short paths, the long one and "more" make 3,002.
        ASSERT_EQ(map->size(), paths.size() + 1);
        EXPECT_TRUE(map->contains("more"));
        for (std::size_t i = 0; i < paths.size(); ++i) {
            const Verified* found = map->find(paths[i]);
            ASSERT_NE(found, nullptr) << paths[i];
            EXPECT_EQ(found->stamp.size, i);
        }
    }
    // Both maps received the same addition, so they must be equal although each keeps the text of
    // its paths in its own blocks.
    EXPECT_EQ(moved, copy);
}

TEST_F(VerificationCacheTest, TrustsAFileOnlyWithTheSameHashAndTheSameStamp) {
    const FileEntry entry = put({"a.dat", "content"});
    const VerificationCache cache = cache_proving(entry, now);
    EXPECT_TRUE(cache_trusts(cache, entry, status("a.dat")));

    FileEntry other_hash = entry;
    // Same path and same stamp, but the manifest now wants other content. An unchanged file is of
    // no use then.
    other_hash.sha256 = std::string(64, '0');
    EXPECT_FALSE(cache_trusts(cache, other_hash, status("a.dat")));
    FileEntry other_path = entry;
    other_path.path = "b.dat";
    EXPECT_FALSE(cache_trusts(cache, other_path, status("a.dat")));

    // Size and content stay as they were. A moved time is enough to lose the trust.
    fs::last_write_time(client() / "a.dat", fs::last_write_time(client() / "a.dat") + std::chrono::seconds(1));
    EXPECT_FALSE(cache_trusts(cache, entry, status("a.dat")));
}

// Each part of the stamp alone tells a changed file, the status-change time
// included: it moves when a file is rewritten and its modification time set
// back. Statuses made here, so no clock granularity decides.
// Another nanosecond count of the same second.
std::int64_t next_nanosecond(const FileTime& time) { return (time.nanoseconds + 1) % 1'000'000'000; }

TEST_F(VerificationCacheTest, DistrustsAStampThatDiffersInAnyOnePart) {
    const FileEntry entry = put({"a.dat", "content"});
    const FileStatus proved = status("a.dat");
    VerificationCache cache;
    cache_record(cache, entry, proved);
    // Shows that the unchanged status is trusted, so a refusal below comes from the one part that
    // was altered.
    ASSERT_TRUE(cache_trusts(cache, entry, proved));
    struct Case {
        const char* name;
        std::function<void(FileStatus&)> change;
    };
    // Where the file system reports no birth time, that case sets one of second 1, so it still
    // alters the status.
    const std::vector<Case> cases{
        {"size", [](FileStatus& s) { ++s.size; }},
        {"modification time", [](FileStatus& s) { s.modified.nanoseconds = next_nanosecond(s.modified); }},
        {"birth time", [](FileStatus& s) { s.born = FileTime{.seconds = s.born ? s.born->seconds + 1 : 1}; }},
        {"status-change seconds", [](FileStatus& s) { ++s.changed.seconds; }},
        {"status-change nanoseconds", [](FileStatus& s) { s.changed.nanoseconds = next_nanosecond(s.changed); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a new copy of the proved status, so changes do not add up.
        FileStatus changed = proved;
        c.change(changed);
        EXPECT_FALSE(cache_trusts(cache, entry, changed));
    }
}

TEST_F(VerificationCacheTest, RecordsNothingForAFolderOrALink) {
    fs::create_directory(client() / "folder");
    fs::create_symlink("folder", client() / "link");
    VerificationCache cache;
    for (const char* path : {"folder", "link"}) {
        // Both are refused through the missing stamp. The status does not follow the link, so
        // "link" counts as a link and not as the folder it names.
        cache_record(cache, test::entry_of({path, "x"}), status(path));
        EXPECT_FALSE(stamp_of(status(path)));
    }
    EXPECT_TRUE(cache.files.empty());
    EXPECT_FALSE(cache.changed);
}

TEST_F(VerificationCacheTest, ATrustedFileIsNotReadAndARewrittenOneOfTheSameSizeIsHashedAgain) {
    // The cache proves the manifest's hash for content that is really different:
    // as long as the stamp holds, the scan believes the cache.
    const BuildFile published{"a.dat", "published"};
    const FileEntry entry = test::entry_of(published);
    put({"a.dat", "tampered"});
    // "tampered" has 8 bytes and "published" 9, so this adds one zero byte. The size now fits the
    // entry, and only reading the file could show that it is wrong.
    fs::resize_file(client() / "a.dat", entry.size);
    VerificationCache cache;
    // The stamp is taken after the resize, because the resize changes the size and the times it
    // holds.
    cache.files[entry.path] = Verified{entry.sha256, *stamp_of(status("a.dat"))};
    cache.audited = now;
    const Manifest manifest = test::manifest_of("1", {published});
    // Zero entries needed although the content is wrong: the record was believed and the file was
    // not hashed.
    ASSERT_EQ(scan(manifest, cache)->size(), 0u);

    // The same size with a new modification time: the file is hashed and found wrong.
    fs::last_write_time(client() / "a.dat", fs::last_write_time(client() / "a.dat") - std::chrono::hours(1));
    auto needed = scan(manifest, cache);
    ASSERT_TRUE(needed);
    ASSERT_EQ(needed->size(), 1u);
    EXPECT_EQ((*needed)[0], entry);
}

TEST_F(VerificationCacheTest, AnExecutableBitChangeIsFetchedWithoutHashing) {
    const BuildFile published{"run.sh", "#!/bin/sh\n", false};
    // The content is right and only the executable flag differs, so hashing could not add anything
    // to the decision.
    put({"run.sh", "#!/bin/sh\n", true});
    VerificationCache cache;
    auto needed = scan(test::manifest_of("1", {published}), cache);
    ASSERT_TRUE(needed);
    EXPECT_EQ(*needed, std::vector<FileEntry>{test::entry_of(published)});
    // A hashed match would have been recorded.
    EXPECT_TRUE(cache.files.empty());
    EXPECT_FALSE(cache.changed);
}

TEST_F(VerificationCacheTest, AHashedMatchIsRecordedButNotWhenTheFileChangedWhileItWasRead) {
    const BuildFile small{"small.dat", "small"};
    put(small);
    // Large enough that hashing it takes far longer than a scheduling delay.
    FileEntry large;
    large.path = "large.dat";
    large.size = 128u << 20;
    {
        // Writes a block of 1 MiB 128 times. The braces close the stream, and so flush it, before
        // the file is hashed below.
        const std::string block(1u << 20, 'x');
        std::ofstream out(client() / large.path, std::ios::binary);
        for (std::uint64_t written = 0; written < large.size; written += block.size()) out << block;
    }
    // The entry takes the hash of what is really on disk, so the scan must find the large file
    // correct.
    large.sha256 = *hash_file(client() / large.path);
    Manifest manifest = test::manifest_of("1", {small});
    manifest.files.push_back(large);
    VerificationCache cache;

    // Touch the large file's times for as long as the scan runs: its stamp
    // after hashing differs from the one before.
    std::atomic<bool> scanning = true;
    std::thread toucher([&] {
        const auto path = client() / large.path;
        const auto base = fs::last_write_time(path);
        // The modification time switches between two values and may be equal before and after
        // hashing. Setting it also moves the status-change time, which is part of the stamp as
        // well.
        for (int i = 0; scanning.load(); ++i) fs::last_write_time(path, base + std::chrono::seconds(i % 2));
    });
    auto needed = scan(manifest, cache);
    // The flag has to be cleared before the join, or the loop would not end. Both come before the
    // assertions, since leaving the test with a thread still joinable ends the program.
    scanning = false;
    toucher.join();

    ASSERT_TRUE(needed) << needed.error().message;
    // The content hashed correctly, so the file is not fetched again. What the moving stamp costs
    // is the record, and the next scan has to hash the file once more.
    EXPECT_TRUE(needed->empty());
    EXPECT_TRUE(cache.files.contains(small.path));
    EXPECT_FALSE(cache.files.contains(large.path));
    EXPECT_TRUE(cache.changed);
}

TEST_F(VerificationCacheTest, ARepairRunIgnoresAFreshCacheAndSavesANewAuditTime) {
    const BuildFile published{"a.dat", "published"};
    put({"a.dat", "tampered"});
    fs::resize_file(client() / "a.dat", published.content.size());
    VerificationCache lying;
    lying.files["a.dat"] = Verified{test::entry_of(published).sha256, *stamp_of(status("a.dat"))};
    // 100 seconds old, so an ordinary load would accept this cache and the scan would believe its
    // false hash.
    lying.audited = now - 100;
    write_text(cache_path(), write_verification_cache(lying));
    const Manifest manifest = test::manifest_of("1", {published});

    // The second argument marks a repair run and makes the load return an empty cache whatever the
    // file says.
    VerificationCache cache = load_verification_cache(client(), true, now);
    EXPECT_TRUE(cache.files.empty());
    EXPECT_EQ(scan(manifest, cache)->size(), 1u);
    ASSERT_TRUE(save_verification_cache(cache, client(), manifest.files, now));
    auto saved = read_verification_cache(read_text(cache_path()));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->audited, now);
    // The one file did not match, so there is no record to save. The file is replaced all the
    // same, because the audit time must move from now - 100 to now.
    EXPECT_TRUE(saved->files.empty());
}

TEST_F(VerificationCacheTest, AFirstSaveStampsTheAuditTimeAndLaterSavesKeepIt) {
    const BuildFile file{"a.dat", "content"};
    const FileEntry entry = put(file);
    const Manifest manifest = test::manifest_of("1", {file});
    VerificationCache cache = load_verification_cache(client(), false, now);
    // With no cache file yet, the audit time loads as 0. The save below takes that as its cue to
    // write the current time.
    ASSERT_EQ(scan(manifest, cache)->size(), 0u);
    ASSERT_TRUE(save_verification_cache(cache, client(), manifest.files, now));
    EXPECT_FALSE(fs::exists(client() / verification_cache_temporary_name));

    VerificationCache next = load_verification_cache(client(), false, now + 500);
    // Loaded 500 seconds later, the cache still carries the time of its audit and not the time of
    // the load, so its age keeps growing towards the limit.
    EXPECT_EQ(next.audited, now);
    EXPECT_TRUE(cache_trusts(next, entry, status("a.dat")));
}

TEST_F(VerificationCacheTest, ASavedCacheIsOnStableStorageWhenTheSaveReturns) {
    // The power-loss double models the folders below its root: the client is one of them.
    const fs::path client_folder = client() / "client";
    fs::create_directory(client_folder);
    test::PowerLossFileSystem disk(client());
    VerificationCache cache;
    {
        // The override covers the save alone. The image is read after it has ended.
        const FileSystemOverride in_use(disk);
        // Even an empty cache with an empty manifest is written, since its audit time is not set
        // yet.
        ASSERT_TRUE(save_verification_cache(cache, client_folder, {}, now));
    }
    const test::DiskImage durable = disk.durable_image();
    // Looks in the durable image and not in the folder, where the file would show up even if it
    // had not reached stable storage.
    const auto saved = durable.find("client/" + std::string(verification_cache_name));
    ASSERT_NE(saved, durable.end());
    auto read = read_verification_cache(saved->second.content);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->audited, now);
}

TEST_F(VerificationCacheTest, IsNotRewrittenWhenNothingChanged) {
    const BuildFile file{"a.dat", "content"};
    const FileEntry entry = put(file);
    const Manifest manifest = test::manifest_of("1", {file});
    // Equal content in a form the writer never produces: a rewrite would show.
    std::string spaced = write_verification_cache(cache_proving(entry, now - 10));
    // Adds a space after the opening brace. JSON ignores it, so the cache loads as usual, but the
    // writer would not put it back.
    spaced.insert(1, " ");
    write_text(cache_path(), spaced);

    VerificationCache cache = load_verification_cache(client(), false, now);
    ASSERT_EQ(cache.files.size(), 1u);
    // The scan trusts the record and adds none, so the cache stays unchanged and the save has no
    // reason to touch the file.
    ASSERT_EQ(scan(manifest, cache)->size(), 0u);
    ASSERT_TRUE(save_verification_cache(cache, client(), manifest.files, now));
    EXPECT_EQ(read_text(cache_path()), spaced);
}

TEST_F(VerificationCacheTest, DropsPathsTheManifestNoLongerListsWhenItSaves) {
    const FileEntry kept = put({"kept.dat", "kept"});
    const FileEntry dropped = put({"dropped.dat", "dropped"});
    VerificationCache cache = cache_proving(kept, now);
    // The cache now proves both files, while the save below gets a manifest that lists just one.
    // The pruning happens on saving, not on scanning.
    cache_record(cache, dropped, status("dropped.dat"));
    ASSERT_TRUE(save_verification_cache(cache, client(), std::vector<FileEntry>{kept}, now));
    auto saved = read_verification_cache(read_text(cache_path()));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->files.size(), 1u);
    EXPECT_TRUE(saved->files.contains("kept.dat"));
}

TEST_F(VerificationCacheTest, RefusesToSaveOverAFolderOrALink) {
    const FileEntry entry = put({"a.dat", "content"});
    // Two names, each tried as a folder and as a link, give four cases. The temporary name counts
    // too, because the save writes there before the cache gets its final name.
    for (const auto name : {verification_cache_name, verification_cache_temporary_name}) {
        for (const bool as_link : {false, true}) {
            SCOPED_TRACE(std::string(name) + (as_link ? " link" : " folder"));
            fs::remove_all(client() / verification_cache_name);
            fs::remove_all(client() / verification_cache_temporary_name);
            if (as_link) {
                // The target exists and is an ordinary file, so a check that followed the link
                // would find nothing wrong.
                write_text(client() / "target", "");
                fs::create_symlink("target", client() / name);
            } else {
                fs::create_directory(client() / name);
            }
            // An audit time of 0 means that a save is due, so the call cannot succeed by having
            // nothing to do.
            VerificationCache cache = cache_proving(entry, 0);
            auto saved = save_verification_cache(cache, client(), std::vector<FileEntry>{entry}, now);
            ASSERT_FALSE(saved);
            EXPECT_EQ(saved.error().message, "Caché de verificación inválida");
        }
    }
}

TEST_F(VerificationCacheTest, AScanOf250EntriesCountsEveryHundredAndEndsAtItsTotal) {
    std::vector<BuildFile> files;
    // None of these files is written to disk, so all 250 entries are needed and nothing is hashed.
    for (int i = 0; i < 250; ++i) files.push_back({"f" + std::to_string(i), "x"});
    RecordingSink sink;
    VerificationCache cache;
    auto needed = scan(test::manifest_of("1", files), cache, &sink);
    ASSERT_TRUE(needed);
    EXPECT_EQ(needed->size(), 250u);
    // 250 is not a multiple of 100, so the last message is an extra one that brings the count to
    // the total.
    const std::vector<Progress> expected = {
        {Phase::checking, "Verificando archivos · 1 / 250", 0, 250},
        {Phase::checking, "Verificando archivos · 101 / 250", 100, 250},
        {Phase::checking, "Verificando archivos · 201 / 250", 200, 250},
        {Phase::checking, "Verificando archivos · 250 / 250", 250, 250},
    };
    EXPECT_EQ(sink.messages, expected);
}

TEST_F(VerificationCacheTest, AFolderFailsTheScanAtAFileEntryButIsOnlyNeededAtALinkEntry) {
    struct Case {
        BuildFile entry;
        std::string error;  // empty: the entry is needed
    };
    const std::vector<Case> cases = {
        {{"Data/x", "content"}, "Se esperaba un archivo normal: Data/x"},
        {{"Data/x", "target", false, true}, ""},
    };
    // The same folder serves both cases, so the outcome depends on the kind of entry alone.
    fs::create_directories(client() / "Data/x");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry.link ? "link entry" : "file entry");
        VerificationCache cache;
        auto needed = scan(test::manifest_of("1", {c.entry}), cache);
        if (c.error.empty()) {
            ASSERT_TRUE(needed) << needed.error().message;
            EXPECT_EQ(needed->size(), 1u);
        } else {
            ASSERT_FALSE(needed);
            EXPECT_EQ(needed.error().message, c.error);
        }
    }
}

TEST_F(VerificationCacheTest, ChecksLinksByTheirTextAndRefusesALinkAtAFileEntry) {
    // Neither target exists. The links are judged by the text they hold, so "current" matches its
    // entry without a Resources folder.
    fs::create_symlink("Resources", client() / "current");
    // The text of this link equals the content its file entry publishes, and the entry must be
    // refused even so.
    fs::create_symlink("missing-target", client() / "file");
    struct Case {
        BuildFile entry;
        bool needed;
        // When set, the scan must fail with this text and needed is not looked at.
        std::string error;
    };
    const std::vector<Case> cases = {
        {{"current", "Resources", false, true}, false, ""},
        {{"current", "Frameworks", false, true}, true, ""},
        {{"absent", "Resources", false, true}, true, ""},
        {{"file", "missing-target"}, false, "Se esperaba un archivo normal: file"},
        {{"absent.dat", "content"}, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry.path + " -> " + c.entry.content);
        VerificationCache cache;
        auto needed = scan(test::manifest_of("1", {c.entry}), cache);
        if (!c.error.empty()) {
            ASSERT_FALSE(needed);
            EXPECT_EQ(needed.error().message, c.error);
            continue;
        }
        ASSERT_TRUE(needed) << needed.error().message;
        EXPECT_EQ(needed->size(), c.needed ? 1u : 0u);
    }
}

TEST_F(VerificationCacheTest, FindsEntriesWhateverTheOrderOfTheirFolders) {
    // Folder a is left for b/c and then entered again, so the scan cannot rely on entries of one
    // folder standing together.
    const std::vector<BuildFile> present = {{"a/x", "1"}, {"b/c/y", "2"}, {"a/z", "3"}, {"top", "4"}};
    test::write_build_files(client(), present);
    std::vector<BuildFile> listed = present;
    // Neither missing nor missing/deep exists, so an absent parent folder has to count as an
    // absent file and not as an error.
    listed.insert(listed.begin() + 1, {"missing/deep/w", "5"});
    listed.push_back({"a/absent", "6"});
    VerificationCache cache;
    auto needed = scan(test::manifest_of("1", listed), cache);
    ASSERT_TRUE(needed) << needed.error().message;
    // In manifest order: the entry at index 1 and the last one. The four files that are present
    // match and get their records.
    EXPECT_EQ(*needed, (std::vector<FileEntry>{test::entry_of(listed[1]), test::entry_of(listed.back())}));
    EXPECT_EQ(cache.files.size(), present.size());
}

TEST_F(VerificationCacheTest, AScanStopsWhenCancelled) {
    put({"a.dat", "content"});
    // Set before the scan begins. The file on disk matches its entry, so nothing but the flag can
    // make this scan fail.
    const std::atomic<bool> cancel = true;
    VerificationCache cache;
    auto needed = scan(test::manifest_of("1", {{"a.dat", "content"}}), cache, nullptr, &cancel);
    ASSERT_FALSE(needed);
    EXPECT_EQ(needed.error().message, "Actualización cancelada");
}

}  // namespace
}  // namespace ostmere
