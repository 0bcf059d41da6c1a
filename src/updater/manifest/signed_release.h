#pragma once
// The release step of an update run: the release ("v1/<platform>/release.json")
// read and, when the launcher trusts a key, its signature checked before any
// other request; then, only when the client folder does not already hold
// it, the packed manifest it names, fetched from any source and checked.
//
//   check (in this order)                                  message when it fails
//   the release is JSON with a sound `manifest`            "Publicación inválida"
//   with a trusted key: a `signature` is there             "Firma del manifiesto ausente"
//     it reads, a trusted key made its global signature,   "Firma del manifiesto inválida"
//     and its trusted comment's `manifest:` is the
//     release's manifest hash
//     `expires` lies in the future                         "Manifiesto caducado"
//     `serial` is not below the highest accepted one       "Manifiesto anterior al instalado"
//   the packed manifest: at most `stored` bytes, one zstd  "Manifiesto inválido"
//     frame of exactly `size` bytes with the named hash
//   with a trusted key: the signature is over those bytes  "Firma del manifiesto inválida"
//
// Runs on the run's thread; writes nothing anywhere.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "updater/manifest/manifest_signature.h"
#include "updater/manifest/release.h"
#include "updater/manifest/signed_manifest.h"
#include "updater/transfer/http_client.h"
#include "updater/transfer/source_list.h"
#include "updater/manifest/trusted_keys.h"

namespace ostmere {

inline constexpr std::string_view invalid_manifest_message = "Manifiesto inválido";

struct CheckedRelease {
    Release release;
    std::optional<ManifestSignature> signature;  // present when keys are trusted
    std::optional<std::uint64_t> serial;         // the accepted serial; absent without trusted keys
};

// Reads a release's bytes and, with trusted keys, checks its signature and
// terms (the rows above down to the serial). Pure.
[[nodiscard]] Result<CheckedRelease> check_release(std::string_view text, std::span<const PublicKey> trusted_keys,
                                                   std::optional<std::uint64_t> highest_serial, std::uint64_t now);

// GETs the release as the manifest is asked for and checks it; absent when
// the server has no release (404): the run then asks for the manifest as
// before. Request failures report as the manifest's own do.
[[nodiscard]] Result<std::optional<CheckedRelease>> fetch_checked_release(const ManifestRequest& request);

// The manifest's JSON bytes from the packed form a server stored: checks
// the stored length, decompresses exactly `size` bytes and checks their
// SHA-256. Errors: "Manifiesto inválido", the broken rule as its cause. Pure.
[[nodiscard]] Result<std::string> unpack_manifest(std::string_view stored, const PackedManifestRef& manifest);

// GETs "manifests/<sha256>" from the sources in their current order, the
// next source after any failure (a source that failed moves last), unpacks
// it, and with trusted keys checks the release's signature over the bytes.
// Errors: the last source's; "Firma del manifiesto inválida" ends at once (a
// manifest with the release's hash is the one the signature must cover).
[[nodiscard]] Result<std::string> fetch_released_manifest(const HttpClient& client, SourceList& sources,
                                                          const CheckedRelease& release,
                                                          std::span<const PublicKey> trusted_keys);

}  // namespace ostmere
