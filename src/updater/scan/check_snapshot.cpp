/*
 * Records a finished check of the client folder and replays it later, so that an unchanged folder
 * can be settled by file status and link texts instead of by reading and hashing its files. Saving
 * keeps a snapshot when the verification cache proves the manifest's regular files; replaying
 * tests the checksum, then the header, then the entries in the order written, and returns nothing
 * at the first difference. The format has no field tags, so what Writer puts out and what Reader
 * takes in must match in order and width.
 */
#include "updater/scan/check_snapshot.h"

#include <bit>
#include <cstring>

#include "base/sha256.h"
#include "platform/atomic_file.h"
#include "platform/file.h"
#include "platform/file_status.h"
#include "platform/folders.h"
#include "updater/install/client_folder.h"
#include "updater/scan/parent_folder.h"

namespace ostmere {

namespace {

namespace fs = std::filesystem;

// The file is this machine's own bookkeeping, never exchanged: numbers are
// stored as the machine holds them, and every machine the launcher runs on
// is little-endian.
static_assert(std::endian::native == std::endian::little);

// Tested before the other header fields. A change of layout needs a new value here, or files in
// the old layout would be read with the wrong fields.
constexpr std::string_view kMagic = "OSTMSNP1";
constexpr std::size_t kChecksumLength = 64;  // the SHA-256 of every byte before it, as hex text

// One byte per entry in the file, so renumbering these changes the format.
enum class Kind : std::uint8_t { file = 0, executable_file = 1, link = 2 };

class Writer {
public:
    // The argument's type fixes the field's width in the file, which is why sizes are cast to a
    // fixed type before they come here.
    template <class Number>
    void number(Number value) {
        out_.append(reinterpret_cast<const char*>(&value), sizeof value);
    }
    // A four-byte length, then the bytes: "abc" takes 7 bytes.
    void text(std::string_view value) {
        number(static_cast<std::uint32_t>(value.size()));
        out_.append(value);
    }
    void bytes(std::string_view value) { out_.append(value); }
    void stamp(const Stamp& stamp) {
        number(stamp.size);
        number(stamp.modified);
        number(stamp.created);
        number(stamp.changed[0]);
        number(stamp.changed[1]);
    }
    // Must be the last call: the checksum covers what was written so far, and the buffer is moved
    // out.
    std::string take() {
        out_.append(sha256_hex(out_));
        return std::move(out_);
    }

private:
    std::string out_;
};

// Reads what Writer wrote; every read past the end fails the whole reader.
class Reader {
public:
    // Texts are handed out as views into `bytes`, which must outlive this reader and what was read
    // with it.
    explicit Reader(std::string_view bytes) : rest_(bytes) {}

