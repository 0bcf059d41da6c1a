// Update runs against a server that publishes releases: the release first,
// the packed manifest only when the client folder lacks it, chunk lists only
// for the files the run fetches; and a server without releases read as before.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "support/apply_scenario.h"
#include "support/manifest_signing.h"
#include "support/transfer_fixture.h"
#include "support/tree_snapshot.h"
#include "updater/chunks/chunk_list.h"
#include "updater/chunks/chunker.h"
#include "updater/chunks/zstd_frame.h"
#include "updater/install/client_folder.h"
#include "updater/manifest/release.h"
#include "updater/manifest/signed_record.h"
#include "updater/update_run.h"

namespace ostmere {
namespace {

namespace fs = std::filesystem;
using test::BuildFile;

// The server records the requests it gets, and the tests compare those paths with these to see
// which route a run took.
const std::string release_request = "/v1/macos-x86_64/release.json";
const std::string manifest_request = "/v1/macos-x86_64/manifest.json";
// Small sizes, in bytes, so that the 200,000-byte test file falls into at least 49 chunks and an
// edit touches few of them.
const Chunking chunking{.min = 256, .avg = 1024, .max = 4096};

// A view without a copy: the text must outlive the span, so a temporary string is only good within
// the same call.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string packed(std::string_view text) { return compress_chunk(bytes_of(text), default_zstd_level).value(); }

// Pairs a served folder with a client folder and runs real updates between them. A test publishes
// a build, runs the update and then looks at the requests made, the files in the client folder and
// the error message. The request list only grows, so tests note its length before the run they
// care about.
class ReleaseUpdate : public ::testing::Test {
protected:
    const fs::path& client() const { return site_.local; }

    // Serves `manifest` as a release names it, with its objects; with a
    // signer, signed with `serial`. Returns the manifest's JSON.
    std::string publish(const Manifest& manifest, const test::TestSigner* signer = nullptr,
                        std::uint64_t serial = 100) {
        const std::string text = write_published_manifest(manifest);
        const std::string frame = packed(text);
        // The manifest is named by the hash of its JSON before packing, so the name does not
        // depend on how the frame was compressed.
        const std::string sha = sha256_hex(text);
        test::write_file(site_.served / packed_manifest_path(sha), frame);
        // Carries both sizes, the JSON's and the frame's, so that a run can tell a stored file of
        // the wrong length.
        Release release{.manifest = {.sha256 = sha, .size = text.size(), .stored = frame.size()}};
        if (signer != nullptr) {
            // The signature covers the manifest text, while its comment carries the serial, the
            // expiry and the manifest's hash. That is how a run can judge most of a release before
            // it fetches the manifest.
            release.signature = signer->sign_with_comment(
                text, "serial:" + std::to_string(serial) + " expires:" + std::to_string(test::tomorrow()) +
                          " manifest:" + sha);
        }
        // Replaces the release published before. Packed manifests stay in place, since each has
        // its own hash for a name.
        test::write_file(site_.served / "v1/macos-x86_64/release.json", write_release(release));
        return text;
    }
    std::string publish(const std::string& version, const std::vector<BuildFile>& files,
                        const test::TestSigner* signer = nullptr, std::uint64_t serial = 100) {
        for (const BuildFile& file : files) {
            // A link has no content of its own to serve; its target is written in the manifest.
            if (!file.link) site_.publish_object(file.content);
        }
        return publish(test::manifest_of(version, files), signer, serial);
    }

    Result<std::string> run(const std::string& trusted_keys = "") {
        // The value on success is the version that the client folder now holds.
        return run_update(UpdateRunOptions{
            .client_folder = client(), .update_url = site_.server.url("/"), .trusted_keys = trusted_keys});
    }

    // Paths in the order the server got them, skipping the first `from` requests of the test.
    std::vector<std::string> requested_paths(std::size_t from) const {
        std::vector<std::string> paths;
        const auto requests = site_.server.requests();
        for (std::size_t i = from; i < requests.size(); ++i) paths.push_back(requests[i].path);
        return paths;
    }
    std::size_t request_count() const { return site_.server.requests().size(); }

