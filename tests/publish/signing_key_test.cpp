/*
 * Follows minisign-format key files from creation to use: pairs are generated in a temporary
 * folder, read back, and used to sign and verify, and damaged or foreign text must be refused with
 * an exact message. Two helpers take key files apart: one picks out the encoded line, the other
 * edits the decoded bytes and encodes them again. Each test has its own folder, so they share no
 * state and can run in any order. The tests that run the minisign tool are skipped where it is not
 * installed.
 */
#include "signing_key.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "support/manifest_signing.h"
#include "support/temp_folder.h"
#include "support/transfer_fixture.h"
#include "updater/manifest/manifest_signature.h"

namespace ostmere {
namespace {

namespace fs = std::filesystem;

// The second line of a key file.
std::string key_line(const fs::path& file) {
    const std::string text = test::read_file(file);
    // With no newline at all, npos + 1 wraps to 0 and the whole text is returned. With no closing
    // newline, the count is larger than what is left and substr stops at the end.
    const std::size_t start = text.find('\n') + 1;
    return text.substr(start, text.find('\n', start) - start);
}

// The secret key file with its decoded bytes changed by `change`.
std::string changed_key(const std::string& file_text, const std::function<void(std::string&)>& change) {
    const std::size_t start = file_text.find('\n') + 1;
    // Decoding first lets `change` address key bytes by offset. The result is encoded again under
    // the same comment line, so the text stays valid base64 and a refusal comes from the key's
    // contents.
    std::string bytes = base64_decode(file_text.substr(start, file_text.find('\n', start) - start)).value();
    change(bytes);
    return file_text.substr(0, start) + base64_encode(bytes) + "\n";
}

TEST(SigningKey, WritesAKeyPairThatReadsBackAndSigns) {
    const test::TempFolder folder("ostmere-keygen");
    auto key = generate_key_files({.secret_key_file = folder / "maker.key", .public_key_file = folder / "maker.pub"});
    ASSERT_TRUE(key) << key.error().message;
    // 0600 lets only the owner read and write the secret key. The mask keeps the nine permission
    // bits and drops set-id and sticky bits.
    EXPECT_EQ(fs::status(folder / "maker.key").permissions() & fs::perms::all, fs::perms(0600));
    EXPECT_EQ(test::read_file(folder / "maker.pub"),
              "untrusted comment: minisign public key " + key_id_text(key->id) + "\n" + write_public_key(*key) + "\n");

    auto secret = load_secret_key(folder / "maker.key");
    ASSERT_TRUE(secret) << secret.error().message;
    EXPECT_EQ(secret->public_part(), *key);
    // The key loaded from disk signs and the key returned by generation verifies, which ties the
    // file to the value in memory.
    const ManifestSignature signature = sign_manifest("bytes", secret->id, secret->seed, "u", "serial:1 expires:2");
    EXPECT_EQ(match_signature(signature, "bytes", std::vector{*key}), SignatureMatch::matches);

    // Existing files stay unless forced.
    const std::string before = test::read_file(folder / "maker.key");
    // Only the secret key file exists here, yet the public one must not appear either: the refusal
    // has to come before anything is written, or a lone public key without its secret would be
    // left behind.
    auto again = generate_key_files({.secret_key_file = folder / "maker.key", .public_key_file = folder / "other.pub"});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, (folder / "maker.key").string() + " already exists");
    EXPECT_FALSE(fs::exists(folder / "other.pub"));
    auto forced = generate_key_files(
        {.secret_key_file = folder / "maker.key", .public_key_file = folder / "maker.pub", .force = true});
    ASSERT_TRUE(forced) << forced.error().message;
    // Forcing makes a fresh key rather than writing the old one out again, so signatures from the
    // old key no longer match the new public file.
    EXPECT_NE(*forced, *key);
    EXPECT_NE(test::read_file(folder / "maker.key"), before);
}

TEST(SigningKey, MakesMissingFoldersForTheKeyFilesOnlyForTheMaker) {
    const test::TempFolder folder("ostmere-keygen");
    const fs::path secret = folder / "new" / "keys" / "maker.key";
    const fs::path public_key = folder / "public" / "maker.pub";
    auto key = generate_key_files({.secret_key_file = secret, .public_key_file = public_key});
    ASSERT_TRUE(key) << key.error().message;
    ASSERT_TRUE(load_secret_key(secret));
    EXPECT_EQ(key_line(public_key), write_public_key(*key));
    // Every level that was created is checked, including the intermediate "new", and the public
    // key's folder is as private as the secret's.
    for (const fs::path& made : {folder / "new", folder / "new" / "keys", folder / "public"}) {
        EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms(0700)) << made;
    }

