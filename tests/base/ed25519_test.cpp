/*
 * Checks key derivation, signing and verification against a published vector, then that a changed
 * input is refused, and checks a BLAKE2b-512 digest against its known value. The hex helpers turn
 * the vectors into the fixed-size arrays the functions take, and a digest back into text. The
 * seed, key, signature and message constants belong together and must change together.
 */
#include "base/ed25519.h"

#include <gtest/gtest.h>

#include <string>

#include "base/blake2b.h"

namespace ostmere {
namespace {

template <std::size_t N>
std::array<std::uint8_t, N> from_hex(std::string_view hex) {
    // 2 * N digits are read: a shorter text makes substr or stoi throw, and digits past that are
    // ignored. "4ccd" gives the bytes 0x4c and 0xcd.
    std::array<std::uint8_t, N> bytes{};
    for (std::size_t i = 0; i < N; ++i) bytes[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
    return bytes;
}

template <std::size_t N>
std::string to_hex(const std::array<std::uint8_t, N>& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (std::uint8_t byte : bytes) {
        hex += digits[byte >> 4];
        hex += digits[byte & 0xf];
    }
    return hex;
}

// RFC 8032, section 7.1, test 2: a one-byte message.
const auto rfc_seed = from_hex<32>("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
const auto rfc_public_key = from_hex<32>("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
const auto rfc_signature = from_hex<64>(
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
    "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
const std::string rfc_message = "\x72";

TEST(Ed25519, SignsAndVerifiesTheStandardsTestVector) {
    EXPECT_EQ(ed25519_public_key(rfc_seed), rfc_public_key);
    EXPECT_EQ(ed25519_sign(rfc_seed, rfc_message), rfc_signature);
    EXPECT_TRUE(ed25519_verify(rfc_public_key, rfc_message, rfc_signature));
}

TEST(Ed25519, RefusesAnotherMessageKeyOrSignature) {
    EXPECT_FALSE(ed25519_verify(rfc_public_key, "\x73", rfc_signature));
    EXPECT_FALSE(ed25519_verify(rfc_public_key, "", rfc_signature));
    Ed25519Signature changed = rfc_signature;
    // Flips the lowest bit of one of the 64 bytes, so a single wrong bit must be enough for a
    // refusal.
    changed[10] ^= 1;
    EXPECT_FALSE(ed25519_verify(rfc_public_key, rfc_message, changed));
    auto other = ed25519_generate();
    ASSERT_TRUE(other) << other.error().message;
    EXPECT_FALSE(ed25519_verify(other->public_key, rfc_message, rfc_signature));
    // The public key follows from the seed alone, so deriving it again must give the generated
    // one.
    EXPECT_EQ(ed25519_public_key(other->seed), other->public_key);
    EXPECT_TRUE(ed25519_verify(other->public_key, "", ed25519_sign(other->seed, "")));
}

TEST(Blake2b512, GivesTheKnownDigestOfAShortText) {
    // RFC 7693, appendix A.
    EXPECT_EQ(to_hex(blake2b_512("abc")),
              "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
              "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
}

}  // namespace
}  // namespace ostmere
