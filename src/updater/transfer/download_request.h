#pragma once
// The one way download requests are built and sent (objects and the initial
// package).

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "updater/transfer/http_client.h"

namespace ostmere {

// GETs `url` with "Accept-Encoding: identity" and, when `offset` is above 0,
// "Range: bytes=<offset>-", streaming the final response to `receiver`. Only
// the client's connect and idle limits apply. Errors as `HttpClient::get`.
// Thread-safe.
[[nodiscard]] Result<void> send_download_request(const HttpClient& client, std::string_view url,
                                                 std::uint64_t offset, ResponseReceiver& receiver);

}  // namespace ostmere