    // A file where a folder would go (forced: no look for existing key files first).
    test::write_file(folder / "plain", "x");
    // "plain" is a file, so it cannot hold the secret key. The public key's own folder is fine,
    // but its file must still not be written once the secret key's place has failed.
    auto blocked = generate_key_files(
        {.secret_key_file = folder / "plain" / "k", .public_key_file = folder / "k.pub", .force = true});
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().message, "not a folder: " + (folder / "plain").string());
    EXPECT_FALSE(fs::exists(folder / "k.pub"));
}

TEST(SigningKey, RefusesDamagedAndForeignKeys) {
    const test::TempFolder folder("ostmere-keygen");
    ASSERT_TRUE(generate_key_files({.secret_key_file = folder / "k", .public_key_file = folder / "k.pub"}));
    const std::string good = test::read_file(folder / "k");
    struct Case {
        const char* what;
        std::string text;
        std::string message;
    };
    // Offsets count decoded bytes: 0 and 1 name the signature algorithm, 2 and 3 the key
    // derivation. Before the secret key come 2 + 2 + 2 + 32 + 8 + 8 + 8 = 62 bytes, then 32 of
    // seed, so the public half covers 94 to 125 and flipping a bit of byte 100 damages it alone.
    const std::vector<Case> cases = {
        // Where `minisign -G` without -W marks its password's key derivation:
        // whatever the password, no checksum matches this key's zero one.
        {"an unencrypted key marked encrypted", changed_key(good, [](std::string& b) { b.replace(2, 2, "Sc"); }),
         "wrong password for the secret key"},
        {"damaged", changed_key(good, [](std::string& b) { b[100] ^= 1; }),
         "the secret key is damaged: its public half does not belong to it"},
        {"another algorithm", changed_key(good, [](std::string& b) { b.replace(0, 2, "ED"); }),
         "not a minisign secret key"},
        {"an unknown key derivation", changed_key(good, [](std::string& b) { b.replace(2, 2, "Xx"); }),
         "not a minisign secret key"},
        {"one byte short", changed_key(good, [](std::string& b) { b.pop_back(); }), "not a minisign secret key"},
        {"a public key file", test::read_file(folder / "k.pub"), "not a minisign secret key"},
        {"no comment line", good.substr(good.find('\n') + 1), "not a minisign secret key"},
    };
    for (const Case& c : cases) {
        // This call sees only text, so its messages name no file, whereas load_secret_key puts the
        // path in its own.
        auto key = read_secret_key(c.text);
        ASSERT_FALSE(key) << c.what;
        EXPECT_EQ(key.error().message, c.message) << c.what;
    }
    auto missing = load_secret_key(folder / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "no such secret key file: " + (folder / "missing").string());
}

// minisign signs with the publisher's keys and the publisher with minisign's.
TEST(SigningKey, SharesKeyFilesWithMinisignBothWays) {
    if (!test::minisign_installed()) GTEST_SKIP() << "minisign is not installed (./dev/setup installs it)";
    const test::TempFolder folder("ostmere-keygen");
    const fs::path log = folder / "log";
    // The paths become part of a shell command line, so they are quoted to stay one word each.
    auto quoted = [&](const char* name) { return test::shell_quoted((folder / name).string()); };
    test::write_file(folder / "file", "signed by either");

    ASSERT_TRUE(generate_key_files({.secret_key_file = folder / "ours.key", .public_key_file = folder / "ours.pub"}));
    // Signing writes file.minisig beside the file, where the verification below looks by default.
    // The generated key has no password, so minisign has nothing to ask for.
    ASSERT_EQ(test::run_shell("minisign -S -s " + quoted("ours.key") + " -m " + quoted("file"), log), 0)
        << test::read_file(log);
    ASSERT_EQ(test::run_shell("minisign -V -p " + quoted("ours.pub") + " -m " + quoted("file"), log), 0)
        << test::read_file(log);

    // -W makes a key without a password, which load_secret_key can then read with no password
    // source given.
    ASSERT_EQ(test::run_shell("minisign -G -W -p " + quoted("theirs.pub") + " -s " + quoted("theirs.key"), log), 0)
        << test::read_file(log);
    auto theirs = load_secret_key(folder / "theirs.key");
    ASSERT_TRUE(theirs) << theirs.error().message;
    // Comparing the encoded text covers the key id and the encoding as well as the key itself.
    EXPECT_EQ(write_public_key(theirs->public_part()), key_line(folder / "theirs.pub"));
}

}  // namespace
}  // namespace ostmere

