#pragma once
// The maker's side of updates: turns a build folder into the update server
// layout that the launcher reads.
//
//   objects/<sha256>              every regular file's content, by its hash
//   packages/<sha256>.zip         the initial package (with `package`)
//   chunks/<sha256>               each chunk of the larger files, one zstd frame (with `chunks`)
//   v1/<platform>/history/<sequence>-<UTC time>-<hash>.json   a copy of the
//                                 manifest, for gc (history.h)
//   v1/<platform>/manifest.json.minisig   its signature (with a signing key)
//   v1/<platform>/manifest.json   the build description, written last
//
// Every file is written under a temporary name, forced to stable storage and
// renamed into place, and the manifest goes last, so a client reading the
// server at any moment sees either the old manifest or a new one whose
// objects and package are all present. The history entry goes before the
// signature and the manifest: gc counts a manifest that was about to be
// published rather than miss one that was. The signature goes right before its
// manifest: a client that reads the new signature with the old manifest
// finds them apart and asks for both again. Objects already on the server
// stay, and one that is there with the right size is not written again (its
// name is its content's hash, and objects are only ever written whole).
// The server folder's lock (server_lock.h) is held from the first object on.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"
#include "chunk_store.h"
#include "signing_key.h"
#include "updater/manifest.h"
#include "updater/settings.h"

namespace ostmere {

// Signs the manifest in minisign's format (updater/manifest_signature.h).
struct SigningOptions {
    std::filesystem::path secret_key_file;     // as `minisign -G` writes it, encrypted or not (-W)
    KeyPasswordSource password{};              // for an encrypted key
    std::optional<std::uint64_t> serial{};     // default: the Unix time of publishing
    std::uint64_t expires_in_days = 30;        // from the time of publishing
};

struct PublishOptions {
    std::filesystem::path build_folder;
    std::filesystem::path server_folder;  // created when missing
    std::string version;
    std::string platform = std::string(platform_name);
    bool package = false;                 // also write the initial package
    std::optional<ChunkOptions> chunks{};  // also write chunks and chunk lists (chunk_store.h)
    std::optional<SigningOptions> signing{};  // absent: no signature file is written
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
    std::string history_entry;  // "v1/<platform>/history/<name>"
};

// Walks the build folder without following links: regular files, symbolic
// links and folders are taken (empty folders leave no trace); anything else, a
// name that is not UTF-8, or a path that breaks the client path rules is
// refused. The manifest is validated for `platform` before anything is
// written. With signing options the secret key is read and the serial and
// expiry are checked (each at most 2^63 - 1; at least one day) before
// anything is written too. Runs on the calling thread; the build folder must
// not change meanwhile (a file whose content changes between hashing and
// copying is refused). Errors carry the system's, libzip's, the manifest
// rules' or the secret key's text.
[[nodiscard]] Result<PublishSummary> publish_build(const PublishOptions& options);

// What a publish wrote, in a few lines for the terminal.
[[nodiscard]] std::string describe_summary(const PublishSummary& summary);

}  // namespace ostmere
