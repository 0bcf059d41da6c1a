#include "updater/transfer/download_request.h"

#include <string>

namespace ostmere {

Result<void> send_download_request(const HttpClient& client, std::string_view url, std::uint64_t offset,
                                   ResponseReceiver& receiver) {
    HttpRequest request;
    request.url = std::string(url);
    request.headers = {{"Accept-Encoding", "identity"}};
    if (offset > 0) request.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");
    return client.get(request, receiver);
}

}  // namespace ostmere
