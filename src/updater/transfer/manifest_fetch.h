#pragma once
// The manifest request, the first network step of an update run, and the
// request for its signature file.

#include <cstddef>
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

}  // namespace ostmere
