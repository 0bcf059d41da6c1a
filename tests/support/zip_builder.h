#pragma once
// Builds small zip archives with libzip for tests: file entries with content,
// an optional recorded Unix mode (file type included, so a link can be stored
// as a link), folder entries, stored or DEFLATE, names stored as UTF-8 or as
// raw code page 437 bytes, and traditional encryption.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace ostmere::test {

struct ZipEntrySpec {
    std::string name{};
    std::string content{};
    // Full st_mode as recorded in the external attributes (e.g. 0100755,
    // 0120777); none records no attributes at all.
    std::optional<std::uint32_t> unix_mode{};
    bool deflate = true;
    bool folder = false;           // a folder entry; `name` should end in "/"
    bool name_is_cp437 = false;    // store the name bytes as they are (not valid UTF-8), without the UTF-8 flag
    bool bzip2 = false;            // compress with bzip2 instead
    std::optional<std::string> password{};  // traditional PKWARE encryption
};

// A regular file entry with a recorded mode.
ZipEntrySpec file_entry(std::string name, std::string content, std::uint32_t mode = 0100644);
// A symbolic link entry: the link text as content, type link in the mode.
ZipEntrySpec link_entry(std::string name, std::string target);

// Writes a new archive at `path` (replaced when present) with the entries in order.
[[nodiscard]] Result<void> write_zip(const std::filesystem::path& path, const std::vector<ZipEntrySpec>& entries);

// Rewrites a field of the only entry's local and central headers, for archives
// that lie about themselves or carry what libzip would not write: the CRC-32,
// the uncompressed size, or the general purpose flags (bit 11: name is UTF-8).
enum class ZipHeaderField { crc32, uncompressed_size, general_purpose_flags };
[[nodiscard]] Result<void> patch_single_entry(const std::filesystem::path& path, ZipHeaderField field,
                                              std::uint32_t value);

}  // namespace ostmere::test
