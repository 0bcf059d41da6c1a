#include "updater/transfer/resume_download.h"

#include <memory>
#include <optional>

#include "base/sha256.h"
#include "platform/file.h"
#include "platform/file_status.h"
#include "platform/folders.h"
#include "platform/writeback.h"
#include "updater/scan/hash_file.h"
#include "updater/transfer/download_request.h"
#include "updater/transfer/http_status.h"
#include "updater/cancellation.h"

namespace ostmere {

namespace {

constexpr std::size_t block_bytes = 128 * 1024;
// The body of a 416 answer is read and dropped up to this many bytes, so the
// retry can reuse the connection; a longer one ends the exchange instead.
constexpr std::uint64_t max_dropped_body_bytes = 64 * 1024;


// The local file's name below the held downloads folder.
std::filesystem::path name_below(const DownloadInputs& inputs) {
    return inputs.local_path.lexically_relative(inputs.local_folder->path());
}

Result<File> open_local(const DownloadInputs& inputs, const OpenOptions& options) {
    if (inputs.local_folder == nullptr) return File::open(inputs.local_path, options);
    return open_beneath(*inputs.local_folder, name_below(inputs), options);
}

Result<std::optional<FileStatus>> local_status(const DownloadInputs& inputs) {
    if (inputs.local_folder == nullptr) return status_no_follow(inputs.local_path);
    return inputs.local_folder->status_no_follow(name_below(inputs));
}

Result<void> remove_local(const DownloadInputs& inputs) {
    if (inputs.local_folder == nullptr) return remove_file(inputs.local_path);
    return remove_file_beneath(*inputs.local_folder, name_below(inputs));
}

// Deletes the local file; a missing file is fine.
Result<void> remove_if_present(const DownloadInputs& inputs) {
    auto status = local_status(inputs);
    if (!status) return std::unexpected(std::move(status.error()));
    if (!*status) return {};
    return remove_local(inputs);
}

// Header text as a string, or empty when it is missing or holds anything but
// visible ASCII, space and tab.
std::string_view visible_text(std::optional<std::string_view> value) {
    if (!value) return {};
    for (char c : *value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return {};
    }
    return *value;
}

class Sha256Check final : public BodyCheck {
public:
    explicit Sha256Check(std::string_view expected) : expected_(expected) {}
    void update(std::span<const std::byte> block) override { digest_.update(block); }
    bool matches() override { return digest_.finish_hex() == expected_; }

private:
    Sha256 digest_;
    std::string_view expected_;
};

void tell_file_length(const DownloadInputs& inputs, std::uint64_t length) {
    if (inputs.on_file_length) inputs.on_file_length(length);
}

std::unique_ptr<BodyCheck> make_body_check(const DownloadInputs& inputs) {
    if (inputs.make_check) return inputs.make_check();
    return std::make_unique<Sha256Check>(inputs.expected_sha256);
}

// Whether a local file of the declared size already holds the expected bytes.
Result<bool> local_file_matches(const DownloadInputs& inputs) {
    if (!inputs.make_check) {
        auto file = open_local(inputs, OpenOptions{});
        if (!file) return std::unexpected(std::move(file.error()));
        auto hash = hash_file(*file);
        if (!hash) return std::unexpected(std::move(hash.error()));
        return *hash == inputs.expected_sha256;
    }
    auto check = inputs.make_check();
    auto file = open_local(inputs, OpenOptions{});
    if (!file) return std::unexpected(std::move(file.error()));
    auto buffer = std::make_unique<std::byte[]>(block_bytes);
    for (;;) {
        auto read = file->read(std::span(buffer.get(), block_bytes));
        if (!read) return std::unexpected(std::move(read.error()));
        if (*read == 0) break;
        check->update(std::span<const std::byte>(buffer.get(), *read));
    }
    return check->matches();
}

// One response to one download request: checks its status, prepares the
// local file and writes the body into it while hashing. Every error it
// returns notes its fault first.
class DownloadWriter final : public ResponseReceiver {
public:
    // `head_end`: the request asks for the bytes before the held tail only.
    DownloadWriter(const DownloadInputs& inputs, std::uint64_t offset, std::optional<std::uint64_t> head_end)
        : inputs_(inputs), offset_(offset), head_end_(head_end), check_(make_body_check(inputs)) {}

