/*
 * Follows the patches between builds from choice to removal. The PatchStore tests publish builds
 * into a temporary server folder, or write manifests straight into its history, and look at which
 * patches are listed and stored. One of them applies the patches with the zstd command line tool,
 * which therefore has to be on the path. The PatchMaker test checks compression settings by
 * calculation alone, without making a patch.
 */
#include "patch_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "gc.h"
#include "history.h"
#include "patch_maker.h"
#include "publish.h"
#include "support/temp_folder.h"
#include "support/transfer_fixture.h"

namespace ostmere {
namespace {

namespace fs = std::filesystem;

const std::string exe = "Tessil.app/Contents/MacOS/Tessil";
const std::string lib = "Tessil.app/Contents/Resources/Data/lib.dylib";

// A library and its rebuilds: the same bytes with one byte in every 64 changed.
std::string library(unsigned build, std::size_t length = 20'000) {
    // The fixed seed 7 gives every build the same base, and the build number seeds the bytes
    // written over it at 0, 64, 128 and so on: 313 of the 20,000. The standard fixes the output of
    // mt19937, so calling this again with the same number gives the same content and the same
    // hash.
    std::mt19937 code(7);
    std::string out(length, '\0');
    for (char& c : out) c = static_cast<char>(code());
    std::mt19937 moves(build);
    for (std::size_t at = 0; at < length; at += 64) out[at] = static_cast<char>(moves());
    return out;
}

class PatchStore : public ::testing::Test {
protected:
    // Wipes the build folder first, so that a build has just the files given. patches_from is how
    // many of the builds before it may serve as the old side of a patch.
    Result<PublishSummary> publish(const std::string& version, const std::map<std::string, std::string>& files,
                                   std::uint64_t patches_from) {
        fs::remove_all(build_);
        for (const auto& [path, content] : files) test::write_file(build_ / path, content);
        return publish_build(PublishOptions{.build_folder = build_,
                                            .server_folder = server_,
                                            .version = version,
                                            .patches_from = patches_from});
    }
    // Returns a reference into the summary, so the summary has to outlive it. A missing path
    // throws, which googletest reports as a failure of the test.
    const FileEntry& entry(const PublishSummary& summary, const std::string& path) {
        for (const FileEntry& e : summary.manifest.files) {
            if (e.path == path) return e;
        }
        throw std::runtime_error("no entry " + path);
    }