namespace ostmere {
namespace {

// `minisign -G` without -W encrypts the secret key with a password, which it
// reads from its standard input when that is not a terminal.
void make_encrypted_key_pair(const fs::path& folder, const std::string& password) {
    // The password goes in twice because minisign asks for it again to confirm. It is an argument
    // of printf, not part of the format, so a percent sign in it stays literal. The pipeline's
    // exit status is that of minisign, its last command.
    const std::string command = "printf '%s\\n%s\\n' " + test::shell_quoted(password) + " " +
                                test::shell_quoted(password) + " | minisign -G -p " +
                                test::shell_quoted((folder / "enc.pub").string()) + " -s " +
                                test::shell_quoted((folder / "enc.key").string());
    // A fatal assertion returns from this helper only; the calling test carries on after it.
    ASSERT_EQ(test::run_shell(command, folder / "keygen.log"), 0) << test::read_file(folder / "keygen.log");
}

TEST(SigningKey, ReadsAKeyMinisignEncryptedWithThePasswordFromAFileOrADescriptor) {
    if (!test::minisign_installed()) GTEST_SKIP() << "minisign is not installed (./dev/setup installs it)";
    const test::TempFolder folder("ostmere-encrypted-key");
    make_encrypted_key_pair(folder.path(), "correct horse battery");
    const fs::path key_file = folder / "enc.key";
    // Makes sure the key really is encrypted, since otherwise loading it would prove nothing about
    // the password.
    ASSERT_TRUE(test::read_file(key_file).starts_with("untrusted comment: minisign encrypted secret key\n"));

    // The newline ends the line and is not part of the password: the key was made without it and
    // must still open.
    test::write_file(folder / "password", "correct horse battery\n");
    auto key = load_secret_key(key_file, {.file = folder / "password"});
    ASSERT_TRUE(key) << key.error().message;
    EXPECT_EQ(write_public_key(key->public_part()), key_line(folder / "enc.pub"));
    test::write_file(folder / "file", "signed with a decrypted key");
    // The signature goes where minisign looks for it by default, and the signed text must equal
    // the file's content byte for byte.
    test::write_file(folder / "file.minisig",
                     write_manifest_signature(sign_manifest("signed with a decrypted key", key->id, key->seed,
                                                            "untrusted", "serial:1 expires:2")));
    ASSERT_EQ(test::run_shell("minisign -V -p " + test::shell_quoted((folder / "enc.pub").string()) + " -m " +
                                  test::shell_quoted((folder / "file").string()),
                              folder / "verify.log"),
              0)
        << test::read_file(folder / "verify.log");

    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // 13 characters and a newline make 14 bytes, few enough for the pipe to hold before anyone
    // reads. Closing the write end afterwards lets the reader reach the end of input. The password
    // is the beginning of the right one, so a partial match must fail too.
    ASSERT_EQ(::write(ends[1], "correct horse\n", 14), 14);
    ::close(ends[1]);
    auto wrong = load_secret_key(key_file, {.descriptor = ends[0]});
    ::close(ends[0]);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message, "wrong password for the secret key: " + key_file.string());

    // An unreadable password file is reported as such, with the system's error and the path of
    // that file rather than the key's, and not as a wrong password.
    auto no_file = load_secret_key(key_file, {.file = folder / "none"});
    ASSERT_FALSE(no_file);
    EXPECT_EQ(no_file.error().message,
              "cannot read the password file: No such file or directory (os error 2): " + (folder / "none").string());
}

}  // namespace
}  // namespace ostmere
