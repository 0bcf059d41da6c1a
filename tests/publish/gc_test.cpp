/*
 * Exercises collect_garbage on server folders that publish_build has filled inside a temporary
 * folder. The Gc fixture publishes builds for two platforms, GcChunks two builds whose pack is cut
 * into chunks. The table-driven tests take an image of the filled server folder, restore it before
 * each case, change the store where the case asks for it, run the collection, then compare report
 * and disk with what the case expects. A refusal must leave the image unchanged. The last test
 * cuts the power at one point after another and checks that the manifests left on the disk still
 * find their files.
 */
#include "gc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "history.h"
#include "platform/file_system.h"
#include "publish.h"
#include "server_lock.h"
#include "updater/chunks/chunk_list.h"
#include "updater/chunks/zstd_frame.h"
#include "updater/manifest/release.h"
#include "support/power_loss_file_system.h"
#include "support/served_layout.h"
#include "support/stored_frames.h"
#include "support/temp_folder.h"
#include "support/transfer_fixture.h"

namespace ostmere {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view mac = "macos-x86_64";
constexpr std::string_view linux_platform = "linux-x86_64";

// A server with three builds for macOS, each with a package, and one for
// Linux; each build's data file is its own, one file is shared by all macOS
// builds, and the Linux build's data file is macOS 2.0's too. Beside them,
// names the store does not give.
class Gc : public ::testing::Test {
protected:
    // The publish order gives the macOS entries their age: 1.0 is the oldest and 3.0 ends up
    // current. An object is named by the SHA-256 of its content, so the labels for contents can be
    // worked out here; publish adds those for packages, history entries and packed manifests.
    void SetUp() override {
        // Because Linux 9.0 holds beta too, dropping macOS 2.0 never frees that object, and no row
        // below lists it as gone.
        publish(linux_platform, "9.0", {{"Tessil.x86_64", "run-linux"}, {"data/beta", "beta"}}, false);
        const std::string data = "Tessil.app/Contents/Resources/Data/";
        const std::string exe = "Tessil.app/Contents/MacOS/Tessil";
        publish(mac, "1.0", {{exe, "run"}, {data + "alpha", "alpha"}, {data + "shared", "shared"}}, true);
        publish(mac, "2.0", {{exe, "run"}, {data + "beta", "beta"}, {data + "shared", "shared"}}, true);
        publish(mac, "3.0", {{exe, "run"}, {data + "gamma", "gamma"}, {data + "shared", "shared"}}, true);
        for (const char* content : {"run", "run-linux", "alpha", "beta", "gamma", "shared"}) {
            label_[content] = "objects/" + sha256_hex(content);
        }
        // Four leftovers that gc must report and leave in place. The folder under packages has a
        // well-formed package name, so it also shows that a fitting name is not enough without a
        // regular file behind it.
        test::write_file(server_ / "objects/README.txt", "notes");
        test::write_file(server_ / ("objects/" + sha256_hex("half") + ".partial"), "ha");
        fs::create_directories(server_ / ("packages/" + sha256_hex("folder") + ".zip"));
        test::write_file(server_ / "v1" / std::string(mac) / "history/keep-me.json", "{}");
    }

    // Empties the build folder first, so that no file of the previous build slips into this one,
    // then files the resulting paths under labels such as "mac 1.0", "packed mac 1.0" and "package
    // 1.0". The ASSERT returns from publish only, but googletest skips the test body after a fatal
    // failure during SetUp.
    void publish(std::string_view platform, const std::string& version,
                 const std::map<std::string, std::string>& files, bool package) {
        fs::remove_all(build_);
        for (const auto& [path, content] : files) test::write_file(build_ / path, content);
        auto summary = publish_build(PublishOptions{.build_folder = build_,
                                                    .server_folder = server_,
                                                    .version = version,
                                                    .platform = std::string(platform),
                                                    .package = package});
        ASSERT_TRUE(summary.has_value()) << summary.error().message;
        const std::string name = std::string(platform == mac ? "mac " : "linux ") + version;
        label_[name] = summary->history_entry;
        label_["packed " + name] = packed_manifest_path(summary->packed.sha256);
        // Read at once, because the next publish for this platform writes to the same path. The
        // kept text lets a test put an older release back.
        releases_[name] = test::read_file(server_ / release_path(platform));
        if (package) label_["package " + version] = summary->manifest.bootstrap->path;
    }

