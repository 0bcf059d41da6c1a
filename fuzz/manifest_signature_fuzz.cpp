// Reads arbitrary bytes as the outside texts of signed manifests: a
// signature file, its trusted comment, and a trusted-key list. Whatever
// reads must survive a write/read round trip unchanged (a key text, which
// has exactly one form, must come back byte for byte); whatever does not
// read must fail with the one message of its kind. Matching against a fixed
// key must never accept bytes that no one signed.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "updater/manifest/manifest_signature.h"
#include "updater/manifest/trusted_keys.h"

namespace {

// A key no fuzzer input holds the private half of.
const ostmere::PublicKey fixed_key = [] {
    ostmere::PublicKey key;
    for (std::size_t i = 0; i < key.id.size(); ++i) key.id[i] = static_cast<std::uint8_t>(i + 1);
    key.key = ostmere::ed25519_public_key(ostmere::Ed25519Seed{7});
    return key;
}();

void check_signature_file(std::string_view text) {
    auto signature = ostmere::read_manifest_signature(text);
    if (!signature) {
        if (signature.error().message != ostmere::invalid_signature_message) std::abort();
        return;
    }
    const std::string written = ostmere::write_manifest_signature(*signature);
    auto again = ostmere::read_manifest_signature(written);
    if (!again || *again != *signature) std::abort();
    if (ostmere::write_manifest_signature(*again) != written) std::abort();
    if (written.size() > text.size() + 1) std::abort();  // only "\r" may go, and one final "\n" come

    const std::vector<ostmere::PublicKey> keys = {fixed_key};
    if (ostmere::match_signature(*signature, "manifest", keys) == ostmere::SignatureMatch::matches) std::abort();

    auto terms = ostmere::read_signed_terms(signature->trusted_comment);
    if (!terms) {
        if (terms.error().message != ostmere::invalid_signature_message) std::abort();
        return;
    }
    if (terms->serial > ostmere::max_signed_term || terms->expires > ostmere::max_signed_term) std::abort();
    auto reread = ostmere::read_signed_terms(ostmere::write_signed_terms(*terms));
    if (!reread || *reread != *terms) std::abort();
}

void check_key_texts(std::string_view text) {
    if (auto key = ostmere::read_public_key(text); key && ostmere::write_public_key(*key) != text) std::abort();
    auto keys = ostmere::read_trusted_keys("", text);
    if (!keys) {
        if (keys.error().message != "Clave de firma inválida") std::abort();
        return;
    }
    for (const ostmere::PublicKey& key : *keys) {
        if (text.find(ostmere::write_public_key(key)) == std::string_view::npos) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_signature_file(text);
    check_key_texts(text);
    return 0;
}
