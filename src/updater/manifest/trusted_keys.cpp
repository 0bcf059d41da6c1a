/*
 * Turns minisign key texts into key records and back, and merges two lists of them into one. Both
 * lists pass through the same helper into one vector, the built-in one first, so a key met again
 * is dropped and the first bad word ends the whole read with an error.
 */
#include "updater/manifest/trusted_keys.h"

#include <algorithm>
#include <cstring>

#include "base/base64.h"

namespace ostmere {

namespace {

constexpr std::string_view key_algorithm = "Ed";
// Two bytes of algorithm mark, eight of key id and 32 of key: 42 in all.
constexpr std::size_t key_bytes = 2 + 8 + 32;

bool is_separator(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

Result<void> add_keys(std::string_view list, std::vector<PublicKey>& keys) {
    std::size_t at = 0;
    while (at < list.size()) {
        if (is_separator(list[at])) {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < list.size() && !is_separator(list[end])) ++end;
        auto key = read_public_key(list.substr(at, end - at));
        if (!key) {
            return fail(Error::with_cause("Clave de firma inválida",
                                          "not a minisign public key: " + std::string(list.substr(at, end - at))));
        }
        // Id and key bytes are compared together, so two different keys under one id both stay.
        if (std::ranges::find(keys, *key) == keys.end()) keys.push_back(*key);
        at = end;
    }
    return {};
}

}  // namespace

std::optional<PublicKey> read_public_key(std::string_view text) {
    auto bytes = base64_decode(text);
    // The exact length is checked here because the copies below read 42 bytes without looking.
    if (!bytes || bytes->size() != key_bytes || !bytes->starts_with(key_algorithm)) return std::nullopt;
    PublicKey key;
    std::memcpy(key.id.data(), bytes->data() + 2, key.id.size());
    std::memcpy(key.key.data(), bytes->data() + 2 + key.id.size(), key.key.size());
    return key;
}

std::string write_public_key(const PublicKey& key) {
    std::string bytes(key_algorithm);
    bytes.append(reinterpret_cast<const char*>(key.id.data()), key.id.size());
    bytes.append(reinterpret_cast<const char*>(key.key.data()), key.key.size());
    return base64_encode(bytes);
}

std::string key_id_text(const KeyId& id) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(2 * id.size());
    // Last byte first, since the id is a little-endian number: bytes 01 02 and six zeros give
    // 0000000000000201, cut to 201 below.
    for (auto byte = id.rbegin(); byte != id.rend(); ++byte) {
        text += digits[*byte >> 4];
        text += digits[*byte & 0xf];
    }
    // Printed as a number: no leading zeros.
    const std::size_t first = std::min(text.find_first_not_of('0'), text.size() - 1);
    // With zeros alone the search finds nothing and the minimum falls on the last digit, so a
    // single 0 remains.
    return text.substr(first);
}

std::string_view built_in_trusted_keys() {
#ifdef OSTMERE_BUILT_IN_TRUSTED_KEYS
    return OSTMERE_BUILT_IN_TRUSTED_KEYS;
#else
    return {};
#endif
}

Result<std::vector<PublicKey>> read_trusted_keys(std::string_view built_in, std::string_view setting) {
    std::vector<PublicKey> keys;
    if (auto added = add_keys(built_in, keys); !added) return std::unexpected(std::move(added.error()));
    if (auto added = add_keys(setting, keys); !added) return std::unexpected(std::move(added.error()));
    return keys;
}

}  // namespace ostmere
