// The release and what it names: the release's own rules, its signature and
// terms, a packed manifest's and an out-of-line chunk list's bytes.

#include "updater/manifest/release.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/sha256.h"
#include "support/manifest_signing.h"
#include "updater/chunks/chunk_list.h"
#include "updater/chunks/chunk_list_fetch.h"
#include "updater/chunks/zstd_frame.h"
#include "updater/manifest/signed_release.h"

namespace ostmere {
namespace {

// A well-formed digest for tests that need only its form, 64 lowercase hex digits. No test here
// unpacks or signs bytes against it.
const std::string some_hash = sha256_hex("manifest");

// The span owns nothing, so the text behind it must outlive its use. A temporary argument lasts
// only to the end of the full expression.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// EXPECT rather than ASSERT, because a gtest ASSERT returns from the function without a value and
// so needs a void one. If compression fails, the test is marked failed and goes on with an empty
// frame.
std::string packed(std::string_view text) {
    auto frame = compress_chunk(bytes_of(text), default_zstd_level);
    EXPECT_TRUE(frame);
    return frame.value_or("");
}

// `manifest_keys` goes inside the manifest object and `more` after its closing brace, so `more`
// has to bring its own leading comma. For example, keys `"size":10` and more `,"signature":7` give
// {"schema_version":1,"manifest":{"size":10},"signature":7}.
std::string release_text(const std::string& manifest_keys, const std::string& more = "") {
    return R"({"schema_version":1,"manifest":{)" + manifest_keys + "}" + more + "}";
}

TEST(Release, ReadsTheManifestItNamesAndSkipsUnknownKeys) {
    // Unknown keys sit at both levels: "future" with nested values at the top, and "more" inside
    // the manifest object.
    auto release = read_release(R"({"schema_version":1,"future":[1,{"x":2}],"manifest":{"sha256":")" + some_hash +
                                R"(","size":1830442,"stored":902311,"more":true},"signature":"untrusted comment: x\n"})");
    ASSERT_TRUE(release) << release.error().cause;
    EXPECT_EQ(release->manifest, (PackedManifestRef{.sha256 = some_hash, .size = 1830442, .stored = 902311}));
    EXPECT_EQ(release->signature, "untrusted comment: x\n");
    // Writing the parsed release and reading it back must give an equal value, so a field that
    // only one of the two functions handles shows up here.
    EXPECT_EQ(read_release(write_release(*release)), release);
}

TEST(Release, RefusesWhatIsNotASoundRelease) {
    const std::string hash = R"("sha256":")" + some_hash + R"(")";
    // Apart from the first entries, which lack the basic shape, each text breaks one rule: a
    // missing "stored", a 63-digit hash, uppercase hex at full length, a size or stored of zero, a
    // negative size, a signature that is not a string, another schema version, and a byte after
    // the closing brace.
    const std::vector<std::string> cases = {
        "not json",
        "[]",
        R"({"schema_version":1})",
        release_text(hash + R"(,"size":10)"),
        release_text(R"("sha256":")" + sha256_hex("x").substr(1) + R"(","size":10,"stored":5)"),
        release_text(R"("sha256":"ABCDEF)" + some_hash.substr(6) + R"(","size":10,"stored":5)"),
        release_text(hash + R"(,"size":0,"stored":5)"),
        release_text(hash + R"(,"size":33554433,"stored":5)"),
        release_text(hash + R"(,"size":10,"stored":0)"),
        release_text(hash + R"(,"size":-1,"stored":5)"),
        release_text(hash + R"(,"size":10,"stored":5)", R"(,"signature":7)"),
        R"({"schema_version":2,"manifest":{)" + hash + R"(,"size":10,"stored":5}})",
        release_text(hash + R"(,"size":10,"stored":5)") + "x",
    };
    // The user-facing message is the same for every malformed release. The cause carries the
    // detail, so it may not be empty.
    for (const std::string& text : cases) {
        auto release = read_release(text);
        ASSERT_FALSE(release) << text;
        EXPECT_EQ(release.error().message, "Publicación inválida") << text;
        EXPECT_FALSE(release.error().cause.empty()) << text;
    }
    // The size limit is inclusive: 33554432 bytes (32 MiB) is read, while 33554433 in the list
    // above is refused.
    EXPECT_TRUE(read_release(release_text(hash + R"(,"size":33554432,"stored":5)")));
}

