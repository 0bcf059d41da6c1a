#pragma once
// The maker's signing key: a minisign key pair. The secret key file is the
// one `minisign -G -W` writes (unencrypted):
//
//   untrusted comment: <anything>
//   <base64 of 158 bytes: "Ed", kdf "\0\0", checksum kind "B2", kdf salt (32),
//    kdf limits (2 x 8), key id (8), seed (32) + public key (32), checksum (32)>
//
// minisign leaves the kdf fields and the checksum zero in an unencrypted key
// and never checks that checksum; so does this file. A key encrypted with a
// password (kdf "Sc") is refused: the publisher runs unattended. The public
// key file is minisign's too: a comment line and the key text of
// updater/trusted_keys.h.
//
// Runs on the calling thread.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/ed25519.h"
#include "base/error.h"
#include "updater/trusted_keys.h"

namespace ostmere {

// A secret key in memory; wiped when it goes away.
struct SecretKey {
    KeyId id{};
    Ed25519Seed seed{};
    Ed25519PublicKey public_key{};

    SecretKey() = default;
    ~SecretKey();
    SecretKey(const SecretKey& other) = default;
    SecretKey& operator=(const SecretKey& other) = default;

    [[nodiscard]] PublicKey public_part() const { return PublicKey{.id = id, .key = public_key}; }
};

// Reads the text of a secret key file. Errors: "not a minisign secret key"
// (not two lines, no comment prefix, not canonical base64 of 158 bytes, an
// unknown algorithm), "the secret key is encrypted with a password: sign
// with an unencrypted key (ostmere-publish keygen, or minisign -G -W)",
// "the secret key is damaged: its public half does not belong to it".
[[nodiscard]] Result<SecretKey> read_secret_key(std::string_view text);

// Reads the file at `path` (at most 4 KiB). Errors: those of
// `read_secret_key` followed by ": " and the path; "no such secret key file:
// " and the path; the system's, which name the path.
[[nodiscard]] Result<SecretKey> load_secret_key(const std::filesystem::path& path);

// The secret key file of `key`, as `minisign -G -W` writes it.
[[nodiscard]] std::string write_secret_key(const SecretKey& key);

// The public key file of `key`: "untrusted comment: minisign public key
// <id>", then the key text, each line ended by "\n".
[[nodiscard]] std::string write_public_key_file(const PublicKey& key);

// A new key pair with a random key id. Fails only when OpenSSL's random
// generator does.
[[nodiscard]] Result<SecretKey> generate_secret_key();

struct KeygenOptions {
    std::filesystem::path secret_key_file;
    std::filesystem::path public_key_file;
    bool force = false;  // replace existing files
};

// Generates a key pair and writes both files, each through a temporary name
// and a rename, the secret one with mode 0600; missing folders above either
// file are made first, with mode 0700. Without `force`, an existing file (or
// anything else at either path) fails with "<path> already exists" before
// anything is written. Returns the public key.
[[nodiscard]] Result<PublicKey> generate_key_files(const KeygenOptions& options);

}  // namespace ostmere