    // Leaving platform out trims every platform. A name limits the trimming to that one, while the
    // manifests and history entries of the others still count as needing their files.
    Result<GcReport> gc(std::uint64_t keep, std::optional<std::string> platform = std::nullopt, bool dry_run = false) {
        return collect_garbage(
            GcOptions{.server_folder = server_, .keep = keep, .platform = std::move(platform), .dry_run = dry_run});
    }

    test::TempFolder folder_{"ostmere-gc"};
    fs::path build_ = folder_ / "build";
    fs::path server_ = folder_ / "server";
    std::map<std::string, std::string> label_;  // what a test names → its path below the server folder
    std::map<std::string, std::string> releases_;  // "mac 1.0" → the release that publish wrote
};

TEST_F(Gc, RemovesWhatNoCountedManifestNeedsAndKeepsEveryCurrentManifestWhole) {
    // One row is one run: the arguments for gc, which older build is put back first, if any, and
    // the labels of exactly the files that must go.
    struct Case {
        std::string name;
        std::uint64_t keep;
        std::optional<std::string> platform;
        bool dry_run;
        // The maker put 1.0 back: its history entry over manifest.json, or its
        // release over release.json.
        enum { neither, manifest, release } first_build_again;
        std::set<std::string> gone;  // labels
    };
    // Tracing keep 1: the entries of 3.0 and Linux 9.0 stay, so those of 1.0 and 2.0 go with their
    // packages and packed manifests. Of the objects only alpha goes, since beta is Linux's too and
    // shared is in 3.0. With keep 0 the entry of 3.0 goes as well, but its package and packed
    // manifest stay, because it is still the current build. With 1.0 put back, its history entry
    // goes while alpha, its package and its packed manifest stay.
    const std::vector<Case> cases = {
        {"keep 0: only the current manifests count", 0, {}, false, Case::neither,
         {"alpha", "package 1.0", "package 2.0", "mac 1.0", "mac 2.0", "mac 3.0", "linux 9.0", "packed mac 1.0",
          "packed mac 2.0"}},
        {"keep 1: the newest entry is the current manifest", 1, {}, false, Case::neither,
         {"alpha", "package 1.0", "package 2.0", "mac 1.0", "mac 2.0", "packed mac 1.0", "packed mac 2.0"}},
        {"keep 2", 2, {}, false, Case::neither, {"alpha", "package 1.0", "mac 1.0", "packed mac 1.0"}},
        {"keep 3: every entry", 3, {}, false, Case::neither, {}},
        {"keep more than there are", 100, {}, false, Case::neither, {}},
        {"a dry run lists and removes nothing", 1, {}, true, Case::neither,
         {"alpha", "package 1.0", "package 2.0", "mac 1.0", "mac 2.0", "packed mac 1.0", "packed mac 2.0"}},
        {"a current manifest older than the kept entries", 1, {}, false, Case::manifest,
         {"package 2.0", "mac 1.0", "mac 2.0", "packed mac 2.0"}},
        {"a release naming a build older than the kept entries", 1, {}, false, Case::release,
         {"package 2.0", "mac 1.0", "mac 2.0", "packed mac 2.0"}},
        {"one platform trimmed: the others keep every entry", 0, std::string(mac), false, Case::neither,
         {"alpha", "package 1.0", "package 2.0", "mac 1.0", "mac 2.0", "mac 3.0", "packed mac 1.0",
          "packed mac 2.0"}},
        {"the other platform trimmed", 0, std::string(linux_platform), false, Case::neither, {"linux 9.0"}},
    };
    const fs::path current = server_ / "v1" / std::string(mac) / "manifest.json";
    const test::DiskImage start = test::read_disk_image(server_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::PowerLossFileSystem::restore(server_, start);
        if (c.first_build_again == Case::manifest) {
            // A history entry holds a whole manifest, so copying it over manifest.json makes 1.0
            // current there while the release still names 3.0.
            fs::copy_file(server_ / label_["mac 1.0"], current, fs::copy_options::overwrite_existing);
        } else if (c.first_build_again == Case::release) {
            // The reverse of the case above: the release leads to 1.0 while manifest.json stays at
            // 3.0. The two can disagree, so gc has to count both.
            test::write_file(server_ / release_path(mac), releases_.at("mac 1.0"));
        }
        // Taken after the case's own change, so that sizes and survivors are measured against the
        // store that gc is given.
        const test::DiskImage before = test::read_disk_image(server_);

        auto report = gc(c.keep, c.platform, c.dry_run);
        ASSERT_TRUE(report.has_value()) << report.error().message;

        std::set<std::string> expected;
        std::uint64_t expected_bytes = 0;
        // The lookup by at throws on an unknown label, so a misspelt one in a row cannot pass
        // unnoticed. The sizes come from the image, which still has the files that gc is about to
        // remove.
        for (const std::string& label : c.gone) {
            expected.insert(label_.at(label));
            expected_bytes += before.at(label_.at(label)).content.size();
        }
        // Compared as sets, which leaves open the order in which gc reports.
        std::set<std::string> listed;
        for (const GcFile& file : report->removed) listed.insert(file.path);
        EXPECT_EQ(listed, expected);
        EXPECT_EQ(report->freed_bytes, expected_bytes);
        // The same four names are expected in every row, also in a dry run and when only Linux is
        // trimmed.
        EXPECT_EQ(std::set<std::string>(report->left_alone.begin(), report->left_alone.end()),
                  (std::set<std::string>{"v1/macos-x86_64/history/keep-me.json (not a history entry)",
                                            "objects/" + sha256_hex("half") + ".partial (not a content name)",
                                            "objects/README.txt (not a content name)",
                                            "packages/" + sha256_hex("folder") + ".zip (not a regular file)"}));

        const test::DiskImage after = test::read_disk_image(server_);
        // Checks both directions: a path that was to go must be gone, and any other path must
        // still be there. In a dry run nothing goes, so every path has to survive although the
        // report lists some.
        for (const auto& [path, entry] : before) {
            const bool goes = expected.contains(path) && !c.dry_run;
            EXPECT_EQ(after.contains(path), !goes) << path;
        }
        EXPECT_EQ(files_missing(after), std::vector<std::string>{});
    }
}

// Publishing follows a platform folder that is a link, and so does the server.
TEST_F(Gc, CountsPlatformFoldersThatAreLinksAndTrimsEachFolderOnce) {
    const fs::path v1 = server_ / "v1";
    // Linux's folder lives outside the server folder, behind a link; a second
    // name leads to the macOS folder.
    const fs::path elsewhere = folder_ / "linux-platform";
    // The link takes over the old name, so paths below v1/linux-x86_64 still resolve and the
    // labels recorded in SetUp stay valid.
    fs::rename(v1 / std::string(linux_platform), elsewhere);
    fs::create_directory_symlink(elsewhere, v1 / std::string(linux_platform));
    // The target is relative and is resolved from the folder the link lies in, so macos-alias
    // leads to v1/macos-x86_64.
    fs::create_directory_symlink(std::string(mac), v1 / "macos-alias");
    // Lists the store files that Linux's current manifest needs and that no longer exist, reading
    // the manifest through the link. The check is an EXPECT because ASSERT returns without a
    // value, which a lambda that returns a vector cannot do. If the manifest does not parse, the
    // failure is already recorded and the empty Manifest only lets the lambda finish.
    auto linux_needs = [&] {
        auto manifest = read_manifest(test::read_file(v1 / std::string(linux_platform) / "manifest.json"));
        EXPECT_TRUE(manifest.has_value());
        std::vector<std::string> missing;
        for (const std::string& file : store_files_needed(manifest.value_or(Manifest{}))) {
            if (!fs::exists(server_ / file)) missing.push_back(file);
        }
        return missing;
    };
    struct Case {
        std::string name;
        std::uint64_t keep;
        std::optional<std::string> platform;
        std::set<std::string> gone;  // labels
    };
    // The first row reaches the macOS folder under two names and must still keep the entry of 3.0.
    // In the second only Linux's history entry goes, since its manifest.json still needs the
    // objects. In the last the platform is given as macos-alias, yet the expected labels are paths
    // below macos-x86_64: the report names the files by the folder's own name.
    const std::vector<Case> cases = {
        {"every platform trimmed", 1, {}, {"alpha", "package 1.0", "package 2.0", "mac 1.0", "mac 2.0"}},
        {"the linked platform trimmed alone", 0, std::string(linux_platform), {"linux 9.0"}},
        {"a folder trimmed through its other name", 0, std::string("macos-alias"),
         {"alpha", "package 1.0", "package 2.0", "mac 1.0", "mac 2.0", "mac 3.0"}},
    };
    const test::DiskImage start = test::read_disk_image(server_);
    // This folder lies outside the server folder, so it needs an image and a restore of its own.
    // Without them the Linux entry removed by the second case would still be missing in the third.
    const test::DiskImage start_elsewhere = test::read_disk_image(elsewhere);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::PowerLossFileSystem::restore(server_, start);
        test::PowerLossFileSystem::restore(elsewhere, start_elsewhere);
        auto report = gc(c.keep, c.platform);
        ASSERT_TRUE(report.has_value()) << report.error().message;
        std::set<std::string> expected;
        for (const std::string& label : c.gone) expected.insert(label_.at(label));
        // The packed manifests of the builds that go, go with them; what
        // counts here is which builds go.
        std::set<std::string> listed;
        for (const GcFile& file : report->removed) {
            if (!file.path.starts_with("manifests/")) listed.insert(file.path);
        }
        EXPECT_EQ(listed, expected);
        // The lookup follows links, so for Linux's entry this looks into the folder behind the
        // link.
        for (const std::string& path : expected) EXPECT_FALSE(fs::exists(server_ / path)) << path;
        EXPECT_EQ(linux_needs(), std::vector<std::string>{});
        EXPECT_EQ(files_missing(test::read_disk_image(server_)), std::vector<std::string>{});
    }
}

