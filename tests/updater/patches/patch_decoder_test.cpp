/*
 * Checks the decoding of zstd patches, where the old file serves as the dictionary for the new
 * one. Most of the tests let the zstd command line tool make a patch between two generated files,
 * then decode it whole, damaged, with a wrong size or against a wrong base. The last one builds
 * its frame with libzstd directly, to get a window size that the decoder must be told to accept,
 * and drives the decoder through feed and then finish.
 */
#include "updater/patches/patch_decoder.h"

#include <gtest/gtest.h>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "base/sha256.h"
#include "platform/file.h"
#include "support/temp_folder.h"

namespace ostmere {
namespace {

namespace fs = std::filesystem;

// A "library" and its rebuild: the same bytes with one word in every 64 changed.
std::string library(std::size_t length, unsigned build) {
    // This seed is fixed, so every build starts from the same bytes; only the second generator
    // depends on `build`.
    std::mt19937 code(7);
    std::string out(length, '\0');
    for (char& c : out) c = static_cast<char>(code());
    std::mt19937 moves(build);
    // Changes the first byte of each 64-byte block that has at least 4 bytes left. For 300,000
    // bytes that is 4,688 places, so two builds share nearly everything but have no long equal
    // run.
    for (std::size_t at = 0; at + 4 <= length; at += 64) out[at] = static_cast<char>(moves());
    return out;
}

void write(const fs::path& path, std::string_view bytes) {
    // The temporary stream closes at the end of the statement, so the bytes are on file before the
    // zstd tool or the decoder opens it.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read(const fs::path& path) {
    auto text = read_small_file(path, ReadFileOptions{.max_bytes = 1 << 26});
    // Both a read error and an absent file give the same marker text, which then fails the
    // comparison in the calling test.
    return text && *text ? **text : std::string("(unreadable)");
}

std::span<const std::byte> bytes_of(std::string_view text) { return std::as_bytes(std::span(text)); }

// Decodes the patch file against `base`; the output, or the error's message.
std::string decode(const fs::path& patch, std::string_view base, std::uint64_t size) {
    std::string out;
    // The sink collects the output piece by piece. When decoding fails after some pieces, they are
    // dropped and only the error text is returned.
    auto decoded = decode_patch_file(patch, bytes_of(base), size, [&](std::span<const std::uint8_t> bytes) {
        out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return Result<void>{};
    });
    return decoded ? out : "error: " + decoded.error().message;
}

class PatchDecoderTest : public ::testing::Test {
protected:
    void SetUp() override {
        write(folder_.path() / "old", old_);
        write(folder_.path() / "new", new_);
        // Needs the zstd tool on the path. The -f lets it replace an existing output file, and a
        // failed command ends the test before its body runs.
        const std::string command = "zstd -q -f --patch-from=" + (folder_.path() / "old").string() + " " +
                                    (folder_.path() / "new").string() + " -o " + patch_path().string();
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    fs::path patch_path() const { return folder_.path() / "patch"; }

    test::TempFolder folder_;
    const std::string old_ = library(300'000, 1);
    const std::string new_ = library(300'000, 2);
};

TEST_F(PatchDecoderTest, DecodesAPatchTheZstdToolMadeAgainstTheOldFile) {
    // The contents are random bytes, which hardly compress by themselves, so a patch under 75,000
    // bytes for a file of 300,000 shows that it draws on the old file.
    EXPECT_LT(read(patch_path()).size(), new_.size() / 4);
    EXPECT_EQ(sha256_hex(decode(patch_path(), old_, new_.size())), sha256_hex(new_));
}

TEST_F(PatchDecoderTest, RefusesWhatIsNotExactlyThePatchedFile) {
    const std::string patch = read(patch_path());
    struct Case {
        std::string name;
        std::string patch;
        std::string base;
        std::uint64_t size;
    };
    std::string flipped = patch;
    // The exclusive or always changes the byte, whatever value the tool wrote there.
    flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x40);
    const std::vector<Case> cases = {
        {"a patch cut short", patch.substr(0, patch.size() - 1), old_, new_.size()},
        {"bytes after the frame", patch + "x", old_, new_.size()},
        // libzstd itself passes over a skippable frame: only the rule of one frame refuses it.
        {"a skippable frame after the frame", patch + std::string("\x50\x2a\x4d\x18\0\0\0\0", 8), old_, new_.size()},
        {"a flipped byte (the checksum)", flipped, old_, new_.size()},
        {"a size the frame does not hold", patch, old_, new_.size() - 1},
        {"a size beyond the frame's", patch, old_, new_.size() + 1},
    };
    for (const Case& c : cases) {
        write(folder_.path() / "case", c.patch);
        // Each kind of damage gives the same message, so a caller cannot tell a cut patch from a
        // wrong size by the text.
        EXPECT_EQ(decode(folder_.path() / "case", c.base, c.size), "error: Parche dañado") << c.name;
    }
    // Another base decodes to other bytes, or not at all: never the new file.
    const std::string other = decode(patch_path(), library(300'000, 3), new_.size());
    // A failed decode passes too: `other` then holds the error text, whose hash also differs from
    // the new file's.
    EXPECT_NE(sha256_hex(other), sha256_hex(new_));
}

TEST(PatchDecoder, AcceptsAWindowAboveLibzstdsDefaultLimit) {
    // A frame without a content size records its window: 2^28 here, above
    // the 2^27 libzstd decodes unless told.
    const std::string base = library(1000, 1);
    const std::string content = library(1000, 2);
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ASSERT_EQ(ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, 28)), 0u);
    // With the content size in the header, zstd may leave the window out of it and let the size
    // stand for it, and the frame would not test the limit.
    ASSERT_EQ(ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 0)), 0u);
    // The prefix is only referenced, not copied, and holds for the next frame alone, so `base`
    // must outlive the compression.
    ASSERT_EQ(ZSTD_isError(ZSTD_CCtx_refPrefix(context, base.data(), base.size())), 0u);
    std::string frame(ZSTD_compressBound(content.size()) + 64, '\0');
    ZSTD_outBuffer output{frame.data(), frame.size(), 0};
    // Fed before the end is told, so libzstd cannot shrink the window to the input.
    ZSTD_inBuffer input{content.data(), content.size(), 0};
    // A positive result here is a hint about the next input size, so only errors are checked. The
    // closing call below must return 0, which means that the frame is completely written out.
    ASSERT_EQ(ZSTD_isError(ZSTD_compressStream2(context, &output, &input, ZSTD_e_continue)), 0u);
    ZSTD_inBuffer none{nullptr, 0, 0};
    ASSERT_EQ(ZSTD_compressStream2(context, &output, &none, ZSTD_e_end), 0u);
    ZSTD_freeCCtx(context);
    frame.resize(output.pos);
    ZSTD_frameHeader header;
    ASSERT_EQ(ZSTD_getFrameHeader(&header, frame.data(), frame.size()), 0u);
    // Confirms the premise: 2^28 bytes is 256 MiB, twice the default limit of 128 MiB. A smaller
    // window would let the test pass without proving anything.
    ASSERT_EQ(header.windowSize, 1ull << 28);

    PatchDecoder decoder(bytes_of(base), content.size());
    std::string out;
    auto fed = decoder.feed(std::span(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()),
                            [&](std::span<const std::uint8_t> bytes) {
                                out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
                                return Result<void>{};
                            });
    ASSERT_TRUE(fed) << fed.error().cause;
    // Feeding reports errors in the bytes seen so far; finish is what tells that the frame and the
    // expected size are complete.
    ASSERT_TRUE(decoder.finish());
    EXPECT_EQ(out, content);
}

}  // namespace
}  // namespace ostmere
