/*
 * Builds the GET for a download, asking for identity encoding so that offsets count the file's own
 * bytes, and streams the response to the receiver.
 */
#include "updater/transfer/download_request.h"

#include <string>

namespace ostmere {

Result<void> send_download_request(const HttpClient& client, const DownloadRequest& request,
                                   ResponseReceiver& receiver) {
    HttpRequest http;
    http.url = std::string(request.url);
    http.headers = {{"Accept-Encoding", "identity"}};
    if (request.end) {
        // A Range header's last byte is inclusive: offset 100 and end 200 give bytes=100-199.
        http.headers.emplace_back("Range", "bytes=" + std::to_string(request.offset) + "-" +
                                               std::to_string(*request.end - 1));
    } else if (request.offset > 0) {
        http.headers.emplace_back("Range", "bytes=" + std::to_string(request.offset) + "-");
    }
    http.stall_limit = request.stall_limit;
    return client.get(http, receiver);
}

}  // namespace ostmere