    Result<void> on_head(const ResponseHead& head) override {
        const bool ranged = offset_ > 0 || head_end_;
        if (ranged && head.status == 416) {
            retry_without_range_ = true;  // a short body is read and dropped, keeping the connection
            return {};
        }
        if (auto status = check_status(head.status, head.url); !status) {
            const bool missing = head.status == 404 || head.status == 410;
            return refuse(missing ? DownloadFault::missing : DownloadFault::server, status);
        }
        if (head.status == 200) {
            // The whole file: the held tail is not needed.
            offset_ = 0;
            head_end_.reset();
        } else if (head.status == 206) {
            if (!ranged) {
                return refuse(DownloadFault::server, fail("El servidor devolvió un rango de descarga inválido"));
            }
            const std::string expected = "bytes " + std::to_string(offset_) + "-" +
                                         std::to_string(body_end() - 1) + "/" + std::to_string(inputs_.size);
            if (visible_text(head.header("Content-Range")) != expected)
                return refuse(DownloadFault::server, fail("El servidor devolvió un rango de descarga inválido"));
        } else {
            return refuse(DownloadFault::server, fail("Respuesta de descarga inesperada"));
        }
        if (offset_ > 0) {
            if (auto hashed = hash_prefix(); !hashed) return refuse(DownloadFault::local, hashed);
        }
        // Before the cut below: a reader following the file stops trusting
        // whatever lay beyond the kept prefix.
        tell_file_length(inputs_, offset_);
        auto file = open_local(inputs_, OpenOptions{.access = OpenOptions::Access::read_write, .create = true});
        if (!file) return refuse(DownloadFault::local, fail(std::move(file.error())));
        file_ = std::move(*file);
        auto opened = file_.status();
        if (!opened) return refuse(DownloadFault::local, fail(std::move(opened.error())));
        // Shared files were removed before the request; a name added since
        // is refused before anything is written.
        if (opened->links > 1) return refuse(DownloadFault::local, fail("Archivo de descarga inválido"));
        links_ = opened->links;
        mode_ = opened->mode;
        // Drops whatever lies beyond the hashed prefix (or everything, for a
        // restart). A file that already has that length is left alone: ext4
        // takes a cut to zero for a rewrite in place and forces the file's
        // data out when it is closed, one disk write per fresh object.
        if (opened->size != offset_) {
            if (auto cut = file_.set_length(offset_); !cut) return refuse(DownloadFault::local, cut);
        }
        length_ = offset_;
        // Written bytes go to early write-back in steps, so the final full
        // sync of a large object does not wait for all of it at once.
        writeback_ = WritebackSteps(offset_);
        return {};
    }

    Result<void> on_body(std::span<const std::byte> block) override {
        if (retry_without_range_) {
            dropped_ += block.size();
            // The error only ends this exchange: the plain retry follows anyway.
            if (dropped_ > max_dropped_body_bytes) return fail("Respuesta de descarga inesperada");
            return {};
        }
        if (inputs_.stop.any()) return refuse(DownloadFault::local, std::unexpected(cancelled_error()));
        std::uint64_t longer = 0;
        if (__builtin_add_overflow(length_, block.size(), &longer)) {
            return refuse(DownloadFault::server, fail("Tamaño inválido"));
        }
        if (longer > body_end()) {
            tell_file_length(inputs_, 0);
            if (auto closed = file_.close(); !closed) return refuse(DownloadFault::local, closed);
            if (auto removed = remove_local(inputs_); !removed) return refuse(DownloadFault::local, removed);
            return refuse(DownloadFault::server_bytes, fail("La descarga excede el tamaño declarado"));
        }
        if (inputs_.rate_limit != nullptr &&
            !inputs_.rate_limit->take(block.size(), [this] { return inputs_.stop.any(); })) {
            return refuse(DownloadFault::local, std::unexpected(cancelled_error()));
        }
        if (auto written = file_.write_at(length_, block); !written) return refuse(DownloadFault::local, written);
        check_->update(block);
        length_ = longer;
        tell_file_length(inputs_, length_);
        writeback_.wrote(file_, length_);
        inputs_.reporter.bytes_done(block.size());
        return {};
    }