// Bytes whose content-defined cuts fall every few hundred bytes: no run of
// them repeats, so every chunk is its own.
std::string varied_bytes(std::size_t size, unsigned seed) {
    // Each round appends the 64 hex digits of a hash over the seed and the length so far: for seed
    // 1 first of "1:0", then of "1:64". 8192 bytes take exactly 128 rounds; for a size that is no
    // multiple of 64, resize cuts off the excess. The same seed gives the same bytes on every run.
    std::string bytes;
    while (bytes.size() < size) bytes += sha256_hex(std::to_string(seed) + ":" + std::to_string(bytes.size()));
    bytes.resize(size);
    return bytes;
}

// Two chunked builds of one file that share its head: gc, keeping the
// second, removes the first's list, its packed manifest and the chunks only
// its list named, and keeps what the second's list names.
class GcChunks : public ::testing::Test {
protected:
    // Each pack is 16384 bytes: the same 8192 at the front, then 8192 of its own. Cuts that depend
    // on content fall at the same places in equal bytes, so the front yields chunks that both
    // builds name. The versions become 1 and 2, counted from the builds published so far.
    void SetUp() override {
        const std::string shared = varied_bytes(8192, 1);
        for (const std::string& tail : {varied_bytes(8192, 2), varied_bytes(8192, 3)}) {
            fs::remove_all(build_);
            test::write_file(build_ / "Tessil.app/Contents/MacOS/Tessil", "run");
            test::write_file(build_ / pack_, shared + tail);
            auto summary = publish_build(PublishOptions{.build_folder = build_,
                                                        .server_folder = server_,
                                                        .version = std::to_string(builds_.size() + 1),
                                                        .chunks = ChunkOptions{.avg = 256}});
            ASSERT_TRUE(summary.has_value()) << summary.error().message;
            builds_.push_back(*summary);
        }
    }

