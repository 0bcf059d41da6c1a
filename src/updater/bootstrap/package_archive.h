#pragma once
// The initial package as libzip reads it: the central directory's facts about
// each entry, and a reader of an entry's uncompressed bytes.

#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "updater/bootstrap/package_entry.h"
#include "updater/bootstrap/package_source.h"

namespace ostmere {

// An open package, read through its own descriptor and source position: one
// thread at a time. Errors are libzip's own texts, or the system's when a
// read of the package file failed.
class PackageArchive {
public:
    PackageArchive(const PackageArchive&) = delete;
    PackageArchive& operator=(const PackageArchive&) = delete;
    ~PackageArchive();

    [[nodiscard]] static Result<std::unique_ptr<PackageArchive>> open(const std::filesystem::path& path);
    // The package read through `bytes`, `size` bytes long.
    [[nodiscard]] static Result<std::unique_ptr<PackageArchive>> open(std::unique_ptr<PackageBytes> bytes,
                                                                      std::uint64_t size);

    std::uint64_t entry_count() const;

    // Refuses what `open_entry` would refuse from the central directory
    // alone: methods other than stored and DEFLATE (the build's packages use
    // nothing else, and libzip would also decode methods we never publish),
    // and encrypted entries (we have no password: libzip's own refusal).
    [[nodiscard]] Result<void> check_method(std::uint64_t index);

    // A reader of the entry's uncompressed content, after `check_method`;
    // one open entry at a time, read before this archive is used again.
    [[nodiscard]] Result<PackageEntry> open_entry(std::uint64_t index);

    // The stored name as UTF-8: kept when it is valid UTF-8, converted from
    // code page 437 otherwise (libzip's guess).
    [[nodiscard]] Result<std::string> name(std::uint64_t index);

    [[nodiscard]] Result<std::uint64_t> declared_size(std::uint64_t index);

    // The Unix mode recorded in the external attributes; none when the entry
    // was not made on Unix or records nothing.
    [[nodiscard]] Result<std::optional<std::uint32_t>> unix_mode(std::uint64_t index);

private:
    PackageArchive(std::unique_ptr<PackageBytes> bytes, std::uint64_t size) : source_(std::move(bytes), size) {}

    Error archive_error();
    // The entry's directory facts, refused as `check_method` says.
    Result<zip_stat_t> readable_stat(std::uint64_t index);

    struct ArchiveCloser {
        void operator()(zip_t* archive) const { zip_discard(archive); }
    };
    // Declared before the archive: destroyed after it.
    PackageSource source_;
    std::unique_ptr<zip_t, ArchiveCloser> archive_;
    std::unique_ptr<InflateScratch> scratch_;  // made by the first open_entry
};

}  // namespace ostmere
