/*
 * Cuts a file into chunks whose borders are chosen by the bytes themselves. Cutter slides a buffer
 * over the file, asks next_chunk_length how long the chunk at its front is, and hands that chunk,
 * hashed if asked, to a callback. next_chunk_length rolls a hash built on the gear table and cuts
 * after the first byte that brings it below a threshold.
 */
#include "updater/chunks/chunker.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include "base/sha256.h"
#include "platform/file.h"

namespace ostmere {

namespace {

// Any change to these values moves the cuts, so chunks cut with another table would stop matching.
// Hex starting "0a1b" gives a value whose low 16 bits are 0x1b0a.
std::array<std::uint64_t, 256> compute_gear_table() {
    std::array<std::uint64_t, 256> table{};
    for (std::size_t b = 0; b < table.size(); ++b) {
        const char byte = static_cast<char>(b);
        const std::string hex = sha256_hex(std::string_view(&byte, 1));
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < 8; ++i) {  // digest byte i is bits 8i..8i+7
            const std::uint64_t digest_byte = std::stoul(hex.substr(2 * i, 2), nullptr, 16);
            value |= digest_byte << (8 * i);
        }
        table[b] = value;
    }
    return table;
}

// The first position in [from, to) whose hash falls below `threshold`, or `to`.
// Two bytes per step: the second hash is computed from the hash before both
// (4h + 2G[a] + G[b]), not from the first, so the loop's chain of dependent
// operations is one shift-and-add per two bytes.
inline std::size_t scan(const std::uint8_t* data, std::size_t from, std::size_t to, std::uint64_t& hash,
                        std::uint64_t threshold, const std::uint64_t* gear) {
    // `hash` is written back at every exit, so a second scan can go on where this one stopped.
    std::uint64_t h = hash;
    std::size_t i = from;
    for (; i + 2 <= to; i += 2) {
        const std::uint64_t a = gear[data[i]];
        const std::uint64_t b = gear[data[i + 1]];
        const std::uint64_t first = (h << 1) + a;
        const std::uint64_t second = (h << 2) + ((a << 1) + b);
        // The earlier byte is tested first; otherwise a pair where both hashes qualify would be
        // cut one byte late.
        if (first < threshold) [[unlikely]] {
            hash = first;
            return i;
        }
        if (second < threshold) [[unlikely]] {
            hash = second;
            return i + 1;
        }
        h = second;
    }
    if (i < to) {
        h = (h << 1) + gear[data[i]];
        if (h < threshold) {
            hash = h;
            return i;
        }
        ++i;
    }
    hash = h;
    return to;
}

// Serves one run: run sets position_ but leaves start_, end_ and at_end_ as they are. Bytes
// [start_, end_) of the buffer are read but not yet cut.
class Cutter {
public:
    Cutter(const Chunking& chunking, ChunkDigest digest)
        : chunking_(chunking),
          digest_(digest),
          capacity_(2 * chunking.max),
          buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(capacity_)) {}