    // The pack's list, and the chunks it names, as store paths.
    std::pair<std::string, std::set<std::string>> list_of(const PublishSummary& build) {
        // Decodes the list from the server folder, so the list has to be intact when this is
        // called. A failed read is recorded by EXPECT and gives an empty set, because ASSERT
        // cannot be used in a function that returns a value. The set folds a chunk that the list
        // names twice into one path.
        const auto entry = std::ranges::find(build.manifest.files, pack_, &FileEntry::path);
        EXPECT_TRUE(entry->chunk_list.has_value());
        auto chunks = test::read_stored_chunk_list(server_, *entry->chunk_list);
        EXPECT_TRUE(chunks) << chunks.error().message;
        std::set<std::string> paths;
        for (const ChunkRef& chunk : chunks.value_or(std::vector<ChunkRef>{})) paths.insert("chunks/" + chunk.sha256);
        return {"chunk-lists/" + entry->chunk_list->sha256, paths};
    }

    test::TempFolder folder_{"ostmere-gc-chunks"};
    fs::path build_ = folder_ / "build";
    fs::path server_ = folder_ / "server";
    const std::string pack_ = "Tessil.app/Contents/Resources/Data/pack";
    // In publish order: the first is the build that gc drops with keep 1, the second is the
    // current one.
    std::vector<PublishSummary> builds_;
};

