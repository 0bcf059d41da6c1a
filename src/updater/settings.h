#pragma once
// Where updates come from: the update URL setting, the update base URL every
// server path is resolved against, the platform name, and the server paths.
// All functions are thread-safe; the URL functions use libcurl's URL API.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostmere {

// Names the manifest folder on the server; a manifest's `platform` must equal it.
inline constexpr std::string_view platform_name = "macos-x86_64";

// The maker's update server, used when OSTMERE_UPDATE_URL is unset.
inline constexpr std::string_view default_update_url = "https://updates.ostmere.com";

// The update URL setting from OSTMERE_UPDATE_URL: absent (local mode, no
// server) when the text is blank; the built-in default when the variable is
// unset or not valid UTF-8; otherwise the text exactly as read, untrimmed.
// Reads the environment: call it on the main thread before workers start.
[[nodiscard]] std::optional<std::string> read_update_url();
// The same rule on a given variable value (absent: unset). Reads nothing.
[[nodiscard]] std::optional<std::string> update_url_from(std::optional<std::string_view> variable);

// A parsed absolute http(s) URL with a host, no user name, password, query or
// fragment, whose text ends in exactly one "/". Immutable; safe to share
// between threads.
class UpdateBaseUrl {
public:
    const std::string& text() const { return text_; }

    // Resolves a relative reference (e.g. "objects/<sha256>") against the base
    // as the URL parser does; a base with a path prefix keeps it. Fails with
    // the parser's error text.
    [[nodiscard]] Result<std::string> resolve(std::string_view relative) const;

    // The URL of an object: what `resolve(object_relative_path(sha256_hex))`
    // gives. For 64 lower-case hex digits that is the base text + "objects/"
    // + the digits (the base has no query or fragment and ends in "/", and
    // such a reference has nothing to normalise), built without a parser
    // round per object; any other text goes through `resolve`.
    [[nodiscard]] Result<std::string> object_url(std::string_view sha256_hex) const;

    friend bool operator==(const UpdateBaseUrl&, const UpdateBaseUrl&) = default;

private:
    friend Result<UpdateBaseUrl> update_base_url(std::string_view url);
    friend Result<UpdateBaseUrl> mirror_base_url(std::string_view url);
    explicit UpdateBaseUrl(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

// The trusted-key setting OSTMERE_TRUSTED_KEYS: minisign public key texts
// separated by white space (trusted_keys.h reads them), added to the keys
// built into the launcher. Empty when unset. Reads the environment: call it
// on the main thread before workers start.
[[nodiscard]] std::string read_trusted_keys_setting();

// Removes every trailing "/", appends one and parses. Fails with "URL de
// actualizaciones inválida" when the text does not parse as an absolute URL
// (no scheme, no host: the parser's code and text are the cause), and for
// another scheme than http/https, no host, a user name, a password, a query
// or a fragment (the rule broken is the cause).
[[nodiscard]] Result<UpdateBaseUrl> update_base_url(std::string_view url);

// A mirror's base URL: as `update_base_url`, and also a `file` URL of a local
// folder (a copy of the server folder on a USB disk or a shared folder):
// "file:///path" or "file://localhost/path", no other host, no user name,
// password, query or fragment.
[[nodiscard]] Result<UpdateBaseUrl> mirror_base_url(std::string_view url);

// Server paths relative to the update base URL.
// "v1/" + platform name + "/manifest.json"
[[nodiscard]] std::string manifest_relative_path();
// "objects/" + the 64-character SHA-256 hex of the content.
[[nodiscard]] std::string object_relative_path(std::string_view sha256_hex);

}  // namespace ostmere