    test::TempFolder folder_{"ostmere-patches"};
    fs::path build_ = folder_ / "build";
    fs::path server_ = folder_ / "server";
};

TEST_F(PatchStore, ListsAPatchFromEachRecentBuildThatTheZstdToolApplies) {
    ASSERT_TRUE(publish("1.0", {{exe, "run"}, {lib, library(1)}}, 2));
    ASSERT_TRUE(publish("2.0", {{exe, "run"}, {lib, library(2)}}, 2));
    auto third = publish("3.0", {{exe, "run"}, {lib, library(3)}}, 2);
    ASSERT_TRUE(third) << third.error().message;

    const FileEntry& patched = entry(*third, lib);
    ASSERT_EQ(patched.patches.size(), 2u);
    // The build just before first; the unchanged executable gets none.
    EXPECT_EQ(patched.patches[0].from, sha256_hex(library(2)));
    EXPECT_EQ(patched.patches[1].from, sha256_hex(library(1)));
    EXPECT_TRUE(entry(*third, exe).patches.empty());
    for (const PatchRef& patch : patched.patches) {
        const fs::path file = server_ / "patches" / (patch.from + "-" + patched.sha256);
        EXPECT_EQ(fs::file_size(file), patch.stored);
        // The contents differ in about one byte in 64, so a patch that really draws on the old
        // object stays far below a quarter of the size, here 5,000 bytes.
        EXPECT_LT(patch.stored, patched.size / 4);
        EXPECT_EQ(patch.from_size, patched.size);
        const fs::path out = folder_ / "applied";
        // The stored object serves as the old file and the patch as the frame to decompress.
        // --long=31 lets the tool accept windows of up to 2 GiB, and -f lets the second round
        // overwrite the output of the first.
        const std::string command = "zstd -q -f -d --long=31 --patch-from=" + (server_ / "objects" / patch.from).string() +
                                    " " + file.string() + " -o " + out.string();
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        EXPECT_EQ(test::read_file(out), library(3));
    }
    ASSERT_EQ(third->patches->listed, 2u);
    // The patch from 1.0 to 2.0 was made when 2.0 was published, so the two counted here are those
    // that lead to 3.0.
    EXPECT_EQ(third->patches->new_patches, 2u);
    // The served manifest names them too.
    auto served = read_manifest(test::read_file(server_ / "v1/macos-x86_64/manifest.json"));
    ASSERT_TRUE(served);
    EXPECT_EQ(served->files, third->manifest.files);
}

TEST_F(PatchStore, ListsOnlyPatchesSmallerThanTheObjectAndWhoseOldObjectIsThere) {
    ASSERT_TRUE(publish("1.0", {{exe, "run"}, {lib, library(1)}, {"data/noise", "0123456789abcdef"}}, 1));
    // Takes away the old side for the library only, which is counted below as no_base. The 16
    // bytes of noise keep theirs, but a patch for so little is not smaller than the object itself,
    // and it must not stay behind in the store.
    fs::remove(server_ / "objects" / sha256_hex(library(1)));
    auto second = publish("2.0", {{exe, "run"}, {lib, library(2)}, {"data/noise", "fedcba9876543210"}}, 1);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_TRUE(entry(*second, lib).patches.empty());
    EXPECT_TRUE(entry(*second, "data/noise").patches.empty());
    EXPECT_EQ(second->patches->no_base, 1u);
    EXPECT_EQ(second->patches->not_smaller, 1u);
    EXPECT_FALSE(fs::exists(server_ / "patches" / (sha256_hex("0123456789abcdef") + "-" + sha256_hex("fedcba9876543210"))));
    EXPECT_TRUE(fs::is_empty(server_ / "patches"));
}

TEST_F(PatchStore, TakesCandidatesFromTheLastBuildsAtTheSamePathWithinTwoGibibytes) {
    // Writes only a manifest into the history and no objects, so the candidates below come from
    // manifests alone. The time is 0 for each entry; the sequence puts them in order.
    const auto record = [&](std::vector<FileEntry> files) {
        Manifest manifest;
        manifest.schema_version = 1;
        manifest.platform = "macos-x86_64";
        manifest.version = "v";
        manifest.files = std::move(files);
        ASSERT_TRUE(record_in_history(history_folder(server_, "macos-x86_64"), write_published_manifest(manifest), 0));
    };
    // The hash is one letter repeated 64 times, which makes each content easy to recognise in the
    // expected rows.
    const auto file = [](std::string path, std::uint64_t size, char content) {
        FileEntry e;
        e.path = std::move(path);
        e.size = size;
        e.sha256 = std::string(64, content);
        return e;
    };
    FileEntry link = file("l", 1, 'k');
    link.link = "x";
    record({file("a", 10, 'o')});  // beyond the last two builds
    record({file("a", 10, 'p'), file("b", 5, 'q'), file("big", patch_from_max_bytes + 1, 'h'), file("huge", 3, 'u'),
            link});
    record({file("a", 10, 'p'), file("b", 5, 'r'), file("c", 7, 'c')});  // the newest
    Manifest now;
    now.schema_version = 1;
    now.platform = "macos-x86_64";
    now.version = "w";
    // big is one byte over the limit on the old side and huge on the new side, so neither gets a
    // candidate. l was a link in the older build and so has no content to start from.
    now.files = {file("a", 10, 'n'), file("b", 5, 'r'), file("big", 100, 'i'), file("c", 7, 'd'),
                 file("huge", patch_from_max_bytes + 1, 'v'), file("l", 1, 'm')};
    auto candidates = patch_candidates(server_, "macos-x86_64", now, 2);
    ASSERT_TRUE(candidates) << candidates.error().message;
    // entry is the index into now.files. For b the newest build already has the same content r, so
    // only q from the build before remains. The o of a is three builds back and out of reach with
    // a count of 2.
    EXPECT_EQ(*candidates, (std::vector<PatchCandidate>{
                               {.entry = 0, .from = std::string(64, 'p'), .from_size = 10},  // once for two builds
                               {.entry = 1, .from = std::string(64, 'q'), .from_size = 5},   // not from itself
                               {.entry = 3, .from = std::string(64, 'c'), .from_size = 7},
                           }));
    auto none = patch_candidates(server_, "macos-x86_64", now, 0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST(PatchMaker, KeepsLibzstdsStateWithinTwiceTheLargerFileAndSmallFilesAtTheTopLevel) {
    constexpr std::uint64_t mib = 1 << 20;
    // For 700 MiB the window has to cover min(1400, 2048) MiB. 2^30 is only 1024 MiB, so
    // window_log must be 31, while the state may take at most 1400 MiB. Up to 4 MiB, twice the
    // size is below 64 MiB, and that floor is the bound instead.
    for (const std::uint64_t size : std::vector<std::uint64_t>{1, 64 * 1024, 4 * mib, 92 * mib, 700 * mib, 2048 * mib}) {
        const PatchSettings settings = patch_settings_for(size, size);
        EXPECT_LE(patch_state_bytes(settings, size, size), std::max(2 * size, 64 * mib)) << size;
        EXPECT_GE(std::uint64_t{1} << settings.window_log, std::min(2 * size, std::uint64_t{1} << 31)) << size;
        EXPECT_LE(settings.window_log, 31) << size;
    }
    EXPECT_EQ(patch_settings_for(64 * 1024, 64 * 1024).level, 19);
    EXPECT_EQ(patch_settings_for(92 * mib, 92 * mib).level, 19);
}

// gc keeps a patch while both its contents are counted.
TEST_F(PatchStore, GcKeepsThePatchesBetweenContentsOfKeptBuilds) {
    for (unsigned build = 1; build <= 3; ++build) {
        auto published = publish(std::to_string(build) + ".0", {{exe, "run"}, {lib, library(build)}}, 2);
        ASSERT_TRUE(published) << published.error().message;
    }
    const auto name = [](unsigned from, unsigned to) {
        return "patches/" + sha256_hex(library(from)) + "-" + sha256_hex(library(to));
    };
    struct Case {
        std::uint64_t keep;
        std::set<std::string> removed;
    };
    // The three builds leave the patches 1 to 2, 1 to 3 and 2 to 3. With keep 2 the content of
    // build 1 is no longer counted, so both patches from it go, even the one that the kept
    // manifest of 3.0 lists. With keep 1 only build 3 is left and no patch has both its sides.
    for (const Case& c : std::vector<Case>{{3, {}}, {2, {name(1, 2), name(1, 3)}}, {1, {name(1, 2), name(1, 3), name(2, 3)}}}) {
        // A dry run removes nothing, so the three cases can share one store without restoring it.
        auto report = collect_garbage(GcOptions{.server_folder = server_, .keep = c.keep, .dry_run = true});
        ASSERT_TRUE(report) << report.error().message;
        std::set<std::string> removed;
        for (const GcFile& file : report->removed) {
            if (file.path.starts_with("patches/")) removed.insert(file.path);
        }
        EXPECT_EQ(removed, c.removed) << "keep " << c.keep;
        EXPECT_EQ(report->left_alone, std::vector<std::string>{}) << "keep " << c.keep;
    }
}

}  // namespace
}  // namespace ostmere
