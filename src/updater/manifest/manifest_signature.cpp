/*
 * Reads, writes, checks and makes the four-line signature file that accompanies a manifest.
 * Reading splits the text with take_line, decodes the two base64 lines and cuts the first into
 * fixed-width fields; writing joins the same fields in the same order. Checking takes two steps
 * for a key with the right id: the signature over the manifest or its digest, then the global
 * signature over that signature and the trusted comment. The terms inside the trusted comment are
 * parsed separately and tell nothing about who wrote them, so a caller relying on them also needs
 * match_signature or trusted_comment_signed to succeed.
 */
#include "updater/manifest/manifest_signature.h"

#include <array>
#include <cstring>

#include "base/base64.h"
#include "base/blake2b.h"

namespace ostmere {

namespace {

// The space after the colon belongs to the prefix, so a line with an empty comment still has to
// end in that space.
constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";
constexpr std::string_view prehashed_name = "ED";
constexpr std::string_view legacy_name = "Ed";
// The decoded length, 74 bytes. read_manifest_signature insists on exactly this size, which is
// what allows it to cut fields at fixed offsets afterwards.
constexpr std::size_t signature_line_bytes = 2 + 8 + 64;

std::unexpected<Error> invalid(std::string cause) {
    return fail(Error::with_cause(std::string(invalid_signature_message), std::move(cause)));
}
std::unexpected<Error> malformed() { return invalid("the signature file is not four well-formed lines"); }
std::unexpected<Error> bad_terms() {
    return invalid("the trusted comment needs one serial: and one expires:, each at most 9223372036854775807");
}

// Copies exactly N bytes and ignores the rest. The length of `bytes` is not checked here, so the
// caller must have made sure that it holds at least N.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& target, std::string_view bytes) {
    std::memcpy(target.data(), bytes.data(), N);
}

// The result borrows the bytes, so the array behind the span must outlive it.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool is_term_separator(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

// 1 to 19 decimal digits, at most `max_signed_term`.
std::optional<std::uint64_t> read_term_number(std::string_view digits) {
    if (digits.empty() || digits.size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');  // 19 digits never overflow 64 bits
    }
    // Nineteen digits can still exceed the limit: 9223372036854775808 passes the loop, fits in 64
    // bits and is refused here.
    if (value > max_signed_term) return std::nullopt;
    return value;
}

// The message that the global signature covers.
std::string global_message(const Ed25519Signature& signature, std::string_view trusted_comment) {
    // Signing and both checks build the message here, so they agree on the order: raw signature
    // bytes first, then the comment without its prefix or line end.
    std::string message(as_text(signature));
    message += trusted_comment;
    return message;
}

}  // namespace

Result<ManifestSignature> read_manifest_signature(std::string_view text) {
    std::string_view rest = text;
    const std::string_view untrusted = take_line(rest);
    const std::string_view signature_text = take_line(rest);
    const std::string_view trusted = take_line(rest);
    const std::string_view global_text = take_line(rest);
    // Text with too few lines needs no count: take_line gives empty views for the missing ones,
    // which fail a prefix test here or a length test below.
    if (!rest.empty() || !untrusted.starts_with(untrusted_prefix) || !trusted.starts_with(trusted_prefix)) {
        return malformed();
    }
    // "...\r\r\n" could be a comment ending in "\r" or a doubled line end:
    // neither reading is taken.
    if (untrusted.ends_with('\r') || trusted.ends_with('\r')) return malformed();

    auto signature_bytes = base64_decode(signature_text);
    if (!signature_bytes || signature_bytes->size() != signature_line_bytes) return malformed();
    auto global_bytes = base64_decode(global_text);
    if (!global_bytes || global_bytes->size() != std::tuple_size_v<Ed25519Signature>) return malformed();

    ManifestSignature signature;
    const std::string_view algorithm = std::string_view(*signature_bytes).substr(0, 2);
    if (algorithm == prehashed_name) {
        signature.algorithm = SignatureAlgorithm::prehashed;
    } else if (algorithm == legacy_name) {
        signature.algorithm = SignatureAlgorithm::legacy;
    } else {
        return invalid("the signature's algorithm is neither ED nor Ed");
    }
    signature.untrusted_comment = untrusted.substr(untrusted_prefix.size());
    copy_into(signature.key_id, std::string_view(*signature_bytes).substr(2));
    // Skips the 2 algorithm bytes and the 8 of the key id, leaving exactly the 64 signature bytes
    // from offset 10.
    copy_into(signature.signature, std::string_view(*signature_bytes).substr(2 + signature.key_id.size()));
    signature.trusted_comment = trusted.substr(trusted_prefix.size());
    copy_into(signature.global_signature, *global_bytes);
    return signature;
}

std::string write_manifest_signature(const ManifestSignature& signature) {
    std::string signature_bytes(signature.algorithm == SignatureAlgorithm::prehashed ? prehashed_name : legacy_name);
    signature_bytes += as_text(signature.key_id);
    signature_bytes += as_text(signature.signature);

    std::string text;
    text += untrusted_prefix;
    text += signature.untrusted_comment;
    text += '\n';
    text += base64_encode(signature_bytes);
    text += '\n';
    text += trusted_prefix;
    text += signature.trusted_comment;
    text += '\n';
    text += base64_encode(as_text(signature.global_signature));
    text += '\n';
    return text;
}

