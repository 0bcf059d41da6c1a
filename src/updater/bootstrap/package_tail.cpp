#include "updater/bootstrap/package_tail.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "updater/bootstrap/package_archive.h"
#include "updater/cancellation.h"
#include "updater/transfer/download_request.h"

namespace ostmere {

namespace {

constexpr int partial_content = 206;
// libzip needs bytes further back at most this often: the end records, then
// the central directory.
constexpr int most_requests = 3;

// Takes the body of one answer to a tail request into memory.
class TailReceiver final : public ResponseReceiver {
public:
    TailReceiver(const PackageTailInputs& inputs, std::uint64_t offset) : inputs_(inputs), offset_(offset) {}

    Result<void> on_head(const ResponseHead& head) override {
        // A 200 would send the whole package: the exchange ends here instead.
        if (head.status != partial_content) return refuse("the server did not answer the tail as a range");
        const std::string expected = "bytes " + std::to_string(offset_) + "-" + std::to_string(inputs_.size - 1) +
                                     "/" + std::to_string(inputs_.size);
        if (head.header("Content-Range") != expected) return refuse("the server answered another range");
        bytes_.reserve(static_cast<std::size_t>(inputs_.size - offset_));
        return {};
    }

    Result<void> on_body(std::span<const std::byte> block) override {
        if (inputs_.stop.any()) return refuse(cancelled_error());
        if (block.size() > inputs_.size - offset_ - bytes_.size()) return refuse("the tail is longer than its range");
        if (inputs_.rate_limit != nullptr &&
            !inputs_.rate_limit->take(block.size(), [this] { return inputs_.stop.any(); })) {
            return refuse(cancelled_error());
        }
        bytes_.insert(bytes_.end(), block.begin(), block.end());
        return {};
    }

    bool stop_requested() const override { return inputs_.stop.any(); }

    std::vector<std::byte> take_bytes() { return std::move(bytes_); }
    // Whether an error the exchange ended with was this receiver's.
    bool refused() const { return refused_; }

private:
    std::unexpected<Error> refuse(Error error) {
        refused_ = true;
        return fail(std::move(error));
    }
    std::unexpected<Error> refuse(const char* text) { return refuse(Error(text)); }

    const PackageTailInputs& inputs_;
    std::uint64_t offset_;
    std::vector<std::byte> bytes_;
    bool refused_ = false;
};

std::unexpected<TailFailure> no_tail(Error error, bool source_failed = false) {
    return std::unexpected(TailFailure{.error = std::move(error), .source_failed = source_failed});
}

std::expected<PackageTail, TailFailure> fetch_tail_from(const PackageTailInputs& inputs, std::uint64_t offset) {
    if (inputs.stop.any()) return no_tail(cancelled_error());
    TailReceiver receiver(inputs, offset);
    const DownloadRequest request{.url = inputs.url, .offset = offset, .stall_limit = inputs.stall_limit};
    if (auto sent = send_download_request(inputs.client, request, receiver); !sent) {
        // An error the receiver did not return is the client's: the connection's or a limit's.
        return no_tail(std::move(sent.error()), !receiver.refused() && !inputs.stop.any());
    }
    PackageTail tail{.offset = offset, .bytes = receiver.take_bytes()};
    if (tail.bytes.size() != inputs.size - offset) return no_tail(Error("the tail ended early"));
    return tail;
}

// The package as far as the tail knows it: reads below the tail fail, and
// the lowest offset asked for is kept, so the caller knows how far back
// libzip wanted to read.
class TailProbe final : public PackageBytes {
public:
    TailProbe(const PackageTail& tail, std::optional<std::uint64_t>& lowest_miss)
        : tail_(tail), lowest_miss_(lowest_miss) {}

    Result<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buffer) override {
        if (offset >= tail_.offset) return tail_.copy(offset, buffer);
        lowest_miss_ = std::min(lowest_miss_.value_or(offset), offset);
        return fail("the bytes lie before the tail");
    }

private:
    const PackageTail& tail_;
    std::optional<std::uint64_t>& lowest_miss_;
};

}  // namespace

std::size_t PackageTail::copy(std::uint64_t at, std::span<std::byte> buffer) const {
    const std::uint64_t end = offset + bytes.size();
    if (at >= end) return 0;
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), end - at));
    std::memcpy(buffer.data(), bytes.data() + (at - offset), count);
    return count;
}

TailReading read_package_tail(const PackageTail& tail, std::uint64_t size) {
    std::optional<std::uint64_t> lowest_miss;
    Result<void> opened;
    {
        // Closed before `lowest_miss` is read: the probe writes into it.
        auto archive = PackageArchive::open(std::make_unique<TailProbe>(tail, lowest_miss), size);
        if (!archive) opened = fail(std::move(archive.error()));
    }
    return TailReading{.opened = std::move(opened), .lowest_miss = lowest_miss};
}

std::expected<PackageTail, TailFailure> fetch_package_tail(const PackageTailInputs& inputs) {
    // A range request cannot ask for the whole file: the first byte is never part of the tail.
    if (inputs.size <= inputs.limits.first) return no_tail(Error("the package is no longer than its tail"));
    std::uint64_t offset = inputs.size - inputs.limits.first;
    for (int request = 0; request < most_requests; ++request) {
        auto tail = fetch_tail_from(inputs, offset);
        if (!tail) return std::unexpected(std::move(tail.error()));
        const TailReading reading = read_package_tail(*tail, inputs.size);
        if (reading.opened) return std::move(*tail);
        const auto lowest_miss = reading.lowest_miss;
        if (!lowest_miss || *lowest_miss == 0 || inputs.size - *lowest_miss > inputs.limits.most) {
            return no_tail(reading.opened.error());
        }
        offset = *lowest_miss;
    }
    return no_tail(Error("libzip kept asking for bytes further back"));
}

}  // namespace ostmere