TEST_F(GcChunks, RemovesTheListsAndChunksOnlyDroppedBuildsNeedAndKeepsSharedOnes) {
    const auto [first_list, first] = list_of(builds_[0]);
    const auto [second_list, second] = list_of(builds_[1]);
    const std::string first_object =
        "objects/" + std::ranges::find(builds_[0].manifest.files, pack_, &FileEntry::path)->sha256;
    // The four files besides chunks that belong to the first build alone. The executable is the
    // same in both builds, so its object is still needed and is not among them.
    std::set<std::string> expected = {first_list, first_object, packed_manifest_path(builds_[0].packed.sha256),
                                      builds_[0].history_entry};
    for (const std::string& chunk : first) {
        if (!second.contains(chunk)) expected.insert(chunk);
    }
    // These two checks make sure that the data can show something. More than four paths means that
    // at least one chunk is the first build's alone; fewer than first.size() beyond those four
    // means that at least one chunk is shared. The subtraction is unsigned, so it must not start
    // from less than four.
    ASSERT_GT(expected.size(), 4u);
    ASSERT_LT(expected.size() - 4, first.size()) << "the shared head should give shared chunks";

    auto report = collect_garbage(GcOptions{.server_folder = server_, .keep = 1});
    ASSERT_TRUE(report.has_value()) << report.error().message;
    std::set<std::string> removed;
    for (const GcFile& file : report->removed) removed.insert(file.path);
    EXPECT_EQ(removed, expected);
    // The comparison above covers what gc says it removed; these checks look at the disk itself.
    for (const std::string& chunk : second) EXPECT_TRUE(fs::exists(server_ / chunk)) << chunk;
    EXPECT_TRUE(fs::exists(server_ / second_list));
    EXPECT_TRUE(fs::exists(server_ / packed_manifest_path(builds_[1].packed.sha256)));
    EXPECT_EQ(files_missing(test::read_disk_image(server_)), std::vector<std::string>{});
}

// The chunks a list names are known only from the list: one that cannot be
// read, or that is not what its name says, stops gc before it removes anything.
TEST_F(GcChunks, RefusesAndRemovesNothingWhenAKeptListCannotBeRead) {
    // Both paths are worked out while the lists are still whole, because list_of decodes them. The
    // cases damage the file only later, when spoil is called.
    const std::string list = list_of(builds_[1]).first;
    const std::string other = list_of(builds_[0]).first;
    struct Case {
        std::string name;
        std::function<void()> spoil;
    };
    // The damage gets harder to notice from row to row. The last two rows leave a well-formed
    // frame with well-formed records in it, so decoding alone does not reveal them; the content
    // has to be compared with what the list's name promises. The last one even keeps the number of
    // records, which rules out a check by count.
    const std::vector<Case> cases = {
        {"missing", [&] { fs::remove(server_ / list); }},
        {"not a zstd frame", [&] { test::write_file(server_ / list, "not a frame"); }},
        {"cut short", [&] { fs::resize_file(server_ / list, fs::file_size(server_ / list) - 1); }},
        {"another list's bytes",
         [&] { fs::copy_file(server_ / other, server_ / list, fs::copy_options::overwrite_existing); }},
        {"as many records, one of them another chunk's",
         [&] {
             const auto entry = std::ranges::find(builds_[1].manifest.files, pack_, &FileEntry::path);
             auto chunks = test::read_stored_chunk_list(server_, *entry->chunk_list);
             ASSERT_TRUE(chunks);
             chunks->front().sha256 = sha256_hex("another chunk");
             auto records = encode_chunk_list(*chunks);
             ASSERT_TRUE(records);
             auto frame = compress_chunk(
                 std::span(reinterpret_cast<const std::uint8_t*>(records->data()), records->size()), 3);
             ASSERT_TRUE(frame);
             test::write_file(server_ / list, *frame);
         }},
    };
    const test::DiskImage start = test::read_disk_image(server_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::PowerLossFileSystem::restore(server_, start);
        c.spoil();
        // Taken after the damage, so it is the damaged store that has to come through unchanged.
        const test::DiskImage before = test::read_disk_image(server_);
        auto report = collect_garbage(GcOptions{.server_folder = server_, .keep = 1});
        ASSERT_FALSE(report.has_value());
        EXPECT_TRUE(report.error().message.starts_with("cannot read the chunk list " + (server_ / list).string()))
            << report.error().message;
        EXPECT_TRUE(report.error().message.ends_with(": nothing removed")) << report.error().message;
        EXPECT_EQ(test::read_disk_image(server_), before);
    }
}

