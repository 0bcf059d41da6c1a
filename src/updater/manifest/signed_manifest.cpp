/*
 * Fetches a platform's manifest and, when keys are trusted, accepts it only after its signature
 * matches and its signed terms hold. fetch_checked_manifest drives the steps: fetch and match,
 * perhaps a second time, then read the terms from the trusted comment and judge them. The order
 * matters, because the terms mean nothing until the signatures over them have matched.
 * check_signed_terms is also used for releases, so a change there affects both ways of getting a
 * manifest.
 */
#include "updater/manifest/signed_manifest.h"

#include <utility>

#include "updater/transfer/manifest_fetch.h"

namespace ostmere {

namespace {

// Keeps the bytes, the signature and the verdict of one round together, so that a second round
// replaces all three and never mixes old with new.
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
    // Has to run before the moves in the next statement, which empty the manifest and the
    // signature it reads.
    const SignatureMatch match = match_signature(*signature, *manifest, request.trusted_keys);
    return Attempt{.manifest = std::move(*manifest), .signature = std::move(*signature), .match = match};
}

std::string mismatch_cause(SignatureMatch match, const KeyId& key_id) {
    switch (match) {
        case SignatureMatch::unknown_key: return "no trusted key has the key id " + key_id_text(key_id);
        case SignatureMatch::manifest_differs: return "the signature is not over these manifest bytes";
        case SignatureMatch::comment_differs: return "the global signature is not over this trusted comment";
        case SignatureMatch::matches: break;
    }
    return {};
}

}  // namespace

// Both limits are exact. With now at 100, expires 100 is refused and 101 passes. With a highest
// serial of 7, serial 6 is refused and 7 passes, so the same manifest can be accepted again.
// Without a highest serial, any serial passes.
Result<void> check_signed_terms(const SignedTerms& terms, std::optional<std::uint64_t> highest_serial,
                                std::uint64_t now) {
    if (terms.expires <= now) {
        return fail(Error::with_cause("Manifiesto caducado", "expires:" + std::to_string(terms.expires) +
                                                                 " is not after the time now, " + std::to_string(now)));
    }
    if (highest_serial && terms.serial < *highest_serial) {
        return fail(Error::with_cause("Manifiesto anterior al instalado",
                                      "serial:" + std::to_string(terms.serial) + " is below " +
                                          std::to_string(*highest_serial) + ", the highest this folder accepted"));
    }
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
    // Only this verdict earns a second round, since a publish between the two requests would
    // produce it. If the second round differs again, the test below refuses it; there is no third.
    if (attempt->match == SignatureMatch::manifest_differs) {
        attempt = fetch_and_match(request);
        if (!attempt) return std::unexpected(std::move(attempt.error()));
    }
    if (attempt->match != SignatureMatch::matches) {
        return fail(Error::with_cause(std::string(invalid_signature_message),
                                      mismatch_cause(attempt->match, attempt->signature.key_id)));
    }

    // Reads the comment of the round that matched, which after a retry is the newly fetched one.
    auto terms = read_signed_terms(attempt->signature.trusted_comment);
    if (!terms) return std::unexpected(std::move(terms.error()));
    if (auto accepted = check_signed_terms(*terms, request.highest_serial, request.now); !accepted) {
        return std::unexpected(std::move(accepted.error()));
    }
    return CheckedManifest{.text = std::move(attempt->manifest), .serial = terms->serial};
}

}  // namespace ostmere
