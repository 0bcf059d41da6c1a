/*
 * Converts chunk references to packed binary records and back. Encoding turns each hash from hex
 * into raw bytes and appends the two lengths through put_u32; decoding walks the same layout with
 * get_u32, so the two directions must change together. Both work on whole lists in memory and stop
 * at the first input that does not fit the layout.
 */
#include "updater/chunks/chunk_list.h"

#include <array>

namespace ostmere {

namespace {

constexpr std::string_view kBadChunks = "Lista de fragmentos inválida";
constexpr std::string_view kHexDigits = "0123456789abcdef";

void put_u32(std::string& out, std::uint64_t value) {
    // Lowest byte first: 300 (0x12c) becomes 2c 01 00 00. Bits above 32 are dropped, so the caller
    // checks the range first.
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

std::uint32_t get_u32(const std::uint8_t* at) {
    // Each byte is widened to unsigned before its shift; as a promoted signed int, a top byte of
    // 0x80 or more would reach the sign bit.
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

int hex_value(char digit) {
    if (digit >= '0' && digit <= '9') return digit - '0';
    if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
    return -1;
}

}  // namespace

Result<std::string> encode_chunk_list(std::span<const ChunkRef> chunks) {
    std::string out;
    out.reserve(chunks.size() * chunk_list_record_bytes);
    for (const ChunkRef& chunk : chunks) {
        if (chunk.sha256.size() != 64 || chunk.size > UINT32_MAX || chunk.stored > UINT32_MAX) {
            return fail("a chunk record does not fit a chunk list: " + chunk.sha256);
        }
        for (std::size_t i = 0; i < 64; i += 2) {
            const int high = hex_value(chunk.sha256[i]);
            const int low = hex_value(chunk.sha256[i + 1]);
            if (high < 0 || low < 0) return fail("a chunk hash is not lower-case hex: " + chunk.sha256);
            // The digits "a7" give 10 << 4 | 7, the byte 167.
            out.push_back(static_cast<char>(high << 4 | low));
        }
        put_u32(out, chunk.size);
        put_u32(out, chunk.stored);
    }
    return out;
}

Result<std::vector<ChunkRef>> decode_chunk_list(std::span<const std::uint8_t> records) {
    if (records.size() % chunk_list_record_bytes != 0) {
        return fail(Error::with_cause(std::string(kBadChunks), "a chunk list of " + std::to_string(records.size()) +
                                                                   " bytes is not a whole number of records"));
    }
    // Empty input passes the length test too: the result is an empty list, not a failure.
    std::vector<ChunkRef> chunks(records.size() / chunk_list_record_bytes);
    const std::uint8_t* at = records.data();
    for (ChunkRef& chunk : chunks) {
        chunk.sha256.resize(64);
        for (std::size_t i = 0; i < 32; ++i) {
            chunk.sha256[2 * i] = kHexDigits[at[i] >> 4];
            chunk.sha256[2 * i + 1] = kHexDigits[at[i] & 0xf];
        }
        chunk.size = get_u32(at + 32);
        chunk.stored = get_u32(at + 36);
        at += chunk_list_record_bytes;
    }
    return chunks;
}

}  // namespace ostmere
