#pragma once
// The signature file of a manifest, "v1/<platform>/manifest.json.minisig":
// minisign's format, four lines.
//
//   untrusted comment: <anything>
//   <base64 of: algorithm (2 bytes) + key id (8) + signature (64)>
//   trusted comment: <text>
//   <base64 of: global signature (64)>
//
// Algorithm "ED" signs the BLAKE2b-512 digest of the manifest's bytes, "Ed"
// (the older form) the bytes themselves; both with Ed25519. The global
// signature is Ed25519 over the 64 signature bytes followed by the trusted
// comment's text, so the comment cannot be changed without the key. The
// trusted comment holds white-space separated name:value tokens; the
// launcher needs `serial:` and `expires:` and ignores the others.
//
// The file comes from the update server: outside input. Pure functions;
// thread-safe.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/ed25519.h"
#include "base/error.h"
#include "updater/manifest/trusted_keys.h"

namespace ostmere {

// The largest signature file accepted; one byte more is refused.
inline constexpr std::size_t max_signature_file_bytes = 16 * 1024;

// The largest serial and expiry time: the largest signed 64-bit number.
inline constexpr std::uint64_t max_signed_term = 9'223'372'036'854'775'807u;

inline constexpr std::string_view invalid_signature_message = "Firma del manifiesto inválida";

enum class SignatureAlgorithm {
    prehashed,  // "ED": over the BLAKE2b-512 digest of the manifest
    legacy,     // "Ed": over the manifest's bytes
};

struct ManifestSignature {
    std::string untrusted_comment;  // after "untrusted comment: ", not signed
    SignatureAlgorithm algorithm = SignatureAlgorithm::prehashed;
    KeyId key_id{};
    Ed25519Signature signature{};
    std::string trusted_comment;  // after "trusted comment: "
    Ed25519Signature global_signature{};
    friend bool operator==(const ManifestSignature&, const ManifestSignature&) = default;
};

// Reads a signature file. Each line ends with "\n" or "\r\n" (the last may
// end the text instead); the two comment lines start with their prefixes
// and do not end in "\r";
// the two base64 lines are canonical and of exactly their lengths; the
// algorithm is "ED" or "Ed"; nothing follows the fourth line. Anything else
// fails with "Firma del manifiesto inválida".
[[nodiscard]] Result<ManifestSignature> read_manifest_signature(std::string_view text);

// The file as the launcher reads it, each line ended by "\n". The comments
// must hold no "\n" and not end in "\r".
[[nodiscard]] std::string write_manifest_signature(const ManifestSignature& signature);

// Splits off the next line of a signature or key file: up to "\n" (a "\r"
// before it belongs to the line end), or up to the end of the text for the
// last one. Shared by the launcher's signature reader and the publisher's key
// reader, so both split lines the same way.
[[nodiscard]] std::string_view take_line(std::string_view& rest);

// What the trusted comment binds the manifest to.
struct SignedTerms {
    std::uint64_t serial = 0;   // publishes of one maker count up
    std::uint64_t expires = 0;  // Unix seconds; the manifest is refused from then on
    friend bool operator==(const SignedTerms&, const SignedTerms&) = default;
};

// Reads `serial:` and `expires:` from a trusted comment: each exactly once,
// as 1 to 19 decimal digits no larger than `max_signed_term`. Tokens are
// separated by spaces, tabs, vertical tabs and form feeds; other tokens are
// ignored. Otherwise fails with "Firma del manifiesto inválida".
[[nodiscard]] Result<SignedTerms> read_signed_terms(std::string_view trusted_comment);

// The value of the trusted comment's `manifest:` token, the SHA-256 of the
// manifest the signature is over, as a release's signature names it. Absent
// when the token is missing or appears more than once; the value is not
// checked here (a caller compares it with the hash it expects).
[[nodiscard]] std::optional<std::string_view> read_signed_manifest_hash(std::string_view trusted_comment);

// The trusted comment the publisher writes: "serial:<n> expires:<t>".
[[nodiscard]] std::string write_signed_terms(const SignedTerms& terms);

enum class SignatureMatch {
    matches,           // a trusted key signed these manifest bytes and this trusted comment
    unknown_key,       // no trusted key has the signature's key id
    manifest_differs,  // the key's signature is not over these manifest bytes
    comment_differs,   // the global signature is not over the signature and this comment
};

// Checks the signature against `manifest` with the trusted key of its key id.
[[nodiscard]] SignatureMatch match_signature(const ManifestSignature& signature, std::string_view manifest,
                                             std::span<const PublicKey> keys);

// True when a trusted key of the signature's key id made its global
// signature: the trusted comment is the maker's, whatever the manifest bytes.
[[nodiscard]] bool trusted_comment_signed(const ManifestSignature& signature, std::span<const PublicKey> keys);

// The signature of `manifest` in the "ED" form by the private key `seed`,
// whose public key has the id `key_id`, with the comments given.
[[nodiscard]] ManifestSignature sign_manifest(std::string_view manifest, const KeyId& key_id,
                                              const Ed25519Seed& seed, std::string untrusted_comment,
                                              std::string trusted_comment);

}  // namespace ostmere