    bool stop_requested() const override { return inputs_.stop.any(); }

    bool retry_without_range() const { return retry_without_range_; }

    // The fault of the error this writer returned last, if it returned one.
    std::optional<DownloadFault> refused() const { return refused_; }
    // Where the body goes on in the local file: the resume offset, or 0 once
    // the server sent the whole file.
    std::uint64_t resumed_from() const { return offset_; }

    // Steps after a cleanly ended body: length, hash, stable storage.
    std::expected<DownloadedFile, DownloadFailure> finish() {
        const auto failed = [&](DownloadFault fault, Error error) {
            return std::unexpected(DownloadFailure{.error = std::move(error), .fault = fault, .resumed_from = offset_});
        };
        if (length_ != body_end()) {
            return failed(DownloadFault::server, Error("Descarga interrumpida; se reanudará al reintentar"));
        }
        if (head_end_) {
            // The bytes before the tail are all there: the tail completes the file.
            if (auto written = file_.write_at(length_, inputs_.held_tail); !written) {
                return failed(DownloadFault::local, std::move(written.error()));
            }
            check_->update(inputs_.held_tail);
            length_ = inputs_.size;
            tell_file_length(inputs_, length_);
            writeback_.wrote(file_, length_);
            inputs_.reporter.bytes_done(inputs_.held_tail.size());
        }
        if (!check_->matches()) {
            tell_file_length(inputs_, 0);
            if (auto closed = file_.close(); !closed) return failed(DownloadFault::local, std::move(closed.error()));
            if (auto removed = remove_local(inputs_); !removed)
                return failed(DownloadFault::local, std::move(removed.error()));
            return failed(DownloadFault::server_bytes, Error("Falló la verificación SHA-256: " + inputs_.label));
        }
        if (inputs_.durability == Durability::synced) {
            if (auto synced = file_.sync(); !synced) return failed(DownloadFault::local, std::move(synced.error()));
        } else if (length_ >= WritebackSteps::step) {
            // Small files are left to the caller's one sync, which writes them together.
            writeback_.finish(file_, length_);
        }
        if (auto closed = file_.close(); !closed) return failed(DownloadFault::local, std::move(closed.error()));
        return DownloadedFile{.links = links_, .mode = mode_};
    }

private:
    // Feeds the kept prefix to the digest and reports it; only the local
    // file is read, never the network.
    Result<void> hash_prefix() {
        auto file = open_local(inputs_, OpenOptions{});
        if (!file) return std::unexpected(std::move(file.error()));
        auto buffer = std::make_unique<std::byte[]>(block_bytes);
        for (;;) {
            if (inputs_.stop.any()) return std::unexpected(cancelled_error());
            auto read = file->read(std::span(buffer.get(), block_bytes));
            if (!read) return std::unexpected(std::move(read.error()));
            if (*read == 0) break;
            check_->update(std::span<const std::byte>(buffer.get(), *read));
        }
        inputs_.reporter.bytes_found(offset_);
        return file->close();
    }

    // Where this answer's body must end in the local file.
    std::uint64_t body_end() const { return head_end_.value_or(inputs_.size); }

    Result<void> refuse(DownloadFault fault, Result<void> error) {
        refused_ = fault;
        return error;
    }