    test::ServedFolder site_;
    const test::ApplyScenario& scenario_ = test::apply_scenario();
    const test::TestSigner maker_{1};
};

TEST_F(ReleaseUpdate, AnUpToDateCheckAsksForTheReleaseAloneAndANewBuildForItsManifestOnce) {
    const std::string first = publish("1.0.0", scenario_.old_files);
    auto installed = run();
    ASSERT_TRUE(installed) << installed.error().message;
    EXPECT_EQ(*installed, "1.0.0");
    auto paths = requested_paths(0);
    // Checked before the first two paths are read by index, which would be out of range on a
    // shorter list.
    ASSERT_GE(paths.size(), 2u);
    EXPECT_EQ(paths[0], release_request);
    EXPECT_EQ(paths[1], "/manifests/" + sha256_hex(first));
    EXPECT_EQ(std::ranges::count(paths, manifest_request), 0);

    std::size_t from = request_count();
    ASSERT_TRUE(run());
    // Comparing the whole list, not just a count of one path, proves that nothing else was asked
    // for.
    EXPECT_EQ(requested_paths(from), std::vector{release_request});

    const std::string second = publish("2.0.0", scenario_.new_files);
    from = request_count();
    auto updated = run();
    ASSERT_TRUE(updated) << updated.error().message;
    EXPECT_EQ(*updated, "2.0.0");
    paths = requested_paths(from);
    // One request for the manifest, although the run needs it both to choose the files and to
    // install them.
    EXPECT_EQ(std::ranges::count(paths, "/manifests/" + sha256_hex(second)), 1);
    from = request_count();
    ASSERT_TRUE(run());
    EXPECT_EQ(requested_paths(from), std::vector{release_request});
}

TEST_F(ReleaseUpdate, AServerWithoutReleasesIsReadAsBefore) {
    for (const BuildFile& file : scenario_.old_files) {
        if (!file.link) site_.publish_object(file.content);
    }
    // Writes the manifest alone and no release, so the first request of each run finds nothing and
    // the run turns to the manifest.
    test::write_file(site_.served / "v1/macos-x86_64/manifest.json",
                     write_manifest(test::manifest_of("1.0.0", scenario_.old_files)));
    ASSERT_TRUE(run());
    std::size_t from = request_count();
    auto again = run();
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(*again, "1.0.0");
    // Without a release there is nothing to compare a record with, so even an unchanged folder
    // costs both requests on every run.
    EXPECT_EQ(requested_paths(from), (std::vector{release_request, manifest_request}));
    EXPECT_FALSE(fs::exists(client() / release_record_name));
}

TEST_F(ReleaseUpdate, AFolderThatNoLongerMatchesItsRecordFetchesTheManifestAndRepairs) {
    const std::string text = publish("1.0.0", scenario_.old_files);
    ASSERT_TRUE(run());
    // Takes the first entry that is not a link, because only regular files have an object whose
    // request can be counted.
    const BuildFile& damaged = *std::ranges::find_if(scenario_.old_files, [](const BuildFile& f) { return !f.link; });
    fs::remove(client() / damaged.path);
    const std::size_t from = request_count();
    auto repaired = run();
    ASSERT_TRUE(repaired) << repaired.error().message;
    const auto paths = requested_paths(from);
    // The release has not changed, but the shortcut also needs the folder to match. The run
    // therefore fetches the manifest once more to learn what belongs there.
    EXPECT_EQ(std::ranges::count(paths, "/manifests/" + sha256_hex(text)), 1);
    EXPECT_EQ(std::ranges::count(paths, "/objects/" + sha256_hex(damaged.content)), 1);
    EXPECT_EQ(test::read_file(client() / damaged.path), damaged.content);
}

TEST_F(ReleaseUpdate, AFileChangedAfterASettledCheckIsFoundByTheNextOneThoughItsSizeAndTimeStay) {
    publish("1.0.0", scenario_.old_files);
    ASSERT_TRUE(run());
    std::size_t from = request_count();
    // The first run installs and this one settles: it finds the folder in order, which the line
    // below confirms by its single request.
    ASSERT_TRUE(run());
    ASSERT_EQ(requested_paths(from), std::vector{release_request});

    const BuildFile& changed = *std::ranges::find_if(scenario_.old_files, [](const BuildFile& f) { return !f.link; });
    const fs::path local = client() / changed.path;
    // Kept to be put back after the write, so that the change cannot be seen from the modification
    // time.
    const auto modified = fs::last_write_time(local);
    std::string other = changed.content;
    // Flips one bit in place, so the length stays the same and the content is certain to differ.
    other[0] ^= 1;
    test::write_file(local, other);
    fs::last_write_time(local, modified);
    from = request_count();
    auto repaired = run();
    ASSERT_TRUE(repaired) << repaired.error().message;
    // The hash here is that of the original content, the file being repaired and not the altered
    // one.
    EXPECT_EQ(std::ranges::count(requested_paths(from), "/objects/" + sha256_hex(changed.content)), 1);
    EXPECT_EQ(test::read_file(local), changed.content);
}

TEST_F(ReleaseUpdate, ASettledCheckKeepsTheHigherSerialOfARepublishedBuild) {
    publish("1.0.0", scenario_.old_files, &maker_, 100);
    ASSERT_TRUE(run(maker_.key_text()));
    ASSERT_TRUE(run(maker_.key_text()));
    // The same version and files give the same manifest and hash; only the serial in the
    // signature's comment goes from 100 to 101.
    publish("1.0.0", scenario_.old_files, &maker_, 101);
    const std::size_t from = request_count();
    ASSERT_TRUE(run(maker_.key_text()));
    EXPECT_EQ(requested_paths(from), std::vector{release_request});
    // No manifest was fetched, yet the record moved on. If it stayed at 100, a later release with
    // serial 100 would still be accepted after 101 had been seen.
    EXPECT_EQ(read_highest_serial(client()), Result<std::optional<std::uint64_t>>(101));
}

TEST_F(ReleaseUpdate, ARecordWrittenBesideOtherInstalledBytesIsNotTrusted) {
    const std::string text = publish("1.0.0", scenario_.old_files);
    ASSERT_TRUE(run());
    const std::string record = test::read_file(client() / release_record_name);
    // Makes sure that the release record does name this manifest, since the test means nothing if
    // it does not.
    ASSERT_NE(record.find(sha256_hex(text)), std::string::npos);
    // Another installed record, with the same manifest named: the release
    // record no longer vouches for it.
    test::write_file(client() / installed_record_name,
                     write_manifest(test::manifest_of("0.9.0", scenario_.old_files)));
    // The release record still names the served manifest, so a run that looked at it alone would
    // stop after one request.
    const std::size_t from = request_count();
    auto again = run();
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(*again, "1.0.0");
    // The manifest comes down again because the two records in the client folder no longer belong
    // together.
    EXPECT_EQ(std::ranges::count(requested_paths(from), "/manifests/" + sha256_hex(text)), 1);
}

TEST_F(ReleaseUpdate, APackedManifestThatIsNotTheNamedOneChangesNothing) {
    publish("1.0.0", scenario_.old_files);
    ASSERT_TRUE(run());
    // Taken after a complete install, so that a refused update must leave the whole folder as it
    // was, records included.
    const test::TreeSnapshot before = test::snapshot_tree(client());
    const std::string text = publish("2.0.0", scenario_.new_files);
    // The release goes on naming the hash of `text`; each case only replaces the bytes served
    // under that name.
    const fs::path stored = site_.served / packed_manifest_path(sha256_hex(text));
    struct Case {
        const char* what;
        std::string bytes;
    };
    // The first case is a valid frame of a valid manifest, so only its size or hash can give it
    // away. The others are wrong as stored files: not packed, 64 bytes too long, or cut after 20
    // bytes.
    const std::vector<Case> cases = {
        {"another manifest", packed(write_published_manifest(test::manifest_of("2.0.1", scenario_.new_files)))},
        {"the JSON unpacked", text},
        {"more bytes than stored", packed(text) + std::string(64, '\0')},
        {"a cut frame", packed(text).substr(0, 20)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::write_file(stored, c.bytes);
        auto refused = run();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "Manifiesto inválido");
        // Compared inside the loop, so a leftover is blamed on the case that made it.
        const test::TreeSnapshot after = test::snapshot_tree(client());
        EXPECT_EQ(after, before) << test::describe_difference(before, after);
    }
}

TEST_F(ReleaseUpdate, ASignedReleaseIsCheckedBeforeAnyOtherRequestAndItsSerialKept) {
    publish("1.0.0", scenario_.old_files, &maker_, 100);
    ASSERT_TRUE(run(maker_.key_text()));
    EXPECT_EQ(read_highest_serial(client()), Result<std::optional<std::uint64_t>>(100));
    std::size_t from = request_count();
    ASSERT_TRUE(run(maker_.key_text()));
    // The first run has stored serial 100, and the same serial passes again: only a lower one is
    // refused.
    EXPECT_EQ(requested_paths(from), std::vector{release_request});

    const test::TreeSnapshot before = test::snapshot_tree(client());
    // Another seed gives another key, which is not passed to the run as a trusted one.
    const test::TestSigner stranger(2);
    struct Case {
        const char* what;
        std::function<void()> serve;
        std::string message;
        // How many requests the run may make before it refuses. One means that the release alone
        // was enough; two means that the manifest had to be fetched first.
        std::size_t requests;
    };
    // The client holds serial 100 at this point, so 99 counts as older. The cases share one client
    // folder, which works only because a refused run leaves it unchanged.
    const std::vector<Case> cases = {
        {"an unsigned release", [&] { publish("2.0.0", scenario_.new_files); }, "Firma del manifiesto ausente", 1},
        {"an untrusted key", [&] { publish("2.0.0", scenario_.new_files, &stranger, 200); },
         "Firma del manifiesto inválida", 1},
        {"an older serial", [&] { publish("2.0.0", scenario_.new_files, &maker_, 99); },
         "Manifiesto anterior al instalado", 1},
        {"a signature over other manifest bytes",
         [&] {
             const std::string text = publish("2.0.0", scenario_.new_files, &maker_, 200);
             const std::string sha = sha256_hex(text);
             const std::string other = write_published_manifest(test::manifest_of("2.0.1", scenario_.new_files));
             Release release = read_release(test::read_file(site_.served / release_path("macos-x86_64"))).value();
             // The comment names the right manifest and a newer serial, so the release looks good
             // by itself. Only the manifest's own bytes show that the signature was made over
             // another text, hence the two requests.
             release.signature = maker_.sign_with_comment(
                 other, "serial:200 expires:" + std::to_string(test::tomorrow()) + " manifest:" + sha);
             test::write_file(site_.served / release_path("macos-x86_64"), write_release(release));
         },
         "Firma del manifiesto inválida", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.serve();
        from = request_count();
        auto refused = run(maker_.key_text());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, c.message);
        EXPECT_EQ(requested_paths(from).size(), c.requests);
        // This covers the serial as well: two of the refused releases carry 200, and neither may
        // move the record.
        const test::TreeSnapshot after = test::snapshot_tree(client());
        EXPECT_EQ(after, before) << test::describe_difference(before, after);
    }

    // A proper release after the refused ones still installs, so the refusals have not left the
    // folder stuck.
    publish("2.0.0", scenario_.new_files, &maker_, 200);
    auto updated = run(maker_.key_text());
    ASSERT_TRUE(updated) << updated.error().message;
    EXPECT_EQ(read_highest_serial(client()), Result<std::optional<std::uint64_t>>(200));
}

// A build whose large file's chunk list lies out of line, its chunks cut
// as the chunker cuts them.
class ReleaseChunks : public ReleaseUpdate {
protected:
    // What went onto the server. Tests compare the list's hash with the requests, or alter the
    // chunks and the manifest and publish them again.
    struct Published {
        std::string list_sha256;
        std::vector<ChunkRef> chunks;
        Manifest manifest;
    };

