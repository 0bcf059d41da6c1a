#include "chunk_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>

#include "base/sha256.h"
#include "publish.h"
#include "support/temp_folder.h"
#include "support/transfer_fixture.h"
#include "updater/chunks/zstd_frame.h"
#include "updater/settings.h"

namespace ostmere {
namespace {

namespace fs = std::filesystem;

// Runs of text that compress between runs of noise that does not.
std::string asset_bytes(std::size_t length, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::string out;
    while (out.size() < length) {
        for (int i = 0; i < 300; ++i) out += "vertex " + std::to_string(i) + ";";
        for (int i = 0; i < 512; ++i) out += static_cast<char>(random());
    }
    out.resize(length);
    return out;
}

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
        edited.insert(60'000, "an inserted stretch that shifts the rest");
        test::write_file(build_ / (data_folder + "pack"), pack_);
        test::write_file(build_ / (data_folder + "pack.edited"), edited);
        test::write_file(build_ / (data_folder + "small"), pack_.substr(0, chunk_list_threshold(chunking_) - 1));
        test::write_file(build_ / (data_folder + "at.threshold"), pack_.substr(1, chunk_list_threshold(chunking_)));
    }

    Result<PublishSummary> publish() {
        return publish_build(PublishOptions{.build_folder = build_,
                                            .server_folder = server_,
                                            .version = "1.0.0",
                                            .platform = std::string(platform_name),
                                            .chunks = ChunkOptions{.avg = chunking_.avg, .threads = 3}});
    }

    const Chunking chunking_ = chunking_for_avg(4096);
    const std::string pack_ = asset_bytes(150'000, 7);
    test::TempFolder folder_{"ostmere-publish-chunks"};
    fs::path build_ = folder_ / "build";
    fs::path server_ = folder_ / "server";
};

TEST_F(PublishChunks, StoresEachChunkOnceAndListsTheFilesAtOrAboveTheThreshold) {
    auto summary = publish();
    ASSERT_TRUE(summary) << summary.error().message;
    auto served = read_manifest(test::read_file(server_ / "v1" / platform_name / "manifest.json"));
    ASSERT_TRUE(served) << served.error().message;
    EXPECT_EQ(*served, summary->manifest);
    EXPECT_TRUE(validate_manifest(*served, platform_name)) << "a valid manifest";
    EXPECT_EQ(served->chunking, chunking_);

    std::set<std::string> listed;
    std::map<std::string, std::set<std::string>> by_file;
    for (const FileEntry& entry : served->files) {
        const bool big = entry.size >= chunk_list_threshold(chunking_);
        EXPECT_EQ(!entry.chunks.empty(), big) << entry.path;
        // The chunks, decompressed and joined, are the file.
        std::string joined;
        for (const ChunkRef& chunk : entry.chunks) {
            const fs::path frame = server_ / "chunks" / chunk.sha256;
            EXPECT_EQ(fs::file_size(frame), chunk.stored);
            const std::string bytes = decompressed(frame, chunk.size);
            EXPECT_EQ(sha256_hex(bytes), chunk.sha256);
            joined += bytes;
            listed.insert(chunk.sha256);
            by_file[entry.path].insert(chunk.sha256);
        }
        if (big) {
            EXPECT_EQ(joined, test::read_file(build_ / entry.path)) << entry.path;
        }
    }
    // The edited copy shares all but the chunks around its insertion.
    const std::set<std::string>& pack = by_file[data_folder + "pack"];
    std::size_t shared = 0;
    for (const std::string& chunk : by_file[data_folder + "pack.edited"]) shared += pack.count(chunk);
    EXPECT_GE(shared + 2, pack.size());
    std::set<std::string> stored;
    for (const auto& item : fs::directory_iterator(server_ / "chunks")) stored.insert(item.path().filename());
    EXPECT_EQ(stored, listed);
    EXPECT_EQ(summary->chunks->new_chunks, listed.size());
    EXPECT_EQ(summary->chunks->files, 3u);

    auto again = publish();
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->chunks->new_chunks, 0u);
    EXPECT_EQ(again->chunks->reused_chunks, listed.size());
    EXPECT_EQ(again->manifest, summary->manifest);
}

TEST(ChunkOptions, ReadChunkSizesAndLevelsAsTheUsageSays) {
    EXPECT_EQ(parse_chunk_size("64K"), 65536u);
    EXPECT_EQ(parse_chunk_size("1M"), 1048576u);
    EXPECT_EQ(parse_chunk_size("256"), 256u);
    EXPECT_EQ(parse_chunk_size("16M"), 16777216u);
    for (const char* bad : {"128", "32M", "1000", "3K", "", "K", "-1M", "1.5M", "1G"}) {
        EXPECT_FALSE(parse_chunk_size(bad)) << bad;
    }
    EXPECT_EQ(parse_zstd_level("1"), 1);
    EXPECT_EQ(parse_zstd_level("22"), 22);
    for (const char* bad : {"0", "23", "-1", "", "3x"}) EXPECT_FALSE(parse_zstd_level(bad)) << bad;
}

}  // namespace
}  // namespace ostmere
