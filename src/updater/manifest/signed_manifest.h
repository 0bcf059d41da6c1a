#pragma once
// The manifest step of an update run with its signature: the manifest's
// bytes, and, when the launcher trusts a key, its signature file checked
// before the manifest is read as JSON.
//
//   check (in this order)                              message when it fails
//   the signature file is there (404)                  "Firma del manifiesto ausente"
//   four lines, the algorithm, lengths, a trusted      "Firma del manifiesto inválida"
//     key id, both signatures, serial and expires
//   `expires` lies in the future                       "Manifiesto caducado"
//   `serial` is not below the highest accepted one     "Manifiesto anterior al instalado"
//
// Runs on the run's thread; writes nothing anywhere.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "updater/manifest/manifest_signature.h"
#include "updater/settings.h"
#include "updater/transfer/http_client.h"
#include "updater/manifest/trusted_keys.h"

namespace ostmere {

struct ManifestRequest {
    const HttpClient& client;
    const UpdateBaseUrl& base;
    std::string_view platform;
    std::span<const PublicKey> trusted_keys;  // empty: the manifest is not checked
    std::optional<std::uint64_t> highest_serial;  // the client folder's signed record
    std::uint64_t now = 0;                        // Unix seconds
};

struct CheckedManifest {
    std::string text;                    // the manifest's bytes, not yet read as JSON
    std::optional<std::uint64_t> serial;  // the accepted serial; absent without trusted keys
};

// Judges the signed terms once the signatures match.
[[nodiscard]] Result<void> check_signed_terms(const SignedTerms& terms, std::optional<std::uint64_t> highest_serial,
                                              std::uint64_t now);

// Fetches the manifest (fetch_manifest) and, with trusted keys, right after
// it the signature file (fetch_manifest_signature), and checks them. A
// signature that is not over the manifest's bytes fetches both once more
// (a publish may have fallen between the two requests) before it is refused.
// Errors: those of the two fetches and the messages above; a request failure
// reports as the manifest's own does.
[[nodiscard]] Result<CheckedManifest> fetch_checked_manifest(const ManifestRequest& request);

}  // namespace ostmere