namespace {

// The token of a trusted comment that starts at or after `at`, moving `at`
// past it; absent when only separators are left.
std::optional<std::string_view> next_term(std::string_view trusted_comment, std::size_t& at) {
    while (at < trusted_comment.size() && is_term_separator(trusted_comment[at])) ++at;
    // Reaching the end here means only separators were left, so a returned token always has at
    // least one character.
    if (at == trusted_comment.size()) return std::nullopt;
    const std::size_t start = at;
    while (at < trusted_comment.size() && !is_term_separator(trusted_comment[at])) ++at;
    return trusted_comment.substr(start, at - start);
}

}  // namespace

// Walks the tokens once and accepts the two terms in either order. `slot` points at the term that
// the current token sets, so both share the duplicate and range checks.
Result<SignedTerms> read_signed_terms(std::string_view trusted_comment) {
    std::optional<std::uint64_t> serial;
    std::optional<std::uint64_t> expires;
    std::size_t at = 0;
    while (const auto next = next_term(trusted_comment, at)) {
        const std::string_view token = *next;
        std::optional<std::uint64_t>* slot = nullptr;
        std::string_view value;
        if (token.starts_with("serial:")) {
            slot = &serial;
            value = token.substr(7);
        } else if (token.starts_with("expires:")) {
            slot = &expires;
            value = token.substr(8);
        } else {
            continue;
        }
        // A second value would leave the launcher and the maker's tools
        // disagreeing about which one counts.
        if (slot->has_value()) return bad_terms();
        *slot = read_term_number(value);
        // Still empty means the number was refused: "serial:" or "serial:5x" fails the whole
        // comment instead of being skipped like an unknown token.
        if (!slot->has_value()) return bad_terms();
    }
    if (!serial || !expires) return bad_terms();
    return SignedTerms{.serial = *serial, .expires = *expires};
}

// The result is a view into `trusted_comment` and lives no longer than it. A bare "manifest:"
// gives a present but empty value, while a repeated token gives none even if both values are
// equal.
std::optional<std::string_view> read_signed_manifest_hash(std::string_view trusted_comment) {
    std::optional<std::string_view> found;
    std::size_t at = 0;
    while (const auto next = next_term(trusted_comment, at)) {
        const std::string_view token = *next;
        if (!token.starts_with("manifest:")) continue;
        if (found) return std::nullopt;
        found = token.substr(9);
    }
    return found;
}

std::string write_signed_terms(const SignedTerms& terms) {
    return "serial:" + std::to_string(terms.serial) + " expires:" + std::to_string(terms.expires);
}

SignatureMatch match_signature(const ManifestSignature& signature, std::string_view manifest,
                               std::span<const PublicKey> keys) {
    std::optional<Blake2b512Digest> digest;
    // Hashed once, ahead of the loop, since the digest does not depend on the key. `digest` has to
    // stay in scope because `signed_bytes` may point into it.
    if (signature.algorithm == SignatureAlgorithm::prehashed) digest = blake2b_512(manifest);
    const std::string_view signed_bytes = digest ? as_text(*digest) : manifest;
    SignatureMatch closest = SignatureMatch::unknown_key;
    // Key ids are random, so two trusted keys rarely share one; when they do,
    // either may have signed.
    for (const PublicKey& key : keys) {
        if (key.id != signature.key_id) continue;
        if (!ed25519_verify(key.key, signed_bytes, signature.signature)) {
            // `closest` only moves towards a nearer match. If one key fails on the comment and
            // another with the same id fails on the manifest, the result stays comment_differs.
            if (closest == SignatureMatch::unknown_key) closest = SignatureMatch::manifest_differs;
            continue;
        }
        if (!ed25519_verify(key.key, global_message(signature.signature, signature.trusted_comment),
                            signature.global_signature)) {
            closest = SignatureMatch::comment_differs;
            continue;
        }
        return SignatureMatch::matches;
    }
    return closest;
}

// Leaves out the signature over the manifest, so true says nothing about whether any particular
// manifest matches.
bool trusted_comment_signed(const ManifestSignature& signature, std::span<const PublicKey> keys) {
    for (const PublicKey& key : keys) {
        if (key.id != signature.key_id) continue;
        if (ed25519_verify(key.key, global_message(signature.signature, signature.trusted_comment),
                           signature.global_signature)) {
            return true;
        }
    }
    return false;
}

ManifestSignature sign_manifest(std::string_view manifest, const KeyId& key_id, const Ed25519Seed& seed,
                                std::string untrusted_comment, std::string trusted_comment) {
    ManifestSignature signature;
    signature.untrusted_comment = std::move(untrusted_comment);
    signature.algorithm = SignatureAlgorithm::prehashed;
    signature.key_id = key_id;
    signature.signature = ed25519_sign(seed, as_text(blake2b_512(manifest)));
    signature.trusted_comment = std::move(trusted_comment);
    // Has to come last: the message is built from the signature and trusted comment already stored
    // in the result, and the `trusted_comment` parameter has been moved from by now.
    signature.global_signature = ed25519_sign(seed, global_message(signature.signature, signature.trusted_comment));
    return signature;
}

std::string_view take_line(std::string_view& rest) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // Removes a single "\r", and only before a "\n": "a\r\r\n" gives "a\r", and a last line "a\r"
    // without "\n" keeps its "\r".
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

}  // namespace ostmere
