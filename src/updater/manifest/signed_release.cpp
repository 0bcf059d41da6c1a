/*
 * Checks a release before the manifest it names is requested, then gets that manifest from a list
 * of sources and proves it against the release. Trust passes along a chain: a trusted key signs
 * the trusted comment, the comment names the manifest's hash, and the hash fixes the bytes.
 * fetch_checked_release comes first, and its CheckedRelease is what fetch_released_manifest works
 * from. The source list is shared with the caller, and its order changes when a source fails.
 */
#include "updater/manifest/signed_release.h"

#include <utility>
#include <vector>

#include "base/sha256.h"
#include "updater/chunks/zstd_frame.h"
#include "updater/transfer/manifest_fetch.h"

namespace ostmere {

namespace {

std::unexpected<Error> invalid_manifest(std::string cause) {
    return fail(Error::with_cause(std::string(invalid_manifest_message), std::move(cause)));
}

std::unexpected<Error> invalid_signature(std::string cause) {
    return fail(Error::with_cause(std::string(invalid_signature_message), std::move(cause)));
}

}  // namespace

Result<CheckedRelease> check_release(std::string_view text, std::span<const PublicKey> trusted_keys,
                                     std::optional<std::uint64_t> highest_serial, std::uint64_t now) {
    auto release = read_release(text);
    if (!release) return std::unexpected(std::move(release.error()));
    CheckedRelease checked{.release = std::move(*release), .signature = std::nullopt, .serial = std::nullopt};
    // Without trusted keys a signature in the release is not even read. checked.signature stays
    // absent, which later makes fetch_released_manifest skip its signature check.
    if (trusted_keys.empty()) return checked;

    if (!checked.release.signature) {
        return fail(Error::with_cause("Firma del manifiesto ausente", "the release holds no signature"));
    }
    auto signature = read_manifest_signature(*checked.release.signature);
    if (!signature) return std::unexpected(std::move(signature.error()));
    // The global signature binds the trusted comment, and the comment the
    // manifest's hash: the release is the maker's before any manifest byte
    // is read, so that an up-to-date check needs no other request.
    if (!trusted_comment_signed(*signature, trusted_keys)) {
        return invalid_signature("no trusted key made the global signature of key id " +
                                 key_id_text(signature->key_id));
    }
    // Ties the unsigned JSON field to the signed comment. Without this comparison, a valid
    // signature copied from another release would pass here beside any hash.
    const auto named = read_signed_manifest_hash(signature->trusted_comment);
    if (!named || *named != checked.release.manifest.sha256) {
        return invalid_signature("the trusted comment does not name the release's manifest " +
                                 checked.release.manifest.sha256);
    }
    // Read only now, because expires and serial count for nothing until the global signature over
    // the comment has been checked.
    auto terms = read_signed_terms(signature->trusted_comment);
    if (!terms) return std::unexpected(std::move(terms.error()));
    if (auto accepted = check_signed_terms(*terms, highest_serial, now); !accepted) {
        return std::unexpected(std::move(accepted.error()));
    }
    // Moved last, since the checks above still read the key id and the trusted comment.
    checked.signature = std::move(*signature);
    checked.serial = terms->serial;
    return checked;
}

Result<std::optional<CheckedRelease>> fetch_checked_release(const ManifestRequest& request) {
    auto text = fetch_release(request.client, request.base, request.platform);
    if (!text) return std::unexpected(std::move(text.error()));
    // An absent release is a success with no value, which the caller must tell apart from an
    // error.
    if (!*text) return std::optional<CheckedRelease>();
    auto checked = check_release(**text, request.trusted_keys, request.highest_serial, request.now);
    if (!checked) return std::unexpected(std::move(checked.error()));
    return std::optional<CheckedRelease>(std::move(*checked));
}

// The stored length is only an upper limit: with stored at 900, 901 bytes are refused here, while
// 899 go on to be judged by the decompressor and the hash. The hash is taken over the unpacked
// bytes, so it proves the JSON and not the way it was packed.
Result<std::string> unpack_manifest(std::string_view stored, const PackedManifestRef& manifest) {
    if (stored.size() > manifest.stored) {
        return invalid_manifest("the packed manifest holds more than " + std::to_string(manifest.stored) + " bytes");
    }
    auto unpacked = decompress_frame(stored, manifest.size);
    if (!unpacked) return invalid_manifest(std::move(unpacked.error().cause));
    std::string text = std::move(*unpacked);
    if (sha256_hex(text) != manifest.sha256) {
        return invalid_manifest("the packed manifest's bytes do not have the SHA-256 " + manifest.sha256);
    }
    return text;
}

Result<std::string> fetch_released_manifest(const HttpClient& client, SourceList& sources,
                                            const CheckedRelease& release, std::span<const PublicKey> trusted_keys) {
    const PackedManifestRef& named = release.release.manifest;
    const std::string relative = packed_manifest_path(named.sha256);
    std::vector<bool> tried(sources.size(), false);
    std::optional<Error> last_error;
    while (auto source = sources.next_untried(tried)) {
        // Marked before the request, so a source that fails is not asked again in this call and
        // the loop ends.
        tried[*source] = true;
        auto stored = fetch_content_file(
            client, sources.source(*source), relative, named.stored,
            Error::with_cause(std::string(invalid_manifest_message),
                              "the packed manifest holds more than " + std::to_string(named.stored) + " bytes"));
        // A failed request and a bad file both end up in text, so either one moves the source last
        // and goes on to the next.
        auto text = stored ? unpack_manifest(*stored, named) : std::unexpected(std::move(stored.error()));
        if (text) {
            // Returns instead of trying another source: the hash has already matched, so any other
            // source that passed unpack_manifest would deliver the same bytes and fail in the same
            // way.
            if (release.signature &&
                match_signature(*release.signature, *text, trusted_keys) != SignatureMatch::matches) {
                return invalid_signature("the release's signature is not over the manifest " + named.sha256);
            }
            return text;
        }
        sources.move_last(*source);
        last_error = std::move(text.error());
    }
    // Needs a list with at least one source, so that a failed turn of the loop has set last_error.
    return fail(std::move(*last_error));
}

}  // namespace ostmere
