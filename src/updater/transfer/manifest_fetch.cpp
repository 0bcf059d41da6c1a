#include "updater/transfer/manifest_fetch.h"

#include <chrono>

#include "updater/transfer/http_status.h"

namespace ostmere {

namespace {

class ManifestReceiver final : public ResponseReceiver {
public:
    Result<void> on_head(const ResponseHead& head) override { return check_status(head.status, head.url); }

    Result<void> on_body(std::span<const std::byte> block) override {
        const std::size_t room = max_manifest_bytes + 1 - body_.size();
        const std::size_t taken = std::min(room, block.size());
        body_.append(reinterpret_cast<const char*>(block.data()), taken);
        if (body_.size() > max_manifest_bytes) return fail("Manifiesto demasiado grande");
        return {};
    }

    std::string take_body() { return std::move(body_); }

private:
    std::string body_;
};

}  // namespace

Result<std::string> fetch_manifest(const HttpClient& client, const UpdateBaseUrl& base, std::string_view platform) {
    auto url = base.resolve("v1/" + std::string(platform) + "/manifest.json");
    if (!url) return std::unexpected(std::move(url.error()));
    HttpRequest request;
    request.url = std::move(*url);
    request.headers = {{"Cache-Control", "no-cache"}};
    request.total_limit = std::chrono::seconds(30);
    ManifestReceiver receiver;
    if (auto done = client.get(request, receiver); !done) return std::unexpected(std::move(done.error()));
    return receiver.take_body();
}

}  // namespace ostmere