    // The scenario's old files, `extra` (whole objects) and big.pak cut into chunks.
    Published publish_chunked(const std::string& version, const std::string& content,
                              const std::vector<BuildFile>& extra = {}) {
        std::vector<BuildFile> files = scenario_.old_files;
        files.insert(files.end(), extra.begin(), extra.end());
        for (const BuildFile& file : files) {
            if (!file.link) site_.publish_object(file.content);
        }
        Manifest manifest = test::manifest_of(version, files);
        // The file is also published as a whole object, which is what a run falls back on when the
        // chunk list cannot be used.
        FileEntry big{.path = "Tessil.app/Contents/Resources/Data/big.pak", .size = content.size(),
                      .sha256 = site_.publish_object(content), .executable = false, .link = std::nullopt};
        Published published;
        std::span<const std::uint8_t> rest = bytes_of(content);
        // Cuts from the front until nothing is left, so the chunks are in file order and their
        // sizes add up to the file's.
        while (!rest.empty()) {
            const std::size_t length = next_chunk_length(rest, chunking);
            const auto piece = rest.first(length);
            const std::string sha = sha256_hex(std::string_view(reinterpret_cast<const char*>(piece.data()), length));
            const std::string frame = compress_chunk(piece, default_zstd_level).value();
            // Chunks are named by the hash of their unpacked bytes, like the manifest, so the same
            // content in two builds lands under the same name.
            test::write_file(site_.served / "chunks" / sha, frame);
            published.chunks.push_back(ChunkRef{.sha256 = sha, .size = length, .stored = frame.size()});
            rest = rest.subspan(length);
        }
        const std::string records = encode_chunk_list(published.chunks).value();
        const std::string frame = packed(records);
        // Again the hash of the unpacked records; the frame's length goes into the manifest apart,
        // as `stored`.
        published.list_sha256 = sha256_hex(records);
        test::write_file(site_.served / "chunk-lists" / published.list_sha256, frame);
        big.chunk_list = ChunkListRef{
            .sha256 = published.list_sha256, .count = published.chunks.size(), .stored = frame.size()};
        manifest.files.push_back(big);
        // The large file was appended at the end, so the list has to be put back in path order.
        std::ranges::sort(manifest.files, {}, &FileEntry::path);
        // The same settings as in the loop above: cuts made with other settings would fall
        // elsewhere, and chunks in local files would not match the list.
        manifest.chunking = chunking;
        // Comes after the chunks, the list and the objects, so that all the release leads to is
        // already served. The manifest is moved into the result only afterwards, because it is
        // read here.
        publish(manifest);
        published.manifest = std::move(manifest);
        return published;
    }

