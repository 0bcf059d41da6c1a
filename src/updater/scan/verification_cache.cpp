#include "updater/scan/verification_cache.h"

#include <algorithm>
#include <chrono>
#include <vector>
#include <unordered_set>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "platform/atomic_file.h"
#include "platform/file.h"
#include "updater/install/client_folder.h"

namespace ostmere {

std::uint64_t unix_seconds_now() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

Verified::Verified(std::string_view sha256_hex, const Stamp& stamp) : stamp(stamp) {
    std::copy_n(sha256_hex.begin(), std::min(sha256_hex.size(), sha256.size()), sha256.begin());
}

VerifiedFiles::VerifiedFiles(const VerifiedFiles& other) {
    reserve(other.size());
    for (const auto& [path, verified] : other) insert_or_assign(path, verified);
}

VerifiedFiles& VerifiedFiles::operator=(const VerifiedFiles& other) {
    if (this != &other) *this = VerifiedFiles(other);
    return *this;
}

VerifiedFiles::VerifiedFiles(VerifiedFiles&& other) noexcept
    : items_(std::move(other.items_)),
      slots_(std::move(other.slots_)),
      blocks_(std::move(other.blocks_)),
      free_(std::exchange(other.free_, nullptr)),
      room_(std::exchange(other.room_, 0)) {
    other.items_.clear();
    other.slots_.clear();
    other.blocks_.clear();
}

VerifiedFiles& VerifiedFiles::operator=(VerifiedFiles&& other) noexcept {
    if (this != &other) {
        items_ = std::move(other.items_);
        slots_ = std::move(other.slots_);
        blocks_ = std::move(other.blocks_);
        free_ = std::exchange(other.free_, nullptr);
        room_ = std::exchange(other.room_, 0);
        other.items_.clear();
        other.slots_.clear();
        other.blocks_.clear();
    }
    return *this;
}

bool operator==(const VerifiedFiles& left, const VerifiedFiles& right) {
    if (left.size() != right.size()) return false;
    return std::ranges::all_of(left, [&](const VerifiedFiles::Item& item) {
        const Verified* other = right.find(item.path);
        return other != nullptr && *other == item.verified;
    });
}

std::size_t VerifiedFiles::slot_of(std::string_view path) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = std::hash<std::string_view>{}(path) & mask;; slot = (slot + 1) & mask) {
        const std::uint32_t position = slots_[slot];
        if (position == no_item || items_[position].path == path) return slot;
    }
}

const Verified* VerifiedFiles::find(std::string_view path) const {
    if (items_.empty()) return nullptr;
    const std::uint32_t position = slots_[slot_of(path)];
    return position == no_item ? nullptr : &items_[position].verified;
}

void VerifiedFiles::rebuild_slots(std::size_t slot_count) {
    slots_.assign(slot_count, no_item);
    if (slot_count == 0) return;
    for (std::size_t position = 0; position < items_.size(); ++position) {
        slots_[slot_of(items_[position].path)] = static_cast<std::uint32_t>(position);
    }
}

void VerifiedFiles::reserve(std::size_t count) {
    items_.reserve(count);
    // At most half the slots in use keeps the probes short.
    std::size_t slot_count = 64;
    while (slot_count < 2 * count) slot_count *= 2;
    if (slot_count > slots_.size()) rebuild_slots(slot_count);
}

std::pair<Verified*, bool> VerifiedFiles::try_emplace(std::string_view path) {
    if (2 * (items_.size() + 1) > slots_.size()) {
        rebuild_slots(std::max<std::size_t>(64, 2 * slots_.size()));
    }
    const std::size_t slot = slot_of(path);
    if (slots_[slot] != no_item) return {&items_[slots_[slot]].verified, false};
    slots_[slot] = static_cast<std::uint32_t>(items_.size());
    items_.push_back(Item{store(path), Verified{}});
    return {&items_.back().verified, true};
}

std::string_view VerifiedFiles::store(std::string_view path) {
    // Blocks of 64 KiB hold a thousand paths; a longer path gets a block of
    // its own, and the current block stays open.
    constexpr std::size_t block_size = 65'536;
    if (path.empty()) return {};
    char* copy = nullptr;
    if (path.size() <= room_) {
        copy = free_;
        free_ += path.size();
        room_ -= path.size();
    } else if (path.size() > block_size / 4) {
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(path.size()));
        copy = blocks_.back().get();
    } else {
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(block_size));
        copy = blocks_.back().get();
        free_ = copy + path.size();
        room_ = block_size - path.size();
    }
    std::copy(path.begin(), path.end(), copy);
    return {copy, path.size()};
}

