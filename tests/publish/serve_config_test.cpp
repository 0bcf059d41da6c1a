/*
 * Checks the nginx server block built from a root folder and a platform name: refused values must
 * give back an exact error message, and an odd but harmless root must appear quoted in the block.
 */
#include "serve_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostmere {
namespace {

// What nginx would read as syntax, a variable or a relative path never
// reaches the printed block.
TEST(ServeConfig, RefusesARootOrPlatformThatNginxWouldMisread) {
    struct Case {
        NginxConfigOptions options;
        std::string message;
    };
    // Each case sets one option and leaves the other at its default, so the expected message
    // concerns that option alone.
    const std::vector<Case> cases = {
        {{.root = "srv/ostmere"}, "the root must be an absolute path: srv/ostmere"},
        {{.root = "/srv/$host"},
         "the root cannot hold \", \\, $ or control characters in an nginx configuration: /srv/$host"},
        {{.root = "/srv/a\"b"},
         "the root cannot hold \", \\, $ or control characters in an nginx configuration: /srv/a\"b"},
        {{.root = "/srv/a\nb"},
         "the root cannot hold \", \\, $ or control characters in an nginx configuration: /srv/a\nb"},
        {{.platform = "macos x86_64"},
         "a platform name is made of letters, digits, '.', '_' and '-': macos x86_64"},
        {{.platform = ""}, "a platform name is made of letters, digits, '.', '_' and '-': "},
    };
    for (const Case& c : cases) {
        auto block = nginx_server_block(c.options);
        // Fatal, because the next line reads the error, which only a refused result has.
        ASSERT_FALSE(block.has_value()) << c.message;
        EXPECT_EQ(block.error().message, c.message);
    }
    // Spaces, semicolons and braces are syntax in a bare nginx word but literal inside double
    // quotes, so this root is accepted unchanged.
    auto spaced = nginx_server_block({.root = "/srv/ostmere updates; {x}"});
    ASSERT_TRUE(spaced.has_value());
    EXPECT_NE(spaced->find("    root \"/srv/ostmere updates; {x}\";\n"), std::string::npos);
}

}  // namespace
}  // namespace ostmere
