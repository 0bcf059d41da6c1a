/*
 * Decompresses zstd frames from memory and checks them against the reference that names them.
 * read_stored_chunk_list loads the file and checks its length, decoded_chunk_list checks the hash
 * and decodes the records, and both rest on decompressed_frame. The first failure is passed up as
 * the result's error.
 */
#include "support/stored_frames.h"

#include <span>

#include "base/sha256.h"
#include "support/transfer_fixture.h"
#include "updater/chunks/chunk_list.h"
#include "updater/chunks/zstd_frame.h"

namespace ostmere::test {

Result<std::string> decompressed_frame(std::string_view frame, std::uint64_t size) {
    std::string out;
    FrameDecompressor decompressor(size);
    auto fed = decompressor.feed(std::span(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()),
                                 [&](std::span<const std::uint8_t> bytes) {
                                     out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
                                     return Result<void>{};
                                 });
    if (!fed) return fail(fed.error());
    if (auto finished = decompressor.finish(); !finished) return fail(finished.error());
    return out;
}

Result<std::vector<ChunkRef>> decoded_chunk_list(std::string_view frame, const ChunkListRef& ref) {
    // The expected length follows from the record count: 3 records of 40 bytes must unpack to 120
    // bytes, or the list fails before its hash is looked at.
    auto records = decompressed_frame(frame, ref.count * chunk_list_record_bytes);
    if (!records) return fail(records.error());
    if (sha256_hex(*records) != ref.sha256) return fail("the chunk list does not have the hash " + ref.sha256);
    return decode_chunk_list(std::span(reinterpret_cast<const std::uint8_t*>(records->data()), records->size()));
}

Result<std::vector<ChunkRef>> read_stored_chunk_list(const std::filesystem::path& server, const ChunkListRef& ref) {
    const std::string frame = read_file(server / std::string(chunk_lists_folder_name) / ref.sha256);
    // read_file gives an empty string for a missing file, so absence is reported here as holding 0
    // bytes when ref.stored is not 0.
    if (frame.size() != ref.stored) {
        return fail("the chunk list " + ref.sha256 + " holds " + std::to_string(frame.size()) + " bytes, not " +
                    std::to_string(ref.stored));
    }
    return decoded_chunk_list(frame, ref);
}

}  // namespace ostmere::test