class ReleaseSignature : public ::testing::Test {
protected:
    // A release of `manifest` whose signature carries `comment`, by `signer`.
    std::string signed_release(const test::TestSigner& signer, const std::string& comment,
                               const std::string& manifest = "{}") const {
        // The signature is made over the unpacked manifest bytes, and the hash and size describe
        // those same bytes. `stored` is an arbitrary 9, as no packed frame takes part in these
        // tests.
        Release release{.manifest = {.sha256 = sha256_hex(manifest), .size = manifest.size(), .stored = 9},
                        .signature = signer.sign_with_comment(manifest, comment)};
        return write_release(release);
    }
    // The signed comment binds the serial and expiry to one manifest by its hash. Passing a
    // different `manifest` than the one signed gives terms that name the wrong bytes.
    std::string terms(std::uint64_t serial, std::uint64_t expires, const std::string& manifest = "{}") const {
        return "serial:" + std::to_string(serial) + " expires:" + std::to_string(expires) + " manifest:" +
               sha256_hex(manifest);
    }
    Result<CheckedRelease> check(const std::string& text, std::optional<std::uint64_t> highest = std::nullopt) const {
        return check_release(text, keys_, highest, now_);
    }

    // `keys_` is initialized from `maker_`, and members are built in declaration order, so
    // `maker_` must stay above it. `stranger_` is left out of `keys_`, which makes its signatures
    // untrusted.
    const test::TestSigner maker_{1};
    const test::TestSigner stranger_{2};
    const std::vector<PublicKey> keys_{maker_.public_key()};
    // A fixed time in place of the clock, so the expiry cases can sit exactly on the boundary.
    const std::uint64_t now_ = 1'800'000'000;
};

TEST_F(ReleaseSignature, AcceptsTheMakersSignatureNamingTheManifestAndGivesItsSerial) {
    // Both limits are at their edge: a serial equal to the highest one seen (50) is accepted, so
    // the same release can be checked again, and an expiry one past now still holds.
    auto checked = check(signed_release(maker_, terms(50, now_ + 1)), 50);
    ASSERT_TRUE(checked) << checked.error().message << " " << checked.error().cause;
    EXPECT_EQ(checked->serial, 50u);
    ASSERT_TRUE(checked->signature);
    // Without trusted keys nothing of the signature is looked at.
    auto unchecked = check_release(signed_release(stranger_, "garbage"), {}, 99, now_);
    // The stranger's key, a comment without terms and a highest serial of 99 would each matter if
    // keys were given. With none, the check passes and reports no serial.
    ASSERT_TRUE(unchecked);
    EXPECT_FALSE(unchecked->serial);
}

TEST_F(ReleaseSignature, RefusesEachBrokenRuleWithItsMessage) {
    const std::string other_manifest = terms(50, now_ + 1, "other");
    Release unsigned_release{.manifest = {.sha256 = some_hash, .size = 2, .stored = 9}};
    struct Case {
        std::string text;
        std::string message;
    };
    // All cases run with 50 as the highest serial. The terms must name the manifest exactly once:
    // leaving it out, naming the hash of "other", or repeating even the right hash counts as an
    // invalid signature. An expiry equal to now is already expired, and serial 49 is older than
    // 50.
    const std::vector<Case> cases = {
        {write_release(unsigned_release), "Firma del manifiesto ausente"},
        {write_release(Release{.manifest = unsigned_release.manifest, .signature = "not a signature"}),
         "Firma del manifiesto inválida"},
        {signed_release(stranger_, terms(50, now_ + 1)), "Firma del manifiesto inválida"},
        {signed_release(maker_, "serial:50 expires:" + std::to_string(now_ + 1)), "Firma del manifiesto inválida"},
        {signed_release(maker_, other_manifest), "Firma del manifiesto inválida"},
        {signed_release(maker_, terms(50, now_ + 1) + " manifest:" + sha256_hex("{}")),
         "Firma del manifiesto inválida"},
        {signed_release(maker_, terms(50, now_)), "Manifiesto caducado"},
        {signed_release(maker_, terms(49, now_ + 1)), "Manifiesto anterior al instalado"},
    };
    for (const Case& c : cases) {
        auto checked = check(c.text, 50);
        ASSERT_FALSE(checked) << c.message;
        EXPECT_EQ(checked.error().message, c.message) << c.text;
    }
}

TEST_F(ReleaseSignature, RefusesAReleaseWhoseGlobalSignatureIsNotOverItsComment) {
    std::string text = maker_.sign_with_comment("{}", terms(50, now_ + 1));
    // The comment changed after signing: it names a later expiry.
    const std::string signed_comment = terms(50, now_ + 1);
    // The new terms differ only in the last digit of the expiry, 1800000001 to 1800000002, and
    // would pass the time and serial rules by themselves. If the comment were not found in the
    // text, replace would throw and the test would fail.
    text.replace(text.find(signed_comment), signed_comment.size(), terms(50, now_ + 2));
    auto checked = check(write_release(Release{
        .manifest = {.sha256 = sha256_hex("{}"), .size = 2, .stored = 9}, .signature = text}));
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, "Firma del manifiesto inválida");
}

