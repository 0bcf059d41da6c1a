#pragma once
// One open entry of the initial package, read as libzip stores it and
// decoded here: DEFLATE through ISA-L's inflater and the CRC-32 through its
// folding code, each several times faster than the zlib pass libzip would
// make. libzip still finds the entry, checks its local header and bounds the
// stored bytes; the results are the ones libzip's own reader gives.

#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"

struct inflate_state;

namespace ostmere {

class PackageSource;

// Working memory of the inflater and its input block, about 200 KiB, kept by
// an archive for the entries it opens one after the other.
class InflateScratch {
public:
    InflateScratch();
    ~InflateScratch();
    InflateScratch(const InflateScratch&) = delete;
    InflateScratch& operator=(const InflateScratch&) = delete;

    inflate_state& state() { return *state_; }
    std::span<std::byte> input() { return {input_.get(), input_size}; }

    // One source read per block of stored bytes (the source reads blocks this
    // large straight into it).
    static constexpr std::size_t input_size = 131072;

private:
    std::unique_ptr<inflate_state> state_;
    std::unique_ptr<std::byte[]> input_;
};

struct EntryFormat {
    bool deflated = false;       // otherwise stored
    std::uint32_t crc32 = 0;     // as the central directory records it
};

// An open entry; `scratch` and `source` belong to its archive and outlive it.
class PackageEntry {
public:
    PackageEntry(zip_file_t* raw, EntryFormat format, InflateScratch& scratch, const PackageSource& source);
    ~PackageEntry();
    PackageEntry(PackageEntry&& other) noexcept;
    PackageEntry& operator=(PackageEntry&&) = delete;
    PackageEntry(const PackageEntry&) = delete;

    // Reads up to buffer.size() uncompressed bytes (fewer only at the end);
    // 0 at the end of the entry, once the CRC-32 of every byte read matched
    // ("CRC error" otherwise, libzip's text). Invalid DEFLATE data gives
    // "Compressed data invalid". As with libzip, a DEFLATE stream that ends
    // early ends the content there (the CRC-32 or the caller's byte count
    // tells), and the caller bounds a stream that goes on too long.
    [[nodiscard]] Result<std::size_t> read(std::span<std::byte> buffer);

private:
    // Reads stored bytes into `buffer`: libzip's count, 0 at their end.
    Result<std::size_t> read_raw(std::span<std::byte> buffer);
    Result<std::size_t> inflate(std::span<std::byte> buffer);
    Result<std::size_t> finish();

    zip_file_t* raw_;
    EntryFormat format_;
    InflateScratch* scratch_;
    const PackageSource* source_;
    std::uint32_t crc_ = 0;
    bool input_ended_ = false;   // libzip has no stored bytes left
    bool ended_ = false;         // the CRC-32 was checked
};

}  // namespace ostmere
