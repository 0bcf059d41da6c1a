/*
 * Reads, writes and generates Ed25519 secret key files in minisign's format. Loading goes from
 * text to 158 decoded bytes, through an in-place decryption when the kdf is "Sc", and then to a
 * key whose public half is recomputed from its seed. Decoding checks length and markers once, and
 * the later steps index the bytes by fixed offsets relying on that. Generation runs the other way:
 * check both paths, make folders, draw a key, write the secret file and then the public one.
 */
#include "signing_key.h"

#include <openssl/crypto.h>

#include <cstring>
#include <span>
#include <vector>

#include "base/base64.h"
#include "base/random_bytes.h"
#include "platform/atomic_file.h"
#include "platform/file.h"
#include "platform/file_status.h"
#include "platform/folders.h"
#include "platform/password_input.h"
#include "secret_key_encryption.h"
#include "updater/manifest/manifest_signature.h"

namespace ostmere {

namespace {

constexpr std::string_view comment_prefix = "untrusted comment: ";
constexpr std::string_view signature_algorithm = "Ed";
// The length is spelled out because a view built from the bare literal would stop at the first
// zero byte and be empty.
constexpr std::string_view no_kdf("\0\0", 2);
constexpr std::string_view scrypt_kdf = "Sc";
constexpr std::string_view checksum_algorithm = "B2";
constexpr std::size_t secret_key_bytes = 158;
// Offsets in the decoded secret key.
constexpr std::size_t salt_at = 6;
// With a 32-byte salt the fields start at 38 (opslimit), 46 (memlimit), 54 (key id), 62 (seed), 94
// (public key) and 126 (checksum), which ends at 158, the value of secret_key_bytes.
constexpr std::size_t opslimit_at = salt_at + key_salt_bytes;
constexpr std::size_t memlimit_at = opslimit_at + 8;
constexpr std::size_t key_id_at = memlimit_at + 8;
constexpr std::size_t seed_at = key_id_at + 8;
constexpr std::size_t public_key_at = seed_at + 32;
constexpr std::size_t checksum_at = public_key_at + 32;

// The 158 bytes take 212 base64 characters, so nearly all of this limit is room for the comment
// line.
constexpr std::uint64_t secret_key_file_max_bytes = 4096;

std::unexpected<Error> not_a_key() { return fail("not a minisign secret key"); }

// Wipes a string that held key material before it is freed.
struct Wiped {
    std::string bytes;
    // Declaring a destructor suppresses the implicit move, so returning a Wiped copies the string;
    // source and copy each cleanse their own bytes.
    ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// The decoded bytes of a secret key file whose layout, algorithm and kdf
// are known; its key part still encrypted when the kdf is "Sc".
Result<Wiped> decode_secret_key(std::string_view text) {
    std::string_view rest = text;
    const std::string_view comment = take_line(rest);
    const std::string_view encoded = take_line(rest);
    // Anything left after the second line rejects the text, so trailing content is not ignored.
    if (!rest.empty() || !comment.starts_with(comment_prefix)) return not_a_key();
    auto decoded = base64_decode(encoded);
    if (!decoded) return not_a_key();
    Wiped bytes{std::move(*decoded)};
    const std::string_view view = bytes.bytes;
    // The size test has to come first: `substr(4, 2)` throws on a string shorter than four bytes.
    // Passing here is what lets the later functions use the offsets without checking bounds.
    if (view.size() != secret_key_bytes || view.substr(0, 2) != signature_algorithm ||
        view.substr(4, 2) != checksum_algorithm ||
        (view.substr(2, 2) != no_kdf && view.substr(2, 2) != scrypt_kdf)) {
        return not_a_key();
    }
    return bytes;
}

bool is_encrypted(const Wiped& bytes) { return std::string_view(bytes.bytes).substr(2, 2) == scrypt_kdf; }

// Starts at the highest byte and shifts down to the lowest: the bytes 00 02 followed by six zeros
// give 0x0200, or 512. The cast to an unsigned byte keeps a byte such as 0x80 from being
// sign-extended over the bits above it. The caller ensures that eight bytes exist at `at`.
std::uint64_t little_endian_at(std::string_view bytes, std::size_t at) {
    std::uint64_t value = 0;
    for (std::size_t i = 8; i-- > 0;) value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
    return value;
}

// Decrypts the key part of an encrypted key in place; the checksum tells a
// wrong password.
Result<void> decrypt(Wiped& bytes, std::string_view password) {
    KeyDerivation derivation;
    std::memcpy(derivation.salt.data(), bytes.bytes.data() + salt_at, derivation.salt.size());
    derivation.opslimit = little_endian_at(bytes.bytes, opslimit_at);
    derivation.memlimit = little_endian_at(bytes.bytes, memlimit_at);
    // Bytes 54 to 157: key id, seed, public key and checksum. The span aliases the string's own
    // buffer, so `bytes` changes here, and after a failed attempt it no longer holds the original
    // encrypted text.
    const auto key_part = std::span<std::uint8_t, protected_key_bytes>(
        reinterpret_cast<std::uint8_t*>(bytes.bytes.data()) + key_id_at, protected_key_bytes);
    if (auto derived = apply_key_derivation(key_part, derivation, password); !derived) return derived;

    std::string_view view = bytes.bytes;
    // The checksum is taken over "Ed" and the 72 decrypted bytes of key id, seed and public key,
    // 74 bytes in all. The kdf fields are not part of it.
    Wiped summed{std::string(view.substr(0, 2)) + std::string(view.substr(key_id_at, 8 + 64))};
    const auto checksum = secret_key_checksum(summed.bytes);
    // CRYPTO_memcmp takes the same time wherever the first difference lies; its result tells only
    // equal from unequal.
    if (CRYPTO_memcmp(checksum.data(), view.data() + checksum_at, checksum.size()) != 0) {
        return fail("wrong password for the secret key");
    }
    return {};
}

// The key in decoded (and decrypted) bytes.
Result<SecretKey> key_from_bytes(const Wiped& bytes) {
    const std::string_view view = bytes.bytes;
    SecretKey key;
    std::memcpy(key.id.data(), view.data() + key_id_at, key.id.size());
    std::memcpy(key.seed.data(), view.data() + seed_at, key.seed.size());
    std::memcpy(key.public_key.data(), view.data() + public_key_at, key.public_key.size());
    // The checksum is zero in unencrypted keys; the public half is what shows
    // a damaged file.
    if (ed25519_public_key(key.seed) != key.public_key) {
        return fail("the secret key is damaged: its public half does not belong to it");
    }
    return key;
}

// The password of the encrypted key at `key_file`, from where `source` says.
Result<std::string> obtain_password(const KeyPasswordSource& source, const std::filesystem::path& key_file) {
    // A password file wins over a descriptor when both are set, and the terminal is asked only
    // when neither is. A failure in the chosen source is returned; the next one is not tried.
    if (source.file) {
        auto file = File::open_read(*source.file);
        if (!file) return fail("cannot read the password file: " + file.error().message);
        return read_password_line(file->descriptor());
    }
    if (source.descriptor) {
        auto line = read_password_line(*source.descriptor);
        if (!line) {
            return fail("cannot read the password from descriptor " + std::to_string(*source.descriptor) + ": " +
                        line.error().message);
        }
        return line;
    }
    auto typed = ask_password_on_terminal("Password for the secret key " + key_file.string() + ": ");
    if (!typed) {
        return fail("the secret key " + key_file.string() + " is encrypted with a password, and " +
                    typed.error().message +
                    ": give it with --sign-key-password-file FILE or --sign-key-password-fd N");
    }
    return typed;
}

// Whole or not at all, through "<path>.partial", as the publisher writes
// the server's files.
Result<void> write_key_file(const std::filesystem::path& path, std::string_view text, std::uint32_t mode) {
    return replace_file_atomically(path, path.string() + ".partial",
                                   [&](File& file) { return file.write_all(text); }, {.mode = mode});
}

// Makes the missing folders above `file`, outermost first, each with mode
// 0700 whatever the umask: a folder made to hold a secret key shows its
// names to no other user. Existing folders stay as they are.
Result<void> create_key_folders(const std::filesystem::path& file) {
    std::vector<std::filesystem::path> missing;
    // Climbs until a folder exists. For /a/b/c/key with only /a present, `missing` becomes /a/b/c,
    // /a/b, and the second loop walks it backwards. Nothing is created until the climb has
    // succeeded, so a non-folder in the way leaves the disk unchanged. A bare file name has an
    // empty parent and needs no folders.
    for (std::filesystem::path folder = file.parent_path(); !folder.empty(); folder = folder.parent_path()) {
        auto status = status_follow(folder);
        if (!status) return fail(status.error());
        if (*status && !(*status)->is_directory()) return fail("not a folder: " + folder.string());
        // The root is its own parent; without the second test the climb could not end there.
        if (*status || folder == folder.parent_path()) break;
        missing.push_back(folder);
    }
    for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
        if (auto created = create_folders(*folder); !created) return created;
        // Set before the next folder inside is made, so each inner folder is created under an
        // already restricted one.
        if (auto restricted = set_permissions(*folder, 0700); !restricted) return restricted;
    }
    return {};
}

}  // namespace

// Only the seed is secret; the id and the public key also go into the public key file. Copies are
// allowed, and each wipes its own seed.
SecretKey::~SecretKey() { OPENSSL_cleanse(seed.data(), seed.size()); }

Result<SecretKey> read_secret_key(std::string_view text, std::string_view password) {
    auto bytes = decode_secret_key(text);
    if (!bytes) return fail(bytes.error());
    if (is_encrypted(*bytes)) {
        if (auto decrypted = decrypt(*bytes, password); !decrypted) return fail(decrypted.error());
    }
    return key_from_bytes(*bytes);
}

Result<SecretKey> load_secret_key(const std::filesystem::path& path, const KeyPasswordSource& password) {
    // The outer result carries a read error, the inner optional is empty when there is no such
    // file; the two get different messages.
    auto text = read_small_file(path, ReadFileOptions{.max_bytes = secret_key_file_max_bytes, .follow_links = true});
    if (!text) return fail(text.error());
    if (!*text) return fail("no such secret key file: " + path.string());
    const Wiped wiped{std::move(**text)};
    // Decoded before any password is obtained, so a malformed file fails without prompting and an
    // unencrypted key never consults the password source.
    auto bytes = decode_secret_key(wiped.bytes);
    if (!bytes) return fail(bytes.error().message + ": " + path.string());
    if (is_encrypted(*bytes)) {
        auto given = obtain_password(password, path);
        if (!given) return fail(given.error());
        const Wiped typed{std::move(*given)};
        if (auto decrypted = decrypt(*bytes, typed.bytes); !decrypted) {
            return fail(decrypted.error().message + ": " + path.string());
        }
    }
    auto key = key_from_bytes(*bytes);
    if (!key) return fail(key.error().message + ": " + path.string());
    return key;
}

// Appends the fields in the order of the offsets above: 6 bytes of markers, 48 zeros, 8 of id, 32
// of seed, 32 of public key and 32 zeros make 158. The returned text contains the seed merely
// base64-encoded, so the caller has to wipe it.
std::string write_secret_key(const SecretKey& key) {
    Wiped bytes;
    // Reserving the full size keeps the appends from reallocating, which would free a buffer still
    // holding the seed without wiping it.
    bytes.bytes.reserve(secret_key_bytes);
    bytes.bytes += signature_algorithm;
    bytes.bytes += no_kdf;
    bytes.bytes += checksum_algorithm;
    bytes.bytes.append(32 + 8 + 8, '\0');  // salt and limits: no kdf
    bytes.bytes.append(reinterpret_cast<const char*>(key.id.data()), key.id.size());
    bytes.bytes.append(reinterpret_cast<const char*>(key.seed.data()), key.seed.size());
    bytes.bytes.append(reinterpret_cast<const char*>(key.public_key.data()), key.public_key.size());
    bytes.bytes.append(32, '\0');  // checksum: zero when there is no kdf
    return std::string(comment_prefix) + "minisign secret key " + key_id_text(key.id) + " (unencrypted)\n" +
           base64_encode(bytes.bytes) + "\n";
}

std::string write_public_key_file(const PublicKey& key) {
    return std::string(comment_prefix) + "minisign public key " + key_id_text(key.id) + "\n" +
           write_public_key(key) + "\n";
}

Result<SecretKey> generate_secret_key() {
    auto pair = ed25519_generate();
    if (!pair) return fail(pair.error());
    SecretKey key;
    // The id is drawn independently of the key pair, so it cannot be recomputed from the key.
    if (auto drawn = random_bytes(key.id); !drawn) return fail(drawn.error());
    key.seed = pair->seed;
    key.public_key = pair->public_key;
    OPENSSL_cleanse(pair->seed.data(), pair->seed.size());
    return key;
}

Result<PublicKey> generate_key_files(const KeygenOptions& options) {
    if (!options.force) {
        // Both paths are checked before either is touched, so an existing public key file also
        // stops a new secret key from being written.
        for (const auto& path : {options.secret_key_file, options.public_key_file}) {
            auto status = status_no_follow(path);
            if (!status) return fail(status.error());
            if (*status) return fail(path.string() + " already exists");
        }
    }
    for (const auto& path : {options.secret_key_file, options.public_key_file}) {
        if (auto created = create_key_folders(path); !created) return fail(created.error());
    }
    auto key = generate_secret_key();
    if (!key) return fail(key.error());
    const Wiped secret{write_secret_key(*key)};
    // The secret file goes first, so a failure here leaves no new public key whose secret half was
    // lost. If the public file then fails, the secret one stays, and a rerun without `force`
    // reports that it already exists.
    if (auto written = write_key_file(options.secret_key_file, secret.bytes, 0600); !written) {
        return fail(written.error());
    }
    if (auto written = write_key_file(options.public_key_file, write_public_key_file(key->public_part()), 0666);
        !written) {
        return fail(written.error());
    }
    return key->public_part();
}

}  // namespace ostmere
