#include "base/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ostmere {
namespace {

TEST(Base64, EncodesWithPaddingAndReadsItsOwnTextBack) {
    EXPECT_EQ(base64_encode(""), "");
    EXPECT_EQ(base64_encode("f"), "Zg==");
    EXPECT_EQ(base64_encode("fo"), "Zm8=");
    EXPECT_EQ(base64_encode("foo"), "Zm9v");
    EXPECT_EQ(base64_encode(std::string("\xfb\xff\x00", 3)), "+/8A");
    std::string every_byte;
    for (int i = 0; i < 256; ++i) every_byte += static_cast<char>(i);
    for (std::size_t length = 0; length <= every_byte.size(); length += 37) {
        const std::string bytes = every_byte.substr(0, length);
        EXPECT_EQ(base64_decode(base64_encode(bytes)), std::optional<std::string>(bytes)) << length;
    }
}

TEST(Base64, ReadsOnlyTheOneCanonicalTextOfEachByteString) {
    const std::vector<std::string> refused = {
        "Zg",      // padding left out
        "Zg=",     // padding cut short
        "Zh==",    // unused bits not zero
        "Zm9=",    // unused bits not zero
        "Z===",    // one character cannot hold a byte
        "Zg==Zg==",  // padding inside
        "Zm 9v",   // white space
        "Zm9v\n",  // a line end
        "Zm9-",    // the URL alphabet
        "=Zm9",    // padding first
    };
    for (const std::string& text : refused) EXPECT_EQ(base64_decode(text), std::nullopt) << text;
    EXPECT_EQ(base64_decode("Zg=="), std::optional<std::string>("f"));
    EXPECT_EQ(base64_decode(""), std::optional<std::string>(""));
}

}  // namespace
}  // namespace ostmere
