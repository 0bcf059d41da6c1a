/*
 * Fetches the update manifest and, when the request carries trusted keys, gives it back only if
 * its signature matches and the signed terms hold. The terms are read from the signature's trusted
 * comment after the match, so expiry and serial are judged only on a matching signature. Without
 * trusted keys the text is returned as fetched, with no serial.
 */
#include "updater/signed_manifest.h"

#include <utility>

#include "updater/transfer/manifest_fetch.h"

namespace ostmere {

namespace {

struct Attempt {
    std::string manifest;
    ManifestSignature signature;
    SignatureMatch match = SignatureMatch::unknown_key;
};

// The manifest, then its signature file, read and matched.
Result<Attempt> fetch_and_match(const ManifestRequest& request) {
    auto manifest = fetch_manifest(request.client, request.base, request.platform);
    if (!manifest) return std::unexpected(std::move(manifest.error()));
    auto text = fetch_manifest_signature(request.client, request.base, request.platform);
    if (!text) return std::unexpected(std::move(text.error()));
    auto signature = read_manifest_signature(*text);
    if (!signature) return std::unexpected(std::move(signature.error()));
    // Matched before the return below moves both the manifest text and the signature away.
    const SignatureMatch match = match_signature(*signature, *manifest, request.trusted_keys);
    return Attempt{.manifest = std::move(*manifest), .signature = std::move(*signature), .match = match};
}

}  // namespace

Result<void> check_signed_terms(const SignedTerms& terms, std::optional<std::uint64_t> highest_serial,
                                std::uint64_t now) {
    // The expiry moment itself is too late: at now = 1000, expires 1000 fails and 1001 passes.
    if (terms.expires <= now) return fail("Manifiesto caducado");
    // An equal serial passes: with 7 as the highest, 6 fails and 7 is accepted.
    if (highest_serial && terms.serial < *highest_serial) return fail("Manifiesto anterior al instalado");
    return {};
}

Result<CheckedManifest> fetch_checked_manifest(const ManifestRequest& request) {
    if (request.trusted_keys.empty()) {
        auto manifest = fetch_manifest(request.client, request.base, request.platform);
        if (!manifest) return std::unexpected(std::move(manifest.error()));
        return CheckedManifest{.text = std::move(*manifest), .serial = std::nullopt};
    }

    auto attempt = fetch_and_match(request);
    if (!attempt) return std::unexpected(std::move(attempt.error()));
    // The two files come in separate requests, so a change on the server in between can pair an
    // old one with a new one; both are fetched once more.
    if (attempt->match == SignatureMatch::manifest_differs) {
        attempt = fetch_and_match(request);
        if (!attempt) return std::unexpected(std::move(attempt.error()));
    }
    // A second manifest_differs ends here too.
    if (attempt->match != SignatureMatch::matches) return fail(std::string(invalid_signature_message));

    auto terms = read_signed_terms(attempt->signature.trusted_comment);
    if (!terms) return std::unexpected(std::move(terms.error()));
    if (auto accepted = check_signed_terms(*terms, request.highest_serial, request.now); !accepted) {
        return std::unexpected(std::move(accepted.error()));
    }
    return CheckedManifest{.text = std::move(attempt->manifest), .serial = terms->serial};
}

}  // namespace ostmere
