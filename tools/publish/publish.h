#pragma once
// The maker's side of updates: turns a build folder into the update server
// layout that the launcher reads.
//
//   objects/<sha256>              every regular file's content, by its hash
//   chunks/<sha256>               each chunk of the larger files, one zstd frame (with `chunks`)
//   chunk-lists/<sha256>          each chunked file's chunk list, one zstd frame (with `chunks`)
//   patches/<from>-<to>           patches from earlier builds' contents (with `patches_from`)
//   packages/<sha256>.zip         the initial package (with `package`)
//   manifests/<sha256>            the manifest's JSON, one zstd frame, named by the JSON's hash
//   v1/<platform>/history/<sequence>-<UTC time>-<hash>.json   a copy of the
//                                 manifest, for gc (history.h)
//   v1/<platform>/manifest.json   the same JSON, for launchers that read no release
//   v1/<platform>/manifest.json.minisig   its signature (with a signing key)
//   v1/<platform>/release.json    names manifests/<sha256> (and carries the
//                                 signature): the one file that switches builds
//
// Every file is written under a temporary name (new chunks in a staging
// folder of their own, chunk_store.h), forced to stable storage and renamed,
// in the order of the list above, and every folder is synced before
// the next kind of file is renamed: whatever a launcher reads, at any moment
// or after a crash, names only files that are whole and in place. The history
// entry goes before the served files: gc counts a manifest that was about to
// be published rather than miss one that was. The manifest and its signature
// are both written and synced before either is renamed, and the two renames
// follow each other (a launcher that reads one of them across the pair asks
// for both again); the release goes last. Objects, chunks, lists and packed
// manifests already on the server stay, and one that is there under its name
// with the right size is not written again (its name is its content's hash,
// and they are only ever written whole). The server folder's lock
// (server_lock.h) is held from the first object on.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"
#include "chunk_store.h"
#include "patch_store.h"
#include "signing_key.h"
#include "updater/manifest/manifest.h"
#include "updater/manifest/release.h"
#include "updater/settings.h"

namespace ostmere {

// Signs the manifest in minisign's format (updater/manifest_signature.h).
struct SigningOptions {
    std::filesystem::path secret_key_file;     // as `minisign -G` writes it, encrypted or not (-W)
    KeyPasswordSource password{};              // for an encrypted key
    // Default: the Unix time of publishing, or one above the served serial
    // when that is higher (served_serial.h).
    std::optional<std::uint64_t> serial{};
    std::uint64_t expires_in_days = 30;        // from the time of publishing
    bool force_serial = false;                 // publish a serial not above the served one
};

struct PublishOptions {
    std::filesystem::path build_folder;
    std::filesystem::path server_folder;  // created when missing
    std::string version;
    std::string platform = std::string(platform_name);
    bool package = false;                 // also write the initial package
    std::optional<ChunkOptions> chunks{};  // also write chunks and chunk lists (chunk_store.h)
    std::optional<SigningOptions> signing{};  // absent: no signature file is written
    // Patches from the contents of the last this many published builds
    // (patch_store.h); 0: none.
    std::uint64_t patches_from = 0;
};

// What a signed publish signed with.
struct SignatureSummary {
    std::string key_id;  // as key_id_text shows it
    std::uint64_t serial = 0;
    std::uint64_t expires = 0;  // Unix seconds
};

struct PublishSummary {
    Manifest manifest;                    // as written
    std::uint64_t files = 0;              // regular-file entries
    std::uint64_t links = 0;              // link entries
    std::uint64_t bytes = 0;              // total size of the regular files
    std::uint64_t new_objects = 0;
    std::uint64_t new_object_bytes = 0;
    std::uint64_t reused_objects = 0;
    // For the launcher's own platform: the launcher would install this build
    // and then not find the client (no executable, or no Data folder holding
    // something), so every update ends with "El build publicado está
    // incompleto". Published all the same.
    bool client_incomplete = false;
    std::optional<SignatureSummary> signature{};
    std::optional<ChunkSummary> chunks{};
    std::optional<PatchSummary> patches{};
    std::string history_entry;  // "v1/<platform>/history/<name>"
    PackedManifestRef packed;   // what the release names
};

// Walks the build folder without following links: regular files, symbolic
// links and folders are taken (empty folders leave no trace); anything else, a
// name that is not UTF-8, or a path that breaks the client path rules is
// refused. Before anything is written: the manifest is validated for
// `platform`, and refused when it could grow above the launcher's limit,
// "manifest of N bytes is above the 32 MiB a launcher reads" (N counts each
// chunk list and the package at their longest, before they are made); with
// signing options the secret key is read, the expiry checked (at least one
// day) and the serial chosen and checked (at most 2^63 - 1, and above the
// served one: served_serial.h). Hashing and chunking use every core; the
// build folder must not change meanwhile (a file whose content changes between hashing and
// copying is refused). Errors carry the system's, libzip's, the manifest
// rules' or the secret key's text.
[[nodiscard]] Result<PublishSummary> publish_build(const PublishOptions& options);

// What a publish wrote, in a few lines for the terminal.
[[nodiscard]] std::string describe_summary(const PublishSummary& summary);

}  // namespace ostmere