    // Keeps the requests under one folder and strips its name, leaving bare hashes to compare. The
    // order and any repeats are kept.
    std::vector<std::string> fetched(std::size_t from, std::string_view folder) const {
        std::vector<std::string> names;
        for (const std::string& path : requested_paths(from)) {
            if (path.starts_with(folder)) names.push_back(path.substr(folder.size()));
        }
        return names;
    }

    const std::string data_ = test::pattern_bytes(200'000, 3);
};

TEST_F(ReleaseChunks, AnEditedFileFetchesItsListAndOnlyTheChunksItLacks) {
    publish_chunked("1.0.0", data_);
    ASSERT_TRUE(run());
    std::string edited = data_;
    // Overwrites bytes 100,000 to 100,499 in place. The length stays the same, so chunks before
    // the edit are unchanged and those after it match again once the cuts fall in the same places.
    edited.replace(100'000, 500, std::string(500, 'x'));
    const Published published = publish_chunked("2.0.0", edited);

    const std::size_t from = request_count();
    auto updated = run();
    ASSERT_TRUE(updated) << updated.error().message;
    EXPECT_EQ(test::read_file(client() / "Tessil.app/Contents/Resources/Data/big.pak"), edited);
    // Only the large file has a list, so exactly one is fetched.
    EXPECT_EQ(fetched(from, "/chunk-lists/"), std::vector{published.list_sha256});
    EXPECT_TRUE(fetched(from, "/objects/").empty());
    const auto chunks = fetched(from, "/chunks/");
    EXPECT_GE(chunks.size(), 1u);
    // At least one chunk must differ, while fetching the whole file would take 49 or more.
    EXPECT_LE(chunks.size(), 3u);
}

// The chunker's own cut of `content`, by hash.
std::set<std::string> chunk_names(const std::string& content) {
    // A set, so a chunk that repeats within the content counts once, just as it needs only one
    // download.
    std::set<std::string> names;
    std::span<const std::uint8_t> rest = bytes_of(content);
    while (!rest.empty()) {
        const std::size_t length = next_chunk_length(rest, chunking);
        names.insert(sha256_hex(std::string_view(reinterpret_cast<const char*>(rest.data()), length)));
        rest = rest.subspan(length);
    }
    return names;
}

TEST_F(ReleaseChunks, AFetchedFileTakesChunksFromAFileTheUpdateKeepsAndRunsOfZerosFromNowhere) {
    // Published with the same content in both builds, so the update leaves it in place and can
    // read chunks from it.
    const BuildFile kept{"Tessil.app/Contents/Resources/Data/keep.pak", test::pattern_bytes(60'000, 5), false, false};
    publish_chunked("1.0.0", data_, {kept});
    ASSERT_TRUE(run());
    // The new big.pak: the kept file's bytes, then zeros, then the old big.pak's start.
    const std::string zeros(5 * chunking.max, '\0');
    // The lengths are 60,000 + 20,480 + 50,000 bytes. The first and last parts exist on the client
    // but in two different files, and the middle part exists in neither.
    const std::string edited = kept.content + zeros + data_.substr(0, 50'000);
    const Published published = publish_chunked("2.0.0", edited, {kept});

    const std::size_t from = request_count();
    auto updated = run();

    ASSERT_TRUE(updated) << updated.error().message;
    EXPECT_EQ(test::read_file(client() / "Tessil.app/Contents/Resources/Data/big.pak"), edited);
    EXPECT_TRUE(fetched(from, "/objects/").empty());
    // Starts from the chunks of the new file and takes away what the client can supply, so what
    // remains are mostly the chunks that lie across the joins between the parts.
    std::set<std::string> expected = chunk_names(edited);
    for (const std::string& held : chunk_names(kept.content)) expected.erase(held);
    for (const std::string& held : chunk_names(data_)) expected.erase(held);
    const std::string zero_chunk = sha256_hex(std::string(chunking.max, '\0'));
    // Confirms that a run of zeros is cut at the maximum length, so 20,480 zeros contain at least
    // one chunk of 4,096. Without it, the erase below could remove nothing and go unnoticed.
    ASSERT_TRUE(chunk_names(edited).contains(zero_chunk));
    expected.erase(zero_chunk);
    const auto chunks = fetched(from, "/chunks/");
    EXPECT_EQ(std::set<std::string>(chunks.begin(), chunks.end()), expected);
    // Guards the test itself: if the parts shared few chunks, the comparison above would pass
    // while hardly anything was reused.
    EXPECT_LT(expected.size(), chunk_names(edited).size() / 4);
}

TEST_F(ReleaseChunks, AListWhoseBytesAreNotTheNamedOnesSendsItsFileToTheObject) {
    publish_chunked("1.0.0", data_);
    ASSERT_TRUE(run());
    std::string edited = data_;
    edited.replace(100'000, 500, std::string(500, 'x'));
    const Published published = publish_chunked("2.0.0", edited);
    std::vector<ChunkRef> other = published.chunks;
    // Swapping two records leaves the count and the sum of the sizes alone, so the list is wrong
    // only by its hash.
    std::swap(other.front(), other.back());
    test::write_file(site_.served / "chunk-lists" / published.list_sha256, packed(encode_chunk_list(other).value()));

    const std::size_t from = request_count();
    auto updated = run();
    ASSERT_TRUE(updated) << updated.error().message;
    EXPECT_EQ(test::read_file(client() / "Tessil.app/Contents/Resources/Data/big.pak"), edited);
    // No chunk may be requested on the word of a list that is not the named one. The run still
    // succeeds, by fetching the whole file.
    EXPECT_TRUE(fetched(from, "/chunks/").empty());
    EXPECT_EQ(fetched(from, "/objects/"), std::vector{sha256_hex(edited)});
}

TEST_F(ReleaseChunks, AListWithTheNamedHashThatBreaksTheRulesEndsTheRunBeforeTheApply) {
    publish_chunked("1.0.0", data_);
    ASSERT_TRUE(run());
    std::string edited = data_;
    edited.replace(100'000, 500, std::string(500, 'x'));
    Published published = publish_chunked("2.0.0", edited);
    // Records whose sizes do not add up to the file, published under their own hash.
    published.chunks.back().size += 1;
    // The sizes now add up to one byte more than the file. The list is encoded and hashed anew, so
    // its hash and length will match what the manifest says.
    const std::string records = encode_chunk_list(published.chunks).value();
    const std::string frame = packed(records);
    Manifest served = published.manifest;
    for (FileEntry& entry : served.files) {
        // The entry is pointed at the altered list, which also changes the manifest and its hash.
        // That is why the release is published again below.
        if (entry.chunk_list) entry.chunk_list = ChunkListRef{sha256_hex(records), published.chunks.size(), frame.size()};
    }
    test::write_file(site_.served / "chunk-lists" / sha256_hex(records), frame);
    publish(served);

    // Unlike a list with other bytes, this one is exactly what the manifest promises, so the build
    // itself is at fault and the run ends instead of turning to the object.
    auto refused = run();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Lista de fragmentos inválida");
    EXPECT_EQ(test::read_file(client() / "Tessil.app/Contents/Resources/Data/big.pak"), data_);
    // The installed record must not name the new version either, or the next run would take the
    // folder for a 2.0.0 install.
    EXPECT_EQ(test::read_file(client() / installed_record_name).find("2.0.0"), std::string::npos);
}

}  // namespace
}  // namespace ostmere
