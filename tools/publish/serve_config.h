#pragma once
// The web server configuration for a published layout, for the origin that a
// CDN (or any HTTP cache) sits in front of:
//
//   objects/, chunks/,             named by their content: a name never gets
//   chunk-lists/, manifests/,      other bytes, so every cache keeps them a
//   packages/                      year without asking again ("immutable")
//   v1/<platform>/release.json,    the same name for every publish: caches may
//   manifest.json and its .minisig store them but ask the origin before each
//                                  use ("no-cache"), with the ETag and
//                                  Last-Modified that the origin sends
//
// Byte ranges stay on (a launcher resumes downloads with them).

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"

namespace ostmere {

struct NginxConfigOptions {
    std::filesystem::path root = "/srv/ostmere";  // the SERVER_DIR that ostmere-publish writes
    std::optional<std::string> platform{};        // absent: the manifests of every platform
    bool locations_only = false;  // only what goes inside a server block of one's own (no listen, no root)
};

// An nginx server block (or, with `locations_only`, its inside). Fails when
// the root is not absolute or holds a character that nginx would read as
// syntax or a variable (", \, $, a control character), or when the platform
// is not made of letters, digits, ".", "_" and "-".
[[nodiscard]] Result<std::string> nginx_server_block(const NginxConfigOptions& options);

}  // namespace ostmere