TEST_F(Gc, RefusesAndRemovesNothingWhenItCannotTellWhatIsNeeded) {
    struct Case {
        std::string name;
        std::function<void()> prepare;
        std::uint64_t keep;
        std::optional<std::string> platform;
        std::string message_start;
    };
    // In the first row keep is 2 because 2.0's entry is the second newest; with keep 1 it would be
    // one of those to drop. In the last row the release leads to 1.0's packed manifest, which is
    // then deleted, while manifest.json is still 3.0's. Having that one readable manifest is not
    // enough for gc to go on.
    const std::vector<Case> cases = {
        {"a kept history entry that is not a manifest",
         [&] { test::write_file(server_ / label_["mac 2.0"], "{\"schema_version\":"); }, 2, {},
         "not a manifest: " + (server_ / label_["mac 2.0"]).string() + ": "},
        {"no manifest at all", [&] { fs::remove_all(server_ / "v1"); }, 1, {},
         "no manifest under " + (server_ / "v1").string()},
        {"a platform that is not there", [] {}, 1, std::string("windows-x86_64"),
         "no platform windows-x86_64 under "},
        {"a release that is not one", [&] { test::write_file(server_ / release_path(mac), "{}"); }, 1, {},
         "not a release: " + (server_ / release_path(mac)).string() + ": "},
        {"a release naming a packed manifest that is gone",
         [&] {
             test::write_file(server_ / release_path(mac), releases_.at("mac 1.0"));
             fs::remove(server_ / label_["packed mac 1.0"]);
         },
         1, {},
         "cannot read the manifest that " + (server_ / release_path(mac)).string() + " names: " +
             (server_ / label_["packed mac 1.0"]).string()},
    };
    const test::DiskImage start = test::read_disk_image(server_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::PowerLossFileSystem::restore(server_, start);
        c.prepare();
        const test::DiskImage before = test::read_disk_image(server_);
        auto report = gc(c.keep, c.platform);
        ASSERT_FALSE(report.has_value());
        EXPECT_TRUE(report.error().message.starts_with(c.message_start)) << report.error().message;
        EXPECT_EQ(test::read_disk_image(server_), before);
    }

    // The last case left the store damaged. It has to be whole again, so that the lock is the only
    // reason left to refuse.
    test::PowerLossFileSystem::restore(server_, start);
    auto lock = ServerFolderLock::take(server_);
    ASSERT_TRUE(lock.has_value());
    // With keep 0 there are files to remove, so an unchanged image shows that the lock held gc
    // back. The lock is held by this same process until the test ends, and gc must be refused all
    // the same.
    auto report = gc(0);
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(report.error().message, "another ostmere-publish is working on " + server_.string());
    EXPECT_EQ(test::read_disk_image(server_), start);
}

// A history entry goes, and is durably gone, before any file that only it
// needs: whatever a power loss keeps, every manifest left finds its files.
TEST_F(Gc, EveryManifestLeftFindsItsFilesAfterAPowerLossAnywhere) {
    const test::DiskImage start = test::read_disk_image(server_);
    // Each round starts from the restored store and moves the power loss one step further. The
    // loop ends with the first run that finishes before the power goes; the limit of 200 turns a
    // loop without end into a failure.
    for (std::size_t index = 0;; ++index) {
        ASSERT_LT(index, 200u) << "gc never got through";
        test::PowerLossFileSystem::restore(server_, start);
        test::PowerLossFileSystem disk(server_);
        disk.lose_power_at(index);
        {
            // The power-loss file system is in use only within this block. The result of gc is
            // dropped, because a run that loses power may well fail; what matters is the state of
            // the disk. keep 0 makes every history entry go, which gives the most removals to
            // interrupt.
            const FileSystemOverride in_use(disk);
            static_cast<void>(gc(0));
        }
        // One loss of power can leave the disk in several states, depending on what had reached
        // it, so each image is checked on its own.
        for (const test::CrashImage& image : disk.images()) {
            EXPECT_EQ(files_missing(image.disk), std::vector<std::string>{})
                << "power lost at " << index << "; the disk kept " << image.label;
            if (HasFailure()) return;  // the first broken state tells enough
        }
        // Asked only after the images, so that those of the run that got through are checked as
        // well before the loop ends.
        if (!disk.power_lost()) break;
    }
}

}  // namespace
}  // namespace ostmere
