#include "updater/settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ostmere {
namespace {

const std::string invalid_url = "URL de actualizaciones inválida";

TEST(Settings, ReadsTheUpdateUrlVariable) {
    struct Case {
        std::optional<std::string> variable;
        std::optional<std::string> url;
        const char* why;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::string(default_update_url), "unset gives the built-in server"},
        {std::string("\xFFhttp://x"), std::string(default_update_url), "invalid UTF-8 gives the built-in server"},
        {std::string(""), std::nullopt, "empty gives local mode"},
        {std::string(" \t\n\xE3\x80\x80"), std::nullopt, "white space only gives local mode"},
        {std::string("  http://127.0.0.1:8080/x "), std::string("  http://127.0.0.1:8080/x "), "kept untrimmed"},
    };
    for (const Case& c : cases) {
        std::optional<std::string_view> variable;
        if (c.variable) variable = *c.variable;
        EXPECT_EQ(update_url_from(variable), c.url) << c.why;
    }
}

TEST(Settings, TheBuiltInServerIsAnHttpsUrlWithoutPath) {
    auto base = update_base_url(default_update_url);
    ASSERT_TRUE(base.has_value()) << base.error().message;
    EXPECT_EQ(base->text(), std::string(default_update_url) + "/");
    EXPECT_TRUE(base->text().starts_with("https://"));
}

TEST(Settings, BuildsTheBaseUrlWithExactlyOneTrailingSlash) {
    struct Case {
        std::string url;
        std::string base;
    };
    const std::vector<Case> cases = {
        {"https://updates.example.com", "https://updates.example.com/"},
        {"https://updates.example.com/", "https://updates.example.com/"},
        {"http://127.0.0.1:8080/builds/tessil///", "http://127.0.0.1:8080/builds/tessil/"},
        {"HTTPS://Updates.Example.com/p", "https://Updates.Example.com/p/"},
        {"https://:@updates.example.com", "https://updates.example.com/"},
    };
    for (const Case& c : cases) {
        auto base = update_base_url(c.url);
        ASSERT_TRUE(base.has_value()) << c.url << ": " << base.error().message;
        EXPECT_EQ(base->text(), c.base) << c.url;
    }
}

TEST(Settings, RefusesUrlsThatAreNotPlainHttpServers) {
    struct Case {
        std::string url;
        std::string cause;  // the rule broken
    };
    const std::vector<Case> cases = {
        {"ftp://updates.example.com/", "the scheme ftp is neither http nor https"},
        {"file:///srv/updates", "the scheme file is neither http nor https"},
        {"https://user@updates.example.com/", "a user name or password"},
        {"https://user:secret@updates.example.com/", "a user name or password"},
        {"https://:secret@updates.example.com/", "a user name or password"},
        {"https://updates.example.com/?channel=beta", "a query"},
        {"https://updates.example.com/#top", "a fragment"},
        {"https://updates.example.com/p?", "a query"},
    };
    for (const Case& c : cases) {
        auto base = update_base_url(c.url);
        ASSERT_FALSE(base.has_value()) << c.url << " gave " << base->text();
        EXPECT_EQ(base.error().message, invalid_url) << c.url;
        EXPECT_EQ(base.error().cause, c.cause) << c.url;
    }
}

TEST(Settings, RefusesTextsThatAreNoUrlAsInvalidAndKeepsTheParsersTextAsTheCause) {
    struct Case {
        std::string url;
        std::string cause;  // the parser's code and text
    };
    const std::vector<Case> cases = {
        {"localhost", "curl url 27: Bad scheme"},
        {"127.0.0.1:8080", "curl url 28: Unsupported number of slashes following scheme"},
        {"localhost:8080", "curl url 28: Unsupported number of slashes following scheme"},
        {"updates.example.com/tessil", "curl url 27: Bad scheme"},
        {"http://", "curl url 14: No host part in the URL"},
        {"not a url", "curl url 27: Bad scheme"},
        {"", "curl url 27: Bad scheme"},
        {"///", "curl url 27: Bad scheme"},
        {"https://exa mple.com/", "curl url 21: Bad hostname"},
    };
    for (const Case& c : cases) {
        auto base = update_base_url(c.url);
        ASSERT_FALSE(base.has_value()) << c.url << " gave " << base->text();
        EXPECT_EQ(base.error().message, invalid_url) << c.url;
        EXPECT_EQ(base.error().cause, c.cause) << c.url;
    }
}

TEST(Settings, ResolvesServerPathsBelowThePathPrefix) {
    auto base = update_base_url("http://127.0.0.1:8080/prefix///");
    ASSERT_TRUE(base.has_value()) << base.error().message;
    const std::string sha(64, 'a');
    struct Case {
        std::string relative;
        std::string url;
    };
    const std::vector<Case> cases = {
        {manifest_relative_path(), "http://127.0.0.1:8080/prefix/v1/macos-x86_64/manifest.json"},
        {object_relative_path(sha), "http://127.0.0.1:8080/prefix/objects/" + sha},
        {"packages/" + sha + ".zip", "http://127.0.0.1:8080/prefix/packages/" + sha + ".zip"},
    };
    for (const Case& c : cases) {
        auto url = base->resolve(c.relative);
        ASSERT_TRUE(url.has_value()) << url.error().message;
        EXPECT_EQ(*url, c.url);
    }
}

TEST(Settings, BuildsObjectUrlsExactlyAsTheParserResolvesThem) {
    const std::string hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    const std::vector<std::string> bases = {
        "http://127.0.0.1:8080/prefix///", "https://Updates.Example.COM", "http://[::1]:9/a/./b/../c/",
        "http://example.com/%7Euser/caf%C3%A9/", "HTTP://example.com:80/x%20y/",
    };
    // Hex digits take the short way; anything else is resolved by the parser.
    const std::vector<std::string> objects = {hex, std::string(64, '0'), "ABCDEF", "../x", "a?b#c"};
    for (const std::string& text : bases) {
        auto base = update_base_url(text);
        ASSERT_TRUE(base.has_value()) << text << ": " << base.error().message;
        for (const std::string& object : objects) {
            auto fast = base->object_url(object);
            auto parsed = base->resolve(object_relative_path(object));
            ASSERT_TRUE(fast && parsed) << text << " " << object;
            EXPECT_EQ(*fast, *parsed) << text << " " << object;
        }
    }
}

}  // namespace
}  // namespace ostmere
