#pragma once
// The one way download requests are built and sent (objects, chunks, the
// initial package and its tail).

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "updater/transfer/http_client.h"

namespace ostmere {

struct DownloadRequest {
    std::string_view url;
    std::uint64_t offset = 0;  // the first byte wanted
    // One past the last byte wanted; absent: up to the end of the file.
    std::optional<std::uint64_t> end{};
    // Absent: only the client's connect and idle limits apply.
    std::optional<StallLimit> stall_limit{};
};

// GETs the request's URL with "Accept-Encoding: identity" and, when it wants
// less than the whole file, "Range: bytes=<offset>-" or
// "Range: bytes=<offset>-<end - 1>", streaming the final response to
// `receiver`. `end`, when present, lies above `offset`. Errors as
// `HttpClient::get`. Thread-safe.
[[nodiscard]] Result<void> send_download_request(const HttpClient& client, const DownloadRequest& request,
                                                 ResponseReceiver& receiver);

}  // namespace ostmere
