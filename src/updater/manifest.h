#pragma once
// The published description of one build for one platform, and the installed
// record (the same record written back). Reading is strict; validation reports
// the first rule that fails with its fixed message.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostmere {

struct FileEntry {
    std::string path;                 // client path, '/'-separated
    std::uint64_t size = 0;           // bytes; for a link, the byte length of the link text
    std::string sha256;               // 64 lower-case hex; for a link, of the link text
    bool executable = false;          // 0755 instead of 0644
    std::optional<std::string> link;  // present: a symbolic link with exactly this target

    bool is_link() const { return link.has_value(); }
    friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

struct Package {
    std::string path;  // "packages/<sha256>.zip", relative to the update base URL
    std::uint64_t size = 0;
    std::string sha256;
    friend bool operator==(const Package&, const Package&) = default;
};

struct Manifest {
    std::uint32_t schema_version = 0;
    std::string platform;
    std::string version;
    std::vector<FileEntry> files;
    std::optional<Package> bootstrap;
    friend bool operator==(const Manifest&, const Manifest&) = default;
};

// Reads one JSON document. Errors carry the reader's text with the suffix
// " at line L column C".
[[nodiscard]] Result<Manifest> read_manifest(std::string_view json);

// Checks every rule for the given platform name; the first failure is returned.
// Paths are compared by their to_lower_key, which ignores letter case and
// Unicode normalisation as the client's volumes do; link texts are followed
// through the other link entries as the file system will (LinkChains).
// Linear in the number of entries and the lengths of their paths and link texts.
[[nodiscard]] Result<void> validate_manifest(const Manifest& manifest, std::string_view platform);

// The compact JSON form: the installed record's exact bytes.
[[nodiscard]] std::string write_manifest(const Manifest& manifest);

}  // namespace ostmere