std::optional<Stamp> stamp_of(const FileStatus& status) {
    if (!status.is_regular()) return std::nullopt;
    auto modified = status.modified_ns();
    if (!modified) return std::nullopt;
    return Stamp{
        .size = status.size,
        .modified = *modified,
        .created = status.born_ns(),
        .changed = {status.changed.seconds, status.changed.nanoseconds},
    };
}

namespace {
Result<VerificationCache> read_cache(std::string_view text, std::size_t readable_past_end);
}  // namespace

VerificationCache load_verification_cache(const std::filesystem::path& client_folder, bool repair,
                                          std::uint64_t now) {
    if (repair) return {};
    const auto path = client_folder / verification_cache_name;
    auto status = status_no_follow(path);
    if (!status || !*status || !(*status)->is_regular() || (*status)->size > verification_cache_max_bytes) {
        return {};
    }
    // With a large client the cache is megabytes, and fresh pages are a good
    // part of what a scan with a fresh cache costs: the file is read into a
    // large buffer with the parser's padding behind the text, and parsed
    // where it lies instead of in a copy.
    auto bytes = read_large_file(path, ReadFileOptions{.max_bytes = verification_cache_max_bytes,
                                                       .follow_links = false,
                                                       .spare_capacity = json::document_padding});
    if (!bytes || !*bytes) return {};
    auto cache = read_cache((*bytes)->text(), (*bytes)->buffer.size() - (*bytes)->size);
    if (!cache) return {};
    if (cache->audited > now || now - cache->audited >= verification_cache_lifetime_seconds) return {};
    cache->changed = false;
    return std::move(*cache);
}

VerificationCache load_verification_cache(const std::filesystem::path& client_folder, bool repair) {
    return load_verification_cache(client_folder, repair, unix_seconds_now());
}

bool cache_trusts(const VerificationCache& cache, const FileEntry& entry, const FileStatus& status) {
    if (cache.files.empty()) return false;
    const Verified* found = cache.files.find(entry.path);
    if (found == nullptr || found->sha256_text() != entry.sha256) return false;
    auto stamp = stamp_of(status);
    return stamp && *stamp == found->stamp;
}

void cache_record(VerificationCache& cache, const FileEntry& entry, const FileStatus& status) {
    auto stamp = stamp_of(status);
    // Only a hash of the right length can be proved (a manifest's always is).
    if (!stamp || entry.sha256.size() != sha256_hex_length) return;
    if (cache_trusts(cache, entry, status)) return;
    cache.files.insert_or_assign(entry.path, Verified{entry.sha256, *stamp});
    cache.changed = true;
}

namespace {

std::string write_in_manifest_order(const VerificationCache& cache, std::span<const FileEntry> entries);

// Only a regular file (or nothing) may stand where the cache is written.
Result<void> check_writable_place(const std::filesystem::path& path) {
    auto status = status_no_follow(path);
    if (status && *status && !(*status)->is_regular()) return fail("Caché de verificación inválida");
    return {};
}

}  // namespace

Result<void> save_verification_cache(VerificationCache& cache, const std::filesystem::path& client_folder,
                                     std::span<const FileEntry> entries, std::uint64_t now) {
    if (cache.audited == 0) {
        cache.audited = now;
        cache.changed = true;
    }
    if (!cache.changed) return {};

    std::unordered_set<std::string_view> listed;
    listed.reserve(entries.size());
    for (const FileEntry& entry : entries) listed.insert(entry.path);
    cache.files.keep_if([&](std::string_view path) { return listed.contains(path); });

    const auto final_path = client_folder / verification_cache_name;
    const auto temporary_path = client_folder / verification_cache_temporary_name;
    if (auto checked = check_writable_place(final_path); !checked) return checked;
    if (auto checked = check_writable_place(temporary_path); !checked) return checked;

    const std::string text = write_in_manifest_order(cache, entries);
    if (auto replaced = replace_file_atomically(final_path, temporary_path,
                                                [&](File& file) { return file.write_all(text); });
        !replaced) {
        return replaced;
    }
    cache.changed = false;
    return {};
}

