#include "updater/transfer/failover_download.h"

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace ostmere {

namespace {

// Passes on only the bytes beyond the most that any attempt has reported.
class HighWaterReporter final : public DownloadReporter {
public:
    explicit HighWaterReporter(DownloadReporter& target) : target_(target) {}

    void begin_attempt() { attempt_ = 0; }

    void bytes_done(std::uint64_t count) override {
        attempt_ += count;
        if (attempt_ <= reported_) return;
        target_.bytes_done(attempt_ - reported_);
        reported_ = attempt_;
    }
    // The same high water, told as found: a resumed prefix is no speed.
    void bytes_found(std::uint64_t count) override {
        attempt_ += count;
        if (attempt_ <= reported_) return;
        target_.bytes_found(attempt_ - reported_);
        reported_ = attempt_;
    }

private:
    DownloadReporter& target_;
    std::uint64_t reported_ = 0;
    std::uint64_t attempt_ = 0;
};

}  // namespace

std::expected<DownloadedFile, DownloadFailure> try_download_from_sources(const HttpClient& client,
                                                                         SourceList& sources, SourceUrl url_at,
                                                                         const DownloadInputs& inputs) {
    HighWaterReporter reporter(inputs.reporter);
    std::vector<bool> tried(sources.size(), false);
    std::optional<DownloadFailure> last_failure;
    std::span<const std::byte> held_tail = inputs.held_tail;
    while (const std::optional<std::size_t> index = sources.next_untried(tried)) {
        tried[*index] = true;
        // A source that stalls costs the download little while another may
        // serve it; the last one may take as long as the connection lives.
        const bool another_source = sources.next_untried(tried).has_value();
        auto url = url_at(sources.source(*index));
        if (!url) return std::unexpected(DownloadFailure{.error = std::move(url.error())});
        DownloadInputs attempt{
            .url = std::move(*url),
            .local_path = inputs.local_path,
            .local_folder = inputs.local_folder,
            .size = inputs.size,
            .expected_sha256 = inputs.expected_sha256,
            .make_check = inputs.make_check,
            .label = inputs.label,
            .stop = inputs.stop,
            .reporter = reporter,
            .durability = inputs.durability,
            .rate_limit = inputs.rate_limit,
            .on_file_length = inputs.on_file_length,
            .stall_limit = inputs.stall_limit,
            .fail_on_stall = another_source,
            .held_tail = held_tail,
        };
        reporter.begin_attempt();
        auto downloaded = try_download(client, attempt);
        if (downloaded) return *downloaded;
        if (downloaded.error().fault == DownloadFault::server_bytes) {
            // The held tail came from some source, maybe this one: it may be
            // what was wrong, and every later attempt fetches the whole file.
            held_tail = {};
            attempt.held_tail = {};
        }
        if (downloaded.error().fault == DownloadFault::server_bytes && downloaded.error().resumed_from > 0 &&
            last_failure) {
            // The prefix came from a source that has failed already; this
            // one may be right on its own. Its file is gone: from byte 0.
            reporter.begin_attempt();
            downloaded = try_download(client, attempt);
            if (downloaded) return *downloaded;
        }
        if (downloaded.error().fault == DownloadFault::local) return std::unexpected(std::move(downloaded.error()));
        sources.move_last(*index);
        last_failure = std::move(downloaded.error());
    }
    return std::unexpected(std::move(*last_failure));
}

Result<DownloadedFile> download_from_sources(const HttpClient& client, SourceList& sources, SourceUrl url_at,
                                             const DownloadInputs& inputs) {
    auto downloaded = try_download_from_sources(client, sources, url_at, inputs);
    if (!downloaded) return fail(std::move(downloaded.error().error));
    return *downloaded;
}

}  // namespace ostmere