    template <class Number>
    bool number(Number& value) {
        if (rest_.size() < sizeof value) return false;
        // Fields follow texts of arbitrary length and so may be unaligned; copying avoids reading
        // through a misaligned pointer.
        std::memcpy(&value, rest_.data(), sizeof value);
        rest_.remove_prefix(sizeof value);
        return true;
    }
    bool bytes(std::size_t count, std::string_view& value) {
        if (rest_.size() < count) return false;
        value = rest_.substr(0, count);
        rest_.remove_prefix(count);
        return true;
    }
    bool text(std::string_view& value) {
        std::uint32_t length = 0;
        return number(length) && bytes(length, value);
    }
    bool stamp(Stamp& stamp) {
        return number(stamp.size) && number(stamp.modified) && number(stamp.created) && number(stamp.changed[0]) &&
               number(stamp.changed[1]);
    }
    [[nodiscard]] bool at_end() const { return rest_.empty(); }

private:
    std::string_view rest_;
};

// Counts bytes, so it may cut a UTF-8 character in two; the reader joins the halves again.
// "data/maps/a.bin" and "data/maps/b.bin" share 10 bytes, which leaves "b.bin" to store.
std::size_t shared_prefix(std::string_view left, std::string_view right) {
    const std::size_t most = std::min(left.size(), right.size());
    std::size_t length = 0;
    while (length < most && left[length] == right[length]) ++length;
    return length;
}

struct Header {
    std::string_view manifest_sha256;
    std::uint64_t audited = 0;
    Stamp record_stamp;
    std::string_view version;
    std::uint64_t entries = 0;
};

// `&&` runs left to right and stops at the first failure, so the order of the terms is the order
// of the fields.
bool read_header(Reader& in, Header& header) {
    std::string_view magic;
    return in.bytes(kMagic.size(), magic) && magic == kMagic && in.bytes(sha256_hex_length, header.manifest_sha256) &&
           in.number(header.audited) && in.stamp(header.record_stamp) && in.text(header.version) &&
           in.number(header.entries);
}

// Absent both when the record is missing and when its status cannot be read. An absent stamp
// equals no stored one, so either case leaves the snapshot unused.
std::optional<Stamp> record_stamp(const fs::path& client_folder) {
    auto status = status_no_follow(client_folder / installed_record_name);
    if (!status || !*status) return std::nullopt;
    return stamp_of(**status);
}

// The scan's progress messages, so that a check settled here reads as one
// settled by the scan.
class CheckingProgress {
public:
    CheckingProgress(ProgressSink* sink, std::uint64_t total)
        : sink_(sink), total_(total), of_count_(" / " + std::to_string(total)) {}

    void entry_done(std::uint64_t done) {
        if (done == total_ || done % 100 == 0) send(done);
    }
    void start() { send(0); }

private:
    void send(std::uint64_t done) {
        if (sink_ == nullptr || total_ == 0) return;
        // The text names the entry being worked on: of 250 entries, 0 done shows "1 / 250", 100
        // done shows "101 / 250", and the end shows "250 / 250".
        const std::uint64_t shown = done == total_ ? done : done + 1;
        sink_->send(Progress{Phase::checking, "Verificando archivos · " + std::to_string(shown) + of_count_, done,
                             total_});
    }

