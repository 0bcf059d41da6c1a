#include "updater/settings.h"

#include <curl/curl.h>

#include <memory>
#include <string>

#include "base/sha256.h"
#include "base/unicode.h"
#include "platform/environment.h"

namespace ostmere {

namespace {

constexpr std::string_view invalid_url_message = "URL de actualizaciones inválida";

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlText {
    char* text = nullptr;
    ~CurlText() { curl_free(text); }
};

// The parser's own account of a failure: its code and text.
std::string url_cause(CURLUcode code) {
    return "curl url " + std::to_string(static_cast<int>(code)) + ": " + curl_url_strerror(code);
}

// The URL parser's error: its text for the user, its code as the cause.
std::unexpected<Error> url_error(CURLUcode code) {
    return fail(Error::with_cause(curl_url_strerror(code), url_cause(code)));
}

// An update URL the launcher will not use. The player sees one sentence for
// every such text, whether the parser refused it or a rule below did; what
// was wrong is the cause.
std::unexpected<Error> invalid_url(std::string cause) {
    return fail(Error::with_cause(std::string(invalid_url_message), std::move(cause)));
}

// Parses an absolute URL of any scheme; the scheme test comes afterwards.
Result<UrlHandle> parse_url(const std::string& text) {
    UrlHandle url(curl_url());
    if (!url) return url_error(CURLUE_OUT_OF_MEMORY);
    const CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (code != CURLUE_OK) return url_error(code);
    return url;
}

// A part's text; absent when the URL has no such part.
Result<std::optional<std::string>> url_part(CURLU* url, CURLUPart part) {
    CurlText value;
    const CURLUcode code = curl_url_get(url, part, &value.text, 0);
    switch (code) {
        case CURLUE_OK: return std::optional<std::string>(value.text);
        case CURLUE_NO_SCHEME: case CURLUE_NO_USER: case CURLUE_NO_PASSWORD: case CURLUE_NO_HOST:
        case CURLUE_NO_QUERY: case CURLUE_NO_FRAGMENT:
            return std::optional<std::string>();
        default: return url_error(code);
    }
}

}  // namespace

std::optional<std::string> update_url_from(std::optional<std::string_view> variable) {
    if (!variable || !is_valid_utf8(*variable)) return std::string(default_update_url);
    if (!has_non_white_space(*variable)) return std::nullopt;
    return std::string(*variable);
}

std::optional<std::string> read_update_url() {
    const std::optional<std::string> variable = environment_variable("OSTMERE_UPDATE_URL");
    if (!variable) return update_url_from(std::nullopt);
    return update_url_from(std::string_view(*variable));
}

std::string read_trusted_keys_setting() {
    return environment_variable("OSTMERE_TRUSTED_KEYS").value_or(std::string());
}

namespace {

enum class Schemes { web, web_or_file };

// The text of a base URL, checked.
Result<std::string> base_url(std::string_view url, Schemes schemes);

}  // namespace

Result<UpdateBaseUrl> update_base_url(std::string_view url) {
    auto text = base_url(url, Schemes::web);
    if (!text) return std::unexpected(std::move(text.error()));
    return UpdateBaseUrl(std::move(*text));
}

Result<UpdateBaseUrl> mirror_base_url(std::string_view url) {
    auto text = base_url(url, Schemes::web_or_file);
    if (!text) return std::unexpected(std::move(text.error()));
    return UpdateBaseUrl(std::move(*text));
}

namespace {

Result<std::string> base_url(std::string_view url, Schemes schemes) {
    std::string text(url);
    while (!text.empty() && text.back() == '/') text.pop_back();
    text += '/';

    // A text without a scheme ("localhost:8080") or without a host
    // ("http://") does not parse at all; it is as invalid as an ftp URL.
    auto parsed = parse_url(text);
    if (!parsed) return invalid_url(std::move(parsed.error().cause));
    CURLU* handle = parsed->get();

    auto scheme = url_part(handle, CURLUPART_SCHEME);
    if (!scheme) return std::unexpected(std::move(scheme.error()));
    if (!*scheme) return invalid_url("no scheme");
    const bool file = schemes == Schemes::web_or_file && **scheme == "file";
    if (**scheme != "http" && **scheme != "https" && !file) {
        return invalid_url("the scheme " + **scheme + " is neither http nor https");
    }

    auto host = url_part(handle, CURLUPART_HOST);
    if (!host) return std::unexpected(std::move(host.error()));
    if (file) {
        // A folder of this machine: a host would name another one.
        if (*host && !(*host)->empty() && **host != "localhost") return invalid_url("a file URL with a host");
    } else if (!*host || (*host)->empty()) {
        return invalid_url("no host");
    }

    // An empty user name or password ("https://:@host/") is the same as none.
    for (const CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD}) {
        auto value = url_part(handle, part);
        if (!value) return std::unexpected(std::move(value.error()));
        if (*value && !(*value)->empty()) return invalid_url("a user name or password");
    }
    for (const CURLUPart part : {CURLUPART_QUERY, CURLUPART_FRAGMENT}) {
        auto value = url_part(handle, part);
        if (!value) return std::unexpected(std::move(value.error()));
        if (*value) return invalid_url(part == CURLUPART_QUERY ? "a query" : "a fragment");
    }

    // Empty credentials are dropped from the text, so no request ever carries them.
    curl_url_set(handle, CURLUPART_USER, nullptr, 0);
    curl_url_set(handle, CURLUPART_PASSWORD, nullptr, 0);

    auto full = url_part(handle, CURLUPART_URL);
    if (!full) return std::unexpected(std::move(full.error()));
    if (!*full || !(*full)->ends_with('/')) return invalid_url("the parser gave back no URL ending in /");
    return std::move(**full);
}

}  // namespace

Result<std::string> UpdateBaseUrl::resolve(std::string_view relative) const {
    auto parsed = parse_url(text_);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    // Setting a relative reference on a URL handle resolves it against the URL.
    const std::string reference(relative);
    const CURLUcode code = curl_url_set(parsed->get(), CURLUPART_URL, reference.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (code != CURLUE_OK) return url_error(code);
    auto full = url_part(parsed->get(), CURLUPART_URL);
    if (!full) return std::unexpected(std::move(full.error()));
    if (!*full) return url_error(CURLUE_MALFORMED_INPUT);
    return std::move(**full);
}

Result<std::string> UpdateBaseUrl::object_url(std::string_view sha256_hex) const {
    if (!is_sha256_hex(sha256_hex)) return resolve(object_relative_path(sha256_hex));
    std::string url;
    url.reserve(text_.size() + 8 + sha256_hex.size());
    url += text_;
    url += "objects/";
    url += sha256_hex;
    return url;
}

std::string manifest_relative_path() {
    std::string path = "v1/";
    path += platform_name;
    path += "/manifest.json";
    return path;
}

std::string object_relative_path(std::string_view sha256_hex) {
    std::string path = "objects/";
    path += sha256_hex;
    return path;
}

}  // namespace ostmere
