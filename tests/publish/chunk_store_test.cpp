/*
 * Publishes a small build into a temporary server folder and checks what is stored there:
 * compressed chunks, chunk lists kept apart from the manifest, and the counts in the summary. The
 * fixture writes files around the size at which a list is needed, plus an edited copy whose chunks
 * should mostly match the original. The main test then reads everything back from disk, cuts the
 * source files again for comparison, and publishes a second time over a damaged list. Parsing of
 * the size and level options is tested separately.
 */
#include "chunk_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>

#include "base/sha256.h"
#include "publish.h"
#include "support/stored_frames.h"
#include "support/temp_folder.h"
#include "support/transfer_fixture.h"
#include "platform/file_status.h"
#include "updater/chunks/chunker.h"
#include "updater/chunks/zstd_frame.h"
#include "updater/settings.h"

namespace ostmere {
namespace {

namespace fs = std::filesystem;

// Runs of text that compress between runs of noise that does not.
std::string asset_bytes(std::size_t length, std::uint64_t seed) {
    // The standard fixes the output of mt19937_64 for a given seed, so the content, and with it
    // the chunk borders, is the same on every run.
    std::mt19937_64 random(seed);
    std::string out;
    while (out.size() < length) {
        for (int i = 0; i < 300; ++i) out += "vertex " + std::to_string(i) + ";";
        for (int i = 0; i < 512; ++i) out += static_cast<char>(random());
    }
    // The loop adds whole rounds and overshoots, so the surplus is cut off to give exactly the
    // length asked for.
    out.resize(length);
    return out;
}

// Collects the pieces handed to the callback into one string. A frame that cannot be read fails
// the test through EXPECT, and what was read so far is still returned.
std::string decompressed(const fs::path& frame, std::uint64_t size) {
    std::string out;
    auto read = decompress_frame_file(frame, size, [&](std::span<const std::uint8_t> bytes) {
        out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return Result<void>{};
    });
    EXPECT_TRUE(read) << read.error().cause;
    return out;
}

const std::string data_folder = "Tessil.app/Contents/Resources/Data/";

class PublishChunks : public ::testing::Test {
protected:
    void SetUp() override {
        test::write_file(build_ / "Tessil.app/Contents/MacOS/Tessil", "#!/bin/sh\n");
        std::string edited = pack_;
        // Everything after byte 60,000 moves, so chunks of a fixed size would stop matching from
        // there on. Borders chosen by content fall back into step after the insertion.
        edited.insert(60'000, "an inserted stretch that shifts the rest");
        test::write_file(build_ / (data_folder + "pack"), pack_);
        test::write_file(build_ / (data_folder + "pack.edited"), edited);
        // One byte below the threshold, so this file gets no list. The next file has exactly the
        // threshold size and does get one; it starts at byte 1 of the pack, so its content is not
        // just a longer "small".
        test::write_file(build_ / (data_folder + "small"), pack_.substr(0, chunk_list_threshold(chunking_) - 1));
        test::write_file(build_ / (data_folder + "at.threshold"), pack_.substr(1, chunk_list_threshold(chunking_)));
    }

    // Uses the same folders and options each time, so a second call meets the store left by the
    // first.
    Result<PublishSummary> publish() {
        return publish_build(PublishOptions{.build_folder = build_,
                                            .server_folder = server_,
                                            .version = "1.0.0",
                                            .platform = std::string(platform_name),
                                            .chunks = ChunkOptions{.avg = chunking_.avg, .threads = 3}});
    }

    const Chunking chunking_ = chunking_for_avg(4096);
    const std::string pack_ = asset_bytes(150'000, 7);
    // Must be declared before build_ and server_, whose initialisers use it.
    test::TempFolder folder_{"ostmere-publish-chunks"};
    fs::path build_ = folder_ / "build";
    fs::path server_ = folder_ / "server";
};

// Every file at or above the threshold gets its list out of line, holding
// exactly the chunks the chunker cuts from it; files of one content share
// one list; the manifest holds no chunk at all.
TEST_F(PublishChunks, StoresEachChunkOnceAndEachListOutOfLine) {
    // Repeats the content of "pack" under another name, so it counts as a further file but must
    // not add a list or a chunk.
    test::write_file(build_ / (data_folder + "pack.copy"), pack_);
    auto summary = publish();
    ASSERT_TRUE(summary) << summary.error().message;
    const std::string text = test::read_file(server_ / "v1" / platform_name / "manifest.json");
    auto served = read_manifest(text);
    ASSERT_TRUE(served) << served.error().message;
    EXPECT_EQ(*served, summary->manifest);
    EXPECT_TRUE(validate_manifest(*served, platform_name)) << "a valid manifest";
    EXPECT_EQ(served->chunking, chunking_);
    // Searches the raw text, because the parsed entries could not tell an absent key from an empty
    // array.
    EXPECT_EQ(text.find("\"chunks\""), std::string::npos);

    std::set<std::string> listed;
    std::set<std::string> lists;
    std::uint64_t references = 0;
    std::map<std::string, std::set<std::string>> by_file;
    for (const FileEntry& entry : served->files) {
        SCOPED_TRACE(entry.path);
        const bool big = entry.size >= chunk_list_threshold(chunking_);
        EXPECT_TRUE(entry.chunks.empty());
        ASSERT_EQ(entry.chunk_list.has_value(), big);
        if (!big) continue;
        auto chunks = test::read_stored_chunk_list(server_, *entry.chunk_list);
        ASSERT_TRUE(chunks) << chunks.error().message;
        std::vector<ChunkSpan> cut;
        // Cuts the source file again, independently of the publisher, to get the chunks that the
        // stored list must hold in the same order.
        ASSERT_TRUE(cut_file(build_ / entry.path, chunking_, [&](const ChunkSpan& span) -> Result<void> {
            cut.push_back(span);
            return {};
        }));
        ASSERT_EQ(chunks->size(), cut.size());
        std::string joined;
        for (std::size_t i = 0; i < cut.size(); ++i) {
            const ChunkRef& chunk = (*chunks)[i];
            EXPECT_EQ(chunk.sha256, cut[i].sha256);
            EXPECT_EQ(chunk.size, cut[i].size);
            const fs::path frame = server_ / "chunks" / chunk.sha256;
            EXPECT_EQ(fs::file_size(frame), chunk.stored);
            // Joining the decompressed frames in list order must give back the file, which also
            // proves that no stretch is missing or doubled.
            joined += decompressed(frame, chunk.size);
            listed.insert(chunk.sha256);
            by_file[entry.path].insert(chunk.sha256);
        }
        EXPECT_EQ(joined, test::read_file(build_ / entry.path));
        // A list shared by two files is counted once, so "pack.copy" adds nothing to the
        // references.
        if (lists.insert(entry.chunk_list->sha256).second) references += chunks->size();
    }
    EXPECT_EQ(by_file[data_folder + "pack.copy"], by_file[data_folder + "pack"]);
    // The edited copy shares all but the chunks around its insertion.
    const std::set<std::string>& pack = by_file[data_folder + "pack"];
    std::size_t shared = 0;
    for (const std::string& chunk : by_file[data_folder + "pack.edited"]) shared += pack.count(chunk);
    // Counts distinct chunks of "pack" found in the edited copy; at most two may be missing.
    EXPECT_GE(shared + 2, pack.size());
    auto names_in = [&](const std::string& folder) {
        std::set<std::string> names;
        for (const auto& item : fs::directory_iterator(server_ / folder)) names.insert(item.path().filename());
        return names;
    };
    // Comparing whole sets of names catches both a missing frame and a stray file left in the
    // folder.
    EXPECT_EQ(names_in("chunks"), listed);
    EXPECT_EQ(names_in("chunk-lists"), lists);
    // The four files are pack, pack.copy, pack.edited and at.threshold. The two with equal content
    // share a list, which leaves three lists.
    EXPECT_EQ(summary->chunks->files, 4u);
    EXPECT_EQ(summary->chunks->lists, 3u);
    EXPECT_EQ(summary->chunks->new_lists, 3u);
    EXPECT_EQ(summary->chunks->new_chunks, listed.size());
    // The first use of a chunk is new and each later one is reused, so 90 references to 60
    // distinct chunks would give 30.
    EXPECT_EQ(summary->chunks->reused_chunks, references - listed.size());

    // Again: everything is there. A list cut short on the server is written
    // anew; the others stay as they are.
    const auto pack_entry = std::ranges::find(served->files, data_folder + "pack", &FileEntry::path);
    ASSERT_NE(pack_entry, served->files.end());
    const ChunkListRef damaged = *pack_entry->chunk_list;
    const fs::path damaged_path = server_ / "chunk-lists" / damaged.sha256;
    // The file keeps its correct name and loses one byte, so a publisher that looked only at names
    // would take it as present.
    fs::resize_file(damaged_path, damaged.stored - 1);
    std::map<std::string, FileIdentity> before;
    for (const std::string& name : lists) {
        // Recorded after the damage and before the second publish, so any difference later is the
        // publisher's doing. The first value() unwraps the result and the second the optional
        // status.
        before[name] = status_no_follow(server_ / "chunk-lists" / name).value().value().identity;
    }
    auto again = publish();
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->chunks->new_chunks, 0u);
    EXPECT_EQ(again->chunks->reused_chunks, references);
    EXPECT_EQ(again->chunks->new_lists, 1u);
    EXPECT_EQ(again->manifest, summary->manifest);
    EXPECT_TRUE(test::read_stored_chunk_list(server_, damaged));
    for (const std::string& name : lists) {
        const FileIdentity now = status_no_follow(server_ / "chunk-lists" / name).value().value().identity;
        // Compares two booleans: the identity must be unchanged for the intact lists and must
        // differ for the damaged one, which shows that a new file took its place.
        EXPECT_EQ(now == before[name], name != damaged.sha256) << name;
    }
}

TEST(ChunkOptions, ReadChunkSizesAndLevelsAsTheUsageSays) {
    EXPECT_EQ(parse_chunk_size("64K"), 65536u);
    EXPECT_EQ(parse_chunk_size("1M"), 1048576u);
    EXPECT_EQ(parse_chunk_size("256"), 256u);
    EXPECT_EQ(parse_chunk_size("16M"), 16777216u);
    // 128 and 32M are powers of two just beyond the accepted ends, 256 and 16M, while 1000 and 3K
    // lie between them but are not powers of two.
    for (const char* bad : {"128", "32M", "1000", "3K", "", "K", "-1M", "1.5M", "1G"}) {
        EXPECT_FALSE(parse_chunk_size(bad)) << bad;
    }
    EXPECT_EQ(parse_zstd_level("1"), 1);
    EXPECT_EQ(parse_zstd_level("22"), 22);
    // 0 and 23 are the neighbours of the accepted range 1 to 22, and "3x" shows that text after
    // the number is not ignored.
    for (const char* bad : {"0", "23", "-1", "", "3x"}) EXPECT_FALSE(parse_zstd_level(bad)) << bad;
}

}  // namespace
}  // namespace ostmere
