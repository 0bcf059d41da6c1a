#pragma once
// Base64 in the standard alphabet with "=" padding (RFC 4648, section 4), on
// OpenSSL's block coder. Bytes travel in std::string. Thread-safe.

#include <optional>
#include <string>
#include <string_view>

namespace ostmere {

// The padded encoding of `bytes`, without line breaks.
[[nodiscard]] std::string base64_encode(std::string_view bytes);

// The bytes of `text` when it is the canonical encoding of them: a multiple
// of four characters of the alphabet, padding only where the length needs
// it, unused bits zero, no white space. Anything else is absent, so that one
// signature or key has exactly one text.
[[nodiscard]] std::optional<std::string> base64_decode(std::string_view text);

}  // namespace ostmere