    Result<void> run(const std::filesystem::path& path,
                     FunctionRef<Result<void>(const ChunkSpan&, std::span<const std::uint8_t>)> each,
                     CutRange range = {}) {
        auto file = File::open_read(path);
        if (!file) return std::unexpected(std::move(file.error()));
        Sha256 digest;
        std::uint64_t offset = range.begin;
        position_ = range.begin;
        for (;;) {
            if (offset >= range.end) return {};
            if (auto filled = fill(*file); !filled) return filled;
            if (start_ == end_) return {};
            const std::span<const std::uint8_t> rest(buffer_.get() + start_, end_ - start_);
            const std::size_t length = next_chunk_length(rest, chunking_);
            const std::span<const std::uint8_t> chunk = rest.first(length);
            ChunkSpan span{.offset = offset, .size = length, .sha256 = {}};
            if (digest_ == ChunkDigest::compute) {
                digest.update(std::as_bytes(chunk));
                span.sha256 = digest.finish_hex();
            }
            if (auto done = each(span, chunk); !done) return done;
            // offset counts in the file and start_ in the buffer: fill may move start_ back to 0,
            // but offset only grows.
            offset += length;
            start_ += length;
        }
    }

private:
    // Holds at least `max` bytes from start_ on, or everything left of the file.
    Result<void> fill(File& file) {
        while (!at_end_ && end_ - start_ < chunking_.max) {
            if (capacity_ - end_ < chunking_.max - (end_ - start_)) {
                // Fewer than max bytes move, and only once start_ has passed max.
                std::memmove(buffer_.get(), buffer_.get() + start_, end_ - start_);
                end_ -= start_;
                start_ = 0;
            }
            // Asks for all the free space, and the loop makes up for short reads. That space is
            // never empty here, so a read of 0 bytes means the end of the file.
            auto read =
                file.read_at(position_, std::as_writable_bytes(std::span(buffer_.get() + end_, capacity_ - end_)));
            if (!read) return std::unexpected(std::move(read.error()));
            if (*read == 0) at_end_ = true;
            end_ += *read;
            position_ += *read;
        }
        return {};
    }

    Chunking chunking_;
    ChunkDigest digest_;
    // Declared before buffer_, whose initializer reads it.
    std::size_t capacity_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    std::uint64_t position_ = 0;  // in the file, of buffer_[end_]
    bool at_end_ = false;
};

}  // namespace

const std::array<std::uint64_t, 256>& gear_table() {
    static const std::array<std::uint64_t, 256> table = compute_gear_table();
    return table;
}

std::size_t next_chunk_length(std::span<const std::uint8_t> remaining, const Chunking& chunking) {
    const std::size_t n = remaining.size();
    if (n <= chunking.min) return n;
    const std::size_t limit = std::min<std::size_t>(n, chunking.max);
    // With at most avg bytes left, the strict scan covers them all and the loose one gets an empty
    // range.
    const std::size_t normal = std::min<std::size_t>(limit, chunking.avg);
    const int bits = std::countr_zero(chunking.avg);
    // For avg 65536, bits is 16: strict is 2^46, met by about one hash in 2^18, and loose is 2^50,
    // about one in 2^14. Cuts are rare before avg and frequent after it, which draws lengths
    // towards avg.
    const std::uint64_t strict = std::uint64_t{1} << (64 - bits - 2);
    const std::uint64_t loose = std::uint64_t{1} << (64 - bits + 2);
    const std::uint64_t* gear = gear_table().data();
    const std::uint8_t* data = remaining.data();

    std::uint64_t hash = 0;
    // Each step shifts the hash one bit, so after 64 steps nothing older is left in it. Starting
    // 64 bytes before min therefore gives the same hash as starting earlier would.
    for (std::size_t i = chunking.min - 64; i < chunking.min; ++i) hash = (hash << 1) + gear[data[i]];
    // scan returns the index of the byte that made the cut; that byte belongs to the chunk, hence
    // + 1.
    if (const std::size_t cut = scan(data, chunking.min, normal, hash, strict, gear); cut < normal) return cut + 1;
    if (const std::size_t cut = scan(data, normal, limit, hash, loose, gear); cut < limit) return cut + 1;
    return limit;
}

Result<void> cut_file(const std::filesystem::path& path, const Chunking& chunking,
                      FunctionRef<Result<void>(const ChunkSpan&)> each, CutRange range) {
    Cutter cutter(chunking, ChunkDigest::compute);
    return cutter.run(
        path, [&](const ChunkSpan& span, std::span<const std::uint8_t>) { return each(span); }, range);
}

Result<void> cut_file_bytes(const std::filesystem::path& path, const Chunking& chunking,
                            FunctionRef<Result<void>(const ChunkSpan&, std::span<const std::uint8_t>)> each,
                            ChunkDigest digest) {
    Cutter cutter(chunking, digest);
    return cutter.run(path, each);
}

}  // namespace ostmere
