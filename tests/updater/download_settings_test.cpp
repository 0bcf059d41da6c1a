/*
 * Checks the parsers that turn optional setting text into a rate cap, a list of mirrors and a list
 * of seed folders. The first two tests are tables: a case pairs an input with the value it must
 * give, and an absent value means that the parser must refuse. Unset and empty text must give the
 * same result, zero or an empty list, and not an error. Refusals are compared with the exact
 * message, and the last test also fixes the cause.
 */
#include "updater/download_settings.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace ostmere {
namespace {

// The top of the accepted range: 18446744073709551615 must parse to it, and one more must be
// refused, not wrap round to 0.
constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();

TEST(DownloadSettings, ReadsTheRateCapInBytesPerSecondWithPowersOf1024) {
    struct Case {
        std::optional<std::string_view> text;
        std::optional<std::uint64_t> rate;  // absent: refused
    };
    // The digits of 17179869184G fit in 64 bits; it is the multiplication by 2^30 that overflows,
    // so the limit has to hold for the scaled value too.
    const std::vector<Case> cases = {
        {std::nullopt, 0},
        {"", 0},
        {"0", 0},
        {"0G", 0},
        {"1", 1},
        {"007", 7},
        {"500K", 500 * 1024},
        {"2M", 2 * 1024 * 1024},
        {"3G", 3ull * 1024 * 1024 * 1024},
        {"18446744073709551615", largest},
        {"18446744073709551616", std::nullopt},
        {"17179869184G", std::nullopt},  // 2^34 G is 2^64
        {"500k", std::nullopt},
        {"500KB", std::nullopt},
        {"500KiB", std::nullopt},
        {"1.5M", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"K", std::nullopt},
        {"1T", std::nullopt},
        {"１", std::nullopt},  // a full-width digit
    };
    for (const Case& c : cases) {
        // The quotes make leading and trailing spaces visible in a failure and keep an empty text
        // apart from an unset one.
        const std::string shown = c.text ? "'" + std::string(*c.text) + "'" : "(unset)";
        auto rate = parse_max_rate(c.text);
        // Tests whether a rate is present, not its value, so the cases that expect 0 also take
        // this branch.
        if (c.rate) {
            ASSERT_TRUE(rate) << shown;
            EXPECT_EQ(*rate, *c.rate) << shown;
        } else {
            ASSERT_FALSE(rate) << shown;
            EXPECT_EQ(rate.error().message, "Límite de velocidad inválido") << shown;
        }
    }
}

TEST(DownloadSettings, ReadsMirrorsSeparatedByWhiteSpaceUnderTheUpdateUrlRules) {
    struct Case {
        std::optional<std::string_view> text;
        std::optional<std::vector<std::string>> mirrors;  // absent: refused
    };
    using Texts = std::vector<std::string>;
    const std::vector<Case> cases = {
        {std::nullopt, Texts{}},
        {"", Texts{}},
        {" \t\n", Texts{}},
        {"https://cdn.test/tessil", Texts{"https://cdn.test/tessil/"}},
        {"  http://a.test//\n\thttps://b.test:8443/x/ ", Texts{"http://a.test/", "https://b.test:8443/x/"}},
        {"ftp://a.test", std::nullopt},
        {"https://a.test https://user@b.test", std::nullopt},
        {"https://a.test/?q=1", std::nullopt},
        {"https://a.test/#top", std::nullopt},
        {"cdn.test", std::nullopt},
        {"https://a.test,https://b.test", std::nullopt},
        // A copy of the server folder on this machine.
        {"file:///media/usb/Ostmere", Texts{"file:///media/usb/Ostmere/"}},
        {"file://localhost/srv/x/ https://a.test", Texts{"file:///srv/x/", "https://a.test/"}},
        {"file://other.host/srv/x", std::nullopt},
        {"file:///srv/x/?q=1", std::nullopt},
    };
    for (const Case& c : cases) {
        const std::string shown = c.text ? "'" + std::string(*c.text) + "'" : "(unset)";
        auto mirrors = parse_mirrors(c.text);
        if (!c.mirrors) {
            ASSERT_FALSE(mirrors) << shown;
            EXPECT_EQ(mirrors.error().message, "URL de actualizaciones inválida") << shown;
            continue;
        }
        ASSERT_TRUE(mirrors) << shown << ": " << mirrors.error().message;
        Texts texts;
        for (const UpdateBaseUrl& mirror : *mirrors) texts.push_back(mirror.text());
        // Compares order as well as content: mirrors must stay in the order they were written.
        EXPECT_EQ(texts, *c.mirrors) << shown;
    }
}

TEST(DownloadSettings, SplitsSeedFoldersAtColonsAndSkipsEmptyItems) {
    using Folders = std::vector<std::filesystem::path>;
    EXPECT_EQ(split_seed_folders(std::nullopt), Folders{});
    EXPECT_EQ(split_seed_folders(""), Folders{});
    EXPECT_EQ(split_seed_folders("/a"), Folders{"/a"});
    // The leading, doubled and trailing colons each produce an empty item, which is dropped; the
    // space inside a name does not split it.
    EXPECT_EQ(split_seed_folders(":/media/usb/My Game::/b:"), (Folders{"/media/usb/My Game", "/b"}));
}

TEST(DownloadSettings, KeepsTheUpdateUrlToHttpAndHttpsWhileMirrorsMayBeFiles) {
    EXPECT_FALSE(update_base_url("file:///srv/ostmere"));
    EXPECT_TRUE(mirror_base_url("file:///srv/ostmere"));
}

TEST(DownloadSettings, NamesTheRefusedMirrorAndWhyInTheCause) {
    // The bad item stands between two good ones, so the cause must pick out that item alone.
    auto mirrors = parse_mirrors("https://a.test/ cdn.test https://b.test/");
    ASSERT_FALSE(mirrors);
    EXPECT_EQ(mirrors.error().message, "URL de actualizaciones inválida");
    EXPECT_EQ(mirrors.error().cause, "mirror cdn.test: curl url 27: Bad scheme");
}

}  // namespace
}  // namespace ostmere
