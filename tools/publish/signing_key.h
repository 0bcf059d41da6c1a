#pragma once
// The maker's signing key: a minisign key pair. The secret key file is the
// one `minisign -G` writes:
//
//   untrusted comment: <anything>
//   <base64 of 158 bytes: "Ed", kdf, checksum kind "B2", kdf salt (32), kdf
//    limits (opslimit, memlimit: 2 x 8, little-endian), key id (8), seed (32)
//    + public key (32), checksum (32)>
//
// With -W the kdf is "\0\0": minisign leaves the kdf fields and the checksum
// zero and never checks that checksum; so does this file. Without -W the kdf
// is "Sc": the last 104 bytes are encrypted with a password and the checksum
// tells a wrong one (secret_key_encryption.h). Keys this program makes are
// unencrypted, so that publishing can run unattended. The public key file is
// minisign's too: a comment line and the key text of updater/trusted_keys.h.
//
// Runs on the calling thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/ed25519.h"
#include "base/error.h"
#include "updater/manifest/trusted_keys.h"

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

// Where the password of an encrypted secret key comes from; asked for only
// when the key is encrypted. Never the command line, which other users of
// the machine can read.
struct KeyPasswordSource {
    std::optional<int> descriptor{};              // the first line read from this open descriptor
    std::optional<std::filesystem::path> file{};  // the first line of this file
    // Neither: asked for on the terminal (platform/password_input.h).
};

// Reads the text of a secret key file; `password` decrypts an encrypted key
// and is not looked at otherwise. Errors: "not a minisign secret key" (not
// two lines, no comment prefix, not canonical base64 of 158 bytes, an
// unknown algorithm or kdf), "wrong password for the secret key", the
// password derivation's (secret_key_encryption.h), "the secret key is
// damaged: its public half does not belong to it".
[[nodiscard]] Result<SecretKey> read_secret_key(std::string_view text, std::string_view password = {});

// Reads the file at `path` (at most 4 KiB) and, when the key is encrypted,
// its password from `password`. Errors: those of `read_secret_key` followed
// by ": " and the path; "no such secret key file: " and the path; the
// system's, which name the path; "cannot read the password file: " or
// "cannot read the password from descriptor N: " and the reason; "the secret
// key <path> is encrypted with a password, and no terminal to ask for the
// password on: give it with --sign-key-password-file FILE or
// --sign-key-password-fd N".
[[nodiscard]] Result<SecretKey> load_secret_key(const std::filesystem::path& path,
                                                const KeyPasswordSource& password = {});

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