Result<void> save_verification_cache(VerificationCache& cache, const std::filesystem::path& client_folder,
                                     std::span<const FileEntry> entries) {
    return save_verification_cache(cache, client_folder, entries, unix_seconds_now());
}


namespace {

constexpr auto stamp_record = json::record<Stamp>(
    "Stamp", json::field<&Stamp::size>("size"), json::field<&Stamp::modified>("modified"),
    json::field<&Stamp::created>("created"), json::field<&Stamp::changed>("changed"));

Result<void> read_sha256(json::Value& value, Verified& out) {
    auto text = value.read_string();
    if (!text) return std::unexpected(std::move(text.error()));
    if (text->size() != out.sha256.size()) {
        return fail(value.error("invalid length " + std::to_string(text->size()) + ", expected a string of " +
                                std::to_string(out.sha256.size()) + " characters"));
    }
    std::copy(text->begin(), text->end(), out.sha256.begin());
    return {};
}

constexpr auto verified_record = json::record<Verified>(
    "Verified", json::field<Verified>("sha256", json::Presence::required, &read_sha256),
    json::field<Verified>("stamp", json::Presence::required,
                          [](json::Value& value, Verified& out) { return value.read_record(out.stamp, stamp_record); }));

Result<void> read_files(json::Value& value, VerificationCache& cache) {
    // An entry as written takes 150 bytes and more: room for all of them at
    // once, so that the entries are never moved while the file is read.
    constexpr std::size_t least_entry_bytes = 150;
    cache.files.reserve(value.document_length() / least_entry_bytes);
    return value.read_members([&](const json::Key& key, json::Value& member) -> Result<void> {
        auto [slot, inserted] = cache.files.try_emplace(key.text);
        if (!inserted) return fail(member.error_at(key.offset, "duplicate field `" + std::string(key.text) + "`"));
        return member.read_record(*slot, verified_record);
    });
}

constexpr auto cache_record_format = json::record<VerificationCache>(
    "Cache", json::field<&VerificationCache::audited>("audited"),
    json::field<VerificationCache>("files", json::Presence::required, &read_files));

}  // namespace

namespace {

struct CacheItem {
    std::string_view path;
    const Verified* verified;
};

std::string write_items(std::uint64_t audited, std::span<const CacheItem> items) {
    json::Writer out;
    out.reserve(64 + items.size() * 256);
    out.begin_object().key("audited").number(audited).key("files").begin_object();
    for (const CacheItem& item : items) {
        const Stamp& stamp = item.verified->stamp;
        out.key(item.path).begin_object();
        out.key("sha256").string(item.verified->sha256_text());
        out.key("stamp").begin_object();
        out.key("size").number(stamp.size);
        out.key("modified").number(stamp.modified);
        out.key("created").number(stamp.created);
        out.key("changed").begin_array().number(stamp.changed[0]).number(stamp.changed[1]).end_array();
        out.end_object().end_object();
    }
    out.end_object().end_object();
    return out.take();
}

// In manifest order: the next load then allocates the entries in the order in
// which the scan looks them up, which keeps its lookups close in memory.
std::string write_in_manifest_order(const VerificationCache& cache, std::span<const FileEntry> entries) {
    std::vector<CacheItem> items;
    items.reserve(cache.files.size());
    for (const FileEntry& entry : entries) {
        if (const Verified* found = cache.files.find(entry.path)) items.push_back({entry.path, found});
    }
    return write_items(cache.audited, items);
}

}  // namespace

std::string write_verification_cache(const VerificationCache& cache) {
    // Sorted by path, so that equal caches give equal files.
    std::vector<CacheItem> items;
    items.reserve(cache.files.size());
    for (const auto& [path, verified] : cache.files) items.push_back({path, &verified});
    std::ranges::sort(items, {}, &CacheItem::path);
    return write_items(cache.audited, items);
}

Result<VerificationCache> read_verification_cache(std::string_view json_text) { return read_cache(json_text, 0); }

namespace {

// Parsed where it lies when `readable_past_end` covers the parser's padding,
// from a copy otherwise.
Result<VerificationCache> read_cache(std::string_view text, std::size_t readable_past_end) {
    auto cache = json::read_document_in_place(text, readable_past_end, cache_record_format);
    if (!cache) return fail(cache.error());
    cache->changed = false;
    return std::move(*cache);
}

}  // namespace

}  // namespace ostmere
