#pragma once
// The keys whose signatures the launcher accepts on a manifest. A key is
// written as minisign writes a public key (the second line of its ".pub"
// file): the base64 text of "Ed", an 8-byte key id and the 32-byte Ed25519
// public key. The launcher trusts the keys built into it (the CMake option
// OSTMERE_TRUSTED_KEYS) and those of the setting OSTMERE_TRUSTED_KEYS; the
// setting can add keys, never take a built-in one away. No key at all means
// manifests are not checked.
//
// Pure functions on texts; thread-safe.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ed25519.h"
#include "base/error.h"

namespace ostmere {

// Names the key that made a signature; a signature file carries it.
using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId id{};
    Ed25519PublicKey key{};
    friend bool operator==(const PublicKey&, const PublicKey&) = default;
};

// The key of one key text (canonical base64 of exactly 42 bytes beginning
// with "Ed"); absent for anything else, white space included.
[[nodiscard]] std::optional<PublicKey> read_public_key(std::string_view text);

// The key text of `key`: what `read_public_key` reads back.
[[nodiscard]] std::string write_public_key(const PublicKey& key);

// The key id as minisign shows it: the id read as a little-endian number, in
// upper-case hexadecimal without leading zeros.
[[nodiscard]] std::string key_id_text(const KeyId& id);

// The keys built into this launcher: white-space separated key texts, empty
// unless the build set OSTMERE_TRUSTED_KEYS.
[[nodiscard]] std::string_view built_in_trusted_keys();

// Every key of `built_in` and of `setting`, each a white-space separated list
// of key texts (the same key twice counts once). A text that is not a key, in
// either list, fails the whole list with "Clave de firma inválida": a
// mistyped key must not leave the launcher checking nothing, or fewer keys
// than its maker meant.
[[nodiscard]] Result<std::vector<PublicKey>> read_trusted_keys(std::string_view built_in, std::string_view setting);

}  // namespace ostmere
