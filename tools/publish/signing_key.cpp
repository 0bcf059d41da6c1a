#include "signing_key.h"

#include <openssl/crypto.h>

#include <cstring>
#include <vector>

#include "base/base64.h"
#include "base/random_bytes.h"
#include "platform/atomic_file.h"
#include "platform/file.h"
#include "platform/file_status.h"
#include "platform/folders.h"
#include "updater/manifest_signature.h"

namespace ostmere {

namespace {

constexpr std::string_view comment_prefix = "untrusted comment: ";
constexpr std::string_view signature_algorithm = "Ed";
constexpr std::string_view no_kdf("\0\0", 2);
constexpr std::string_view scrypt_kdf = "Sc";
constexpr std::string_view checksum_algorithm = "B2";
constexpr std::size_t secret_key_bytes = 158;
// Offsets in the decoded secret key.
constexpr std::size_t key_id_at = 54;
constexpr std::size_t seed_at = key_id_at + 8;
constexpr std::size_t public_key_at = seed_at + 32;

constexpr std::uint64_t secret_key_file_max_bytes = 4096;

std::unexpected<Error> not_a_key() { return fail("not a minisign secret key"); }

// Wipes a string that held key material before it is freed.
struct Wiped {
    std::string bytes;
    ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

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
    for (std::filesystem::path folder = file.parent_path(); !folder.empty(); folder = folder.parent_path()) {
        auto status = status_follow(folder);
        if (!status) return fail(status.error());
        if (*status && !(*status)->is_directory()) return fail("not a folder: " + folder.string());
        if (*status || folder == folder.parent_path()) break;
        missing.push_back(folder);
    }
    for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
        if (auto created = create_folders(*folder); !created) return created;
        if (auto restricted = set_permissions(*folder, 0700); !restricted) return restricted;
    }
    return {};
}

}  // namespace

SecretKey::~SecretKey() { OPENSSL_cleanse(seed.data(), seed.size()); }

Result<SecretKey> read_secret_key(std::string_view text) {
    std::string_view rest = text;
    const std::string_view comment = take_line(rest);
    const std::string_view encoded = take_line(rest);
    if (!rest.empty() || !comment.starts_with(comment_prefix)) return not_a_key();
    auto decoded = base64_decode(encoded);
    if (!decoded) return not_a_key();
    const Wiped bytes{std::move(*decoded)};
    const std::string_view view = bytes.bytes;
    if (view.size() != secret_key_bytes || view.substr(0, 2) != signature_algorithm ||
        view.substr(4, 2) != checksum_algorithm) {
        return not_a_key();
    }
    if (view.substr(2, 2) == scrypt_kdf) {
        return fail("the secret key is encrypted with a password: sign with an unencrypted key (ostmere-publish "
                    "keygen, or minisign -G -W)");
    }
    if (view.substr(2, 2) != no_kdf) return not_a_key();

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

Result<SecretKey> load_secret_key(const std::filesystem::path& path) {
    auto text = read_small_file(path, ReadFileOptions{.max_bytes = secret_key_file_max_bytes, .follow_links = true});
    if (!text) return fail(text.error());
    if (!*text) return fail("no such secret key file: " + path.string());
    const Wiped wiped{std::move(**text)};
    auto key = read_secret_key(wiped.bytes);
    if (!key) return fail(key.error().message + ": " + path.string());
    return key;
}

std::string write_secret_key(const SecretKey& key) {
    Wiped bytes;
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
    if (auto drawn = random_bytes(key.id); !drawn) return fail(drawn.error());
    key.seed = pair->seed;
    key.public_key = pair->public_key;
    OPENSSL_cleanse(pair->seed.data(), pair->seed.size());
    return key;
}

Result<PublicKey> generate_key_files(const KeygenOptions& options) {
    if (!options.force) {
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