    const DownloadInputs& inputs_;
    std::uint64_t offset_;
    std::optional<std::uint64_t> head_end_;  // the held tail's offset, while the answer leaves it to us
    std::optional<DownloadFault> refused_;
    bool retry_without_range_ = false;
    std::uint64_t dropped_ = 0;  // body bytes of a 416 answer
    File file_;
    std::uint64_t links_ = 1;
    std::uint32_t mode_ = 0;
    std::uint64_t length_ = 0;
    WritebackSteps writeback_;
    std::unique_ptr<BodyCheck> check_;
};

}  // namespace

std::expected<DownloadedFile, DownloadFailure> try_download(const HttpClient& client, const DownloadInputs& inputs) {
    const auto failed = [](Error error, DownloadFault fault, std::uint64_t resumed_from = 0) {
        return std::unexpected(
            DownloadFailure{.error = std::move(error), .fault = fault, .resumed_from = resumed_from});
    };
    auto status = local_status(inputs);
    if (!status) return failed(std::move(status.error()), DownloadFault::local);
    std::uint64_t offset = 0;
    if (*status) {
        if (!(*status)->is_regular()) return failed(Error("Archivo de descarga inválido"), DownloadFault::local);
        offset = (*status)->size;
        if (offset == inputs.size) {
            auto matches = local_file_matches(inputs);
            if (!matches) return failed(std::move(matches.error()), DownloadFault::local);
            if (*matches) {
                inputs.reporter.bytes_found(inputs.size);
                return DownloadedFile{.links = (*status)->links, .mode = (*status)->mode};
            }
        }
    }
    // A file with a second name is shared with something else: a client file
    // that a run killed after its apply, or a failed clean-up, left linked
    // here. Writing into it would change that file outside any journal; so
    // this name goes and the download starts afresh.
    if (*status && (*status)->links > 1) offset = inputs.size;
    if (offset >= inputs.size) {  // complete but wrong, too long, or shared
        tell_file_length(inputs, 0);
        if (auto removed = remove_if_present(inputs); !removed)
            return failed(std::move(removed.error()), DownloadFault::local);
        offset = 0;
    }
    if (inputs.stop.any()) return failed(cancelled_error(), DownloadFault::local);

    // With the file's end at hand, only the bytes before it travel.
    std::optional<std::uint64_t> head_end;
    if (!inputs.held_tail.empty() && inputs.held_tail.size() < inputs.size &&
        offset < inputs.size - inputs.held_tail.size()) {
        head_end = inputs.size - inputs.held_tail.size();
    }
    std::optional<StallLimit> stall_limit;
    if (inputs.fail_on_stall) stall_limit = inputs.stall_limit;
    auto writer = std::make_unique<DownloadWriter>(inputs, offset, head_end);
    auto sent = send_download_request(
        client, DownloadRequest{.url = inputs.url, .offset = offset, .end = head_end, .stall_limit = stall_limit},
        *writer);
    if (writer->retry_without_range()) {
        // The server cannot serve the range: ask for the whole file.
        if (inputs.stop.any()) return failed(cancelled_error(), DownloadFault::local);
        writer = std::make_unique<DownloadWriter>(inputs, 0, std::nullopt);
        sent = send_download_request(client, DownloadRequest{.url = inputs.url, .stall_limit = stall_limit}, *writer);
    }
    if (!sent) {
        // An error the writer did not return is the client's: the server's
        // or the connection's, unless a stop flag ended the exchange.
        const DownloadFault fault =
            writer->refused().value_or(inputs.stop.any() ? DownloadFault::local : DownloadFault::server);
        return failed(std::move(sent.error()), fault, writer->resumed_from());
    }
    return writer->finish();
}

Result<DownloadedFile> resume_download(const HttpClient& client, const DownloadInputs& inputs) {
    auto downloaded = try_download(client, inputs);
    if (!downloaded) return fail(std::move(downloaded.error().error));
    return *downloaded;
}

}  // namespace ostmere