TEST(PackedManifest, UnpacksExactlyTheNamedBytes) {
    const std::string text = R"({"schema_version":1,"files":[]})";
    const std::string frame = packed(text);
    const PackedManifestRef named{.sha256 = sha256_hex(text), .size = text.size(), .stored = frame.size()};
    auto unpacked = unpack_manifest(frame, named);
    ASSERT_TRUE(unpacked) << unpacked.error().cause;
    EXPECT_EQ(*unpacked, text);

    struct Case {
        std::string stored;
        PackedManifestRef named;
    };
    // Where only the size or hash is wrong, `stored` still equals the frame's real length, so the
    // length comparison cannot be what refuses them. The doubled frame likewise has a matching
    // `stored`, so the refusal has to come from what it holds: two frames where one is expected.
    const std::vector<Case> cases = {
        {frame, {.sha256 = named.sha256, .size = named.size, .stored = frame.size() - 1}},
        {frame, {.sha256 = named.sha256, .size = named.size - 1, .stored = frame.size()}},
        {frame, {.sha256 = named.sha256, .size = named.size + 1, .stored = frame.size()}},
        {frame, {.sha256 = sha256_hex("other"), .size = named.size, .stored = frame.size()}},
        {frame.substr(0, frame.size() - 2), named},
        {text, named},
        {frame + frame, {.sha256 = named.sha256, .size = named.size, .stored = 2 * frame.size()}},
    };
    for (const Case& c : cases) {
        auto refused = unpack_manifest(c.stored, c.named);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "Manifiesto inválido");
    }
}

TEST(ChunkListRecords, RoundTripIn40ByteLittleEndianRecords) {
    // The size has four different bytes, so a swapped byte order cannot go unnoticed, and
    // 0xfffffffe needs the full unsigned 32-bit range.
    const std::vector<ChunkRef> chunks = {
        {.sha256 = sha256_hex("a"), .size = 0x01020304, .stored = 7},
        {.sha256 = sha256_hex("b"), .size = 65536, .stored = 0xfffffffe},
    };
    auto records = encode_chunk_list(chunks);
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 80u);
    // The size starts at offset 32, so the hash is kept as 32 raw bytes, not 64 hex digits. With
    // four bytes each for size and stored, a record is 40 bytes and two make 80.
    EXPECT_EQ(records->substr(32, 4), std::string("\x04\x03\x02\x01", 4));
    auto read = decode_chunk_list(bytes_of(*records));
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, chunks);

    // 79 bytes is one whole record and 39 bytes of another; the list is refused as a whole, and
    // the complete record is not returned.
    auto short_list = decode_chunk_list(bytes_of(std::string_view(*records).substr(0, 79)));
    ASSERT_FALSE(short_list);
    EXPECT_EQ(short_list.error().message, "Lista de fragmentos inválida");
    // 2^32 is the first size that does not fit four bytes. Encoding must fail, since cutting it
    // down would write a size of 0.
    EXPECT_FALSE(encode_chunk_list(std::vector<ChunkRef>{{.sha256 = sha256_hex("c"), .size = 1ull << 32, .stored = 1}}));
}

TEST(ChunkListRecords, UnpackChecksTheFramesLengthCountAndHash) {
    const std::vector<ChunkRef> chunks = {{.sha256 = sha256_hex("a"), .size = 100, .stored = 7},
                                          {.sha256 = sha256_hex("b"), .size = 50, .stored = 9}};
    const std::string records = encode_chunk_list(chunks).value();
    const std::string frame = packed(records);
    // The hash is over the unpacked records, while `stored` is the length of the packed frame.
    const ChunkListRef list{.sha256 = sha256_hex(records), .count = 2, .stored = frame.size()};
    auto read = unpack_chunk_list(frame, list);
    ASSERT_TRUE(read) << read.error().cause;
    EXPECT_EQ(*read, chunks);
    // Each reference changes one field. At 40 bytes a record the frame holds 80 bytes, whereas a
    // count of 1 asks for 40 and a count of 3 for 120, so both fail even though the hash is right.
    for (const ChunkListRef& wrong : {ChunkListRef{.sha256 = list.sha256, .count = 1, .stored = list.stored},
                                      ChunkListRef{.sha256 = list.sha256, .count = 3, .stored = list.stored},
                                      ChunkListRef{.sha256 = sha256_hex("x"), .count = 2, .stored = list.stored},
                                      ChunkListRef{.sha256 = list.sha256, .count = 2, .stored = list.stored - 1},
                                      // A count no memory holds: refused by the frame, never allocated.
                                      ChunkListRef{.sha256 = list.sha256, .count = 1'000'000'000'000, .stored = list.stored}}) {
        auto refused = unpack_chunk_list(frame, wrong);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "Lista de fragmentos inválida");
    }
}

}  // namespace
}  // namespace ostmere
