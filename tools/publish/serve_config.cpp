/*
 * Builds nginx configuration text for a published server folder from fixed blocks and two caller
 * values, the root and the platform. Both values are checked before anything is assembled, because
 * they are pasted into the text unescaped. The location blocks are then joined into one string,
 * which is either returned as it is or indented and wrapped in a server block.
 */
#include "serve_config.h"

#include <algorithm>
#include <string_view>

namespace ostmere {
namespace {

constexpr std::string_view immutable_locations = R"(
# Named by their content: a name never gets other bytes, so any cache may
# keep them for a year without asking again. Not sent with errors: a 404 is
# never kept that long.
location /objects/ {
    add_header Cache-Control "public, max-age=31536000, immutable";
}
location /chunks/ {
    add_header Cache-Control "public, max-age=31536000, immutable";
}
location /chunk-lists/ {
    add_header Cache-Control "public, max-age=31536000, immutable";
}
location /manifests/ {
    add_header Cache-Control "public, max-age=31536000, immutable";
}
location /packages/ {
    add_header Cache-Control "public, max-age=31536000, immutable";
}
)";

constexpr std::string_view manifest_comment = R"(
# The same name for every publish: a cache may store these but must ask here
# before each use; the ETag and Last-Modified make that a 304 while nothing
# changed.
)";

constexpr std::string_view common_lines = R"(# Byte ranges (on for static files) let a launcher resume a download; ETag
# and Last-Modified let a cache revalidate.
etag on;
if_modified_since exact;
)";

// A regex location, which nginx prefers over a plain prefix match: a dot name under /objects/ also
// gets the 404.
constexpr std::string_view hidden_files = R"(
# The publisher's lock file.
location ~ /\. {
    return 404;
}
)";

// The root ends up inside double quotes, where a quote would end the string and $ would start a
// variable. The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative and
// count as control characters.
bool nginx_safe(std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return c == '"' || c == '\\' || c == '$' || byte < 0x20 || byte == 0x7f;
    });
}

bool platform_name_safe(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '_' || c == '-';
    });
}

// Blank lines get no indent, and the last line gains a newline if it lacks one: "a\n\nb" with two
// spaces becomes "  a\n\n  b\n".
std::string indented(std::string_view text, std::string_view indent) {
    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        if (!line.empty()) out += std::string(indent) + std::string(line);
        out += '\n';
        start = end + 1;
    }
    return out;
}

}  // namespace

Result<std::string> nginx_server_block(const NginxConfigOptions& options) {
    const std::string root = options.root.string();
    // The root is checked even with `locations_only`, whose output leaves it out.
    if (!options.root.is_absolute()) return fail("the root must be an absolute path: " + root);
    if (!nginx_safe(root)) {
        return fail("the root cannot hold \", \\, $ or control characters in an nginx configuration: " + root);
    }
    if (options.platform && !platform_name_safe(*options.platform)) {
        return fail("a platform name is made of letters, digits, '.', '_' and '-': " + *options.platform);
    }

    std::string inside(common_lines);
    inside += immutable_locations;
    inside += manifest_comment;
    if (options.platform) {
        const std::string folder = "/v1/" + *options.platform + "/";
        // Exact matches ("=") end nginx's search at once, so no regex location can take these
        // three names.
        for (std::string_view name : {"release.json", "manifest.json", "manifest.json.minisig"}) {
            inside += "location = " + folder + std::string(name) + " {\n    add_header Cache-Control \"no-cache\";\n}\n";
        }
    } else {
        // [^/]+ matches exactly one path segment, so any platform folder fits but nothing deeper
        // does.
        inside +=
            "location ~ ^/v1/[^/]+/(release\\.json|manifest\\.json(\\.minisig)?)$ {\n"
            "    add_header Cache-Control \"no-cache\";\n}\n";
    }
    // nginx takes the first regex that matches, so this one stays after the manifests' regex.
    inside += hidden_files;
    if (options.locations_only) return inside;

    return "# The update server of ostmere-launcher: the layout that ostmere-publish writes.\n"
           "server {\n"
           "    listen 80;\n"
           "    root \"" + root + "\";\n"
           "    default_type application/octet-stream;\n\n" +
           indented(inside, "    ") + "}\n";
}

}  // namespace ostmere