    ProgressSink* sink_;
    std::uint64_t total_;
    std::string of_count_;
};

}  // namespace

std::optional<std::string> write_check_snapshot(const SnapshotSource& source) {
    // The hash is stored without a length, and read_header takes a fixed count of bytes; another
    // length would shift the fields after it.
    if (source.manifest_sha256.size() != sha256_hex_length) return std::nullopt;
    Writer out;
    out.bytes(kMagic);
    out.bytes(source.manifest_sha256);
    out.number(source.cache.audited);
    out.stamp(source.record_stamp);
    out.text(source.manifest.version);
    out.number(static_cast<std::uint64_t>(source.manifest.files.size()));
    std::string_view previous;
    for (const FileEntry& entry : source.manifest.files) {
        const std::size_t shared = shared_prefix(previous, entry.path);
        if (entry.is_link()) {
            out.number(Kind::link);
        } else {
            out.number(entry.executable ? Kind::executable_file : Kind::file);
        }
        out.number(static_cast<std::uint32_t>(shared));
        out.text(std::string_view(entry.path).substr(shared));
        if (entry.is_link()) {
            out.text(*entry.link);
        } else {
            const Verified* proved = source.cache.files.find(entry.path);
            // One file the cache does not prove with the manifest's hash gives up the whole
            // snapshot, since a snapshot settles the version for all entries together.
            if (proved == nullptr || proved->sha256_text() != entry.sha256) return std::nullopt;
            out.stamp(proved->stamp);
        }
        previous = entry.path;
    }
    return out.take();
}

Result<void> save_check_snapshot(const fs::path& client_folder, std::string_view manifest_sha256,
                                 const Manifest& manifest, const VerificationCache& cache) {
    const fs::path final_path = client_folder / check_snapshot_name;
    // Taken from the installed record as it stands now, so the record must be in its final state
    // before this call; a later change to its stamp makes the snapshot unusable.
    auto stamp = record_stamp(client_folder);
    std::optional<std::string> bytes;
    if (stamp) {
        bytes = write_check_snapshot(SnapshotSource{
            .manifest_sha256 = manifest_sha256, .manifest = manifest, .cache = cache, .record_stamp = *stamp});
    }
    if (!bytes) {
        // An older snapshot would only cost a scan; it goes so as not to.
        auto status = status_no_follow(final_path);
        if (!status) return fail(status.error());
        if (!*status) return {};
        return remove_file(final_path);
    }
    return replace_file_atomically(final_path, client_folder / check_snapshot_temporary_name,
                                   [&](File& file) { return file.write_all(*bytes); });
}

// No value means "not settled", whatever the reason, cancellation included; a caller that must
// tell a stop apart has to look at its own flag.
std::optional<std::string> version_settled_by_snapshot(const fs::path& client_folder, std::string_view manifest_sha256,
                                                       const SnapshotCheck& check) {
    auto content = read_large_file(client_folder / check_snapshot_name,
                                   ReadFileOptions{.max_bytes = check_snapshot_max_bytes, .follow_links = false});
    if (!content || !*content) return std::nullopt;
    std::string_view bytes = (*content)->text();
    // Keeps the subtraction below from wrapping on a file shorter than its checksum.
    if (bytes.size() < kChecksumLength) return std::nullopt;
    const std::string_view body = bytes.substr(0, bytes.size() - kChecksumLength);
    if (sha256_hex(body) != bytes.substr(body.size())) return std::nullopt;

    Reader in(body);
    Header header;
    if (!read_header(in, header) || header.manifest_sha256 != manifest_sha256) return std::nullopt;
    // The first test also guards the unsigned subtraction: with an audit at 100 and a clock set
    // back to 90, the difference would wrap to a huge age. An age equal to the lifetime is already
    // too old.
    if (header.audited > check.now || check.now - header.audited >= verification_cache_lifetime_seconds) {
        return std::nullopt;
    }
    if (record_stamp(client_folder) != header.record_stamp) return std::nullopt;

    CheckingProgress progress(check.progress, header.entries);
    progress.start();
    VisitedFolders visited;
    ParentFolder parent;
    std::string path;
    for (std::uint64_t index = 0; index < header.entries; ++index) {
        if (check.cancel_requested != nullptr && check.cancel_requested->load(std::memory_order_relaxed)) {
            return std::nullopt;
        }
        Kind kind{};
        std::uint32_t shared = 0;
        std::string_view suffix;
        // `path` still holds the previous entry's path here. A shared length beyond it would make
        // resize pad the path with zero bytes.
        if (!in.number(kind) || !in.number(shared) || !in.text(suffix) || shared > path.size()) return std::nullopt;
        path.resize(shared);
        path.append(suffix);

        auto local = resolve_client_path(client_folder, path, visited);
        if (!local) return std::nullopt;
        auto status = parent.status(*local);
        if (!status || !*status) return std::nullopt;
        const FileStatus& found = **status;
        if (kind == Kind::link) {
            std::string_view text;
            if (!in.text(text) || !found.is_symlink()) return std::nullopt;
            auto target = read_link_text(*local);
            if (!target || *target != text) return std::nullopt;
        } else if (kind == Kind::file || kind == Kind::executable_file) {
            Stamp stamp;
            // The file's content is not read: an equal stamp stands for the hash proved when the
            // snapshot was written. The executable bit is compared separately, through the kind.
            if (!in.stamp(stamp) || !found.is_regular() || found.is_executable() != (kind == Kind::executable_file) ||
                stamp_of(found) != stamp) {
                return std::nullopt;
            }
        } else {
            return std::nullopt;
        }
        progress.entry_done(index + 1);
    }
    // Bytes left over mean that the entry count and the body disagree.
    if (!in.at_end()) return std::nullopt;
    // Copied, because the view points into `content`, which ends with this function.
    return std::string(header.version);
}

}  // namespace ostmere
