#pragma once
// The manifest request, the first network step of an update run, and the
// request for its signature file.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "updater/settings.h"
#include "updater/transfer/http_client.h"

namespace ostmere {

// The largest manifest body accepted (32 MiB); one byte more fails.
inline constexpr std::size_t max_manifest_bytes = 32u * 1024 * 1024;

// GETs "v1/" + platform + "/manifest.json" below `base` with
// "Cache-Control: no-cache" and 30 seconds for the whole exchange, and returns
// the body's bytes (any final status below 400 is accepted). Errors: the URL
// parser's text, the client's texts, the status error of a 400 to 599 answer,
// "Manifiesto demasiado grande" once more than `max_manifest_bytes` arrive
// (reading stops there). Thread-safe; holds at most 32 MiB + 1 byte.
[[nodiscard]] Result<std::string> fetch_manifest(const HttpClient& client, const UpdateBaseUrl& base,
                                                 std::string_view platform);

// GETs the manifest's signature file, "v1/" + platform +
// "/manifest.json.minisig", exactly as `fetch_manifest` asks for the
// manifest, and returns its bytes. Errors as `fetch_manifest`'s, except: a
// 404 answer gives "Firma del manifiesto ausente", and more than
// `max_signature_file_bytes` bytes (reading stops there) "Firma del
// manifiesto inválida". Thread-safe.
[[nodiscard]] Result<std::string> fetch_manifest_signature(const HttpClient& client, const UpdateBaseUrl& base,
                                                           std::string_view platform);

// GETs the release, "v1/" + platform + "/release.json", exactly as
// `fetch_manifest` asks for the manifest, and returns its bytes; absent when
// the server answers 404 (it has no releases). Errors as `fetch_manifest`'s,
// except that more than `max_release_bytes` (reading stops there) is
// "Publicación inválida". Thread-safe.
[[nodiscard]] Result<std::optional<std::string>> fetch_release(const HttpClient& client, const UpdateBaseUrl& base,
                                                               std::string_view platform);

// GETs a content-addressed file ("manifests/<sha256>", "chunk-lists/<sha256>")
// below `base`: immutable, so any cache may answer, within 30 seconds plus
// one for every 64 KiB of `limit` for the whole exchange. Returns at most `limit`
// bytes; one more ends the exchange with `too_large`. Errors as
// `fetch_manifest`'s otherwise. Thread-safe.
[[nodiscard]] Result<std::string> fetch_content_file(const HttpClient& client, const UpdateBaseUrl& base,
                                                     const std::string& relative, std::size_t limit,
                                                     Error too_large);

}  // namespace ostmere
