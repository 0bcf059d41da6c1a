#pragma once
// The release: "v1/<platform>/release.json", the one small file of the server
// layout that changes. It names the current build's manifest, stored packed
// and content addressed as "manifests/<sha256>" (one zstd frame of the
// manifest's JSON bytes), and, for a signed build, carries the minisign
// signature over those bytes, whose trusted comment names the same hash.
//
//   {"schema_version":1,
//    "manifest":{"sha256":"<64 hex>","size":1830442,"stored":902311},
//    "signature":"untrusted comment: …\n…"}
//
// Unknown keys are skipped at every level. Pure; thread-safe.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostmere {

inline constexpr std::string_view invalid_release_message = "Publicación inválida";

// The most bytes a launcher reads of a release.
inline constexpr std::size_t max_release_bytes = 16 * 1024;

// The server folder's name for the packed manifests, below the update base URL.
inline constexpr std::string_view manifests_folder_name = "manifests";

struct PackedManifestRef {
    std::string sha256;        // of the manifest's JSON bytes, 64 lower-case hex
    std::uint64_t size = 0;    // the JSON's length
    std::uint64_t stored = 0;  // the zstd frame's length
    friend bool operator==(const PackedManifestRef&, const PackedManifestRef&) = default;
};

struct Release {
    std::uint32_t schema_version = 1;
    PackedManifestRef manifest;
    std::optional<std::string> signature{};  // a signature file's text
    friend bool operator==(const Release&, const Release&) = default;
};

// Reads and checks a release: JSON, schema_version 1, a manifest with a
// 64 lower-case hex hash, a size from 1 to the launcher's manifest limit
// (max_manifest_bytes) and a stored length of at least 1, and a signature,
// when present, that is a string. Anything else is "Publicación inválida",
// with the reader's text or the broken rule as the cause.
[[nodiscard]] Result<Release> read_release(std::string_view json);

// The compact JSON form the publisher writes.
[[nodiscard]] std::string write_release(const Release& release);

// "manifests/<sha256>", below the update base URL.
[[nodiscard]] std::string packed_manifest_path(std::string_view sha256);

// "v1/<platform>/release.json", below the update base URL.
[[nodiscard]] std::string release_path(std::string_view platform);

}  // namespace ostmere
