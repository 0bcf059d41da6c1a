/*
 * Fetches out-of-line chunk lists and puts their records into the entries of a fetch list.
 * fetch_chunk_lists first gathers the distinct lists worth asking for, then lets several threads,
 * the calling one among them, take lists by a shared counter and store each result in its own
 * slot. Only after the threads are joined does it change the entries. fetch_one moves through the
 * sources for a single list, and unpack_chunk_list decides whether the bytes received are that
 * list.
 */
#include "updater/chunks/chunk_list_fetch.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/sha256.h"
#include "platform/file_status.h"
#include "updater/cancellation.h"
#include "updater/chunks/chunk_list.h"
#include "updater/chunks/zstd_frame.h"
#include "updater/transfer/manifest_fetch.h"
#include "updater/update_plan.h"

namespace ostmere {

namespace {

constexpr std::string_view kBadChunks = "Lista de fragmentos inválida";
constexpr std::size_t kMostThreads = 8;

std::unexpected<Error> bad_list(std::string cause) {
    return fail(Error::with_cause(std::string(kBadChunks), std::move(cause)));
}

// What is left to download of an entry's object.
std::uint64_t object_bytes_left(const std::filesystem::path& downloads_folder, const FileEntry& entry) {
    // A failed look-up, a missing file and anything but a regular file all count as no bytes
    // present.
    auto status = status_no_follow(downloads_folder / entry.sha256);
    const std::uint64_t present = status && *status && (*status)->is_regular() ? (*status)->size : 0;
    return remaining_bytes(entry.size, present);
}

// One list from the first source that gives sound bytes for it; absent when none does.
std::optional<std::vector<ChunkRef>> fetch_one(const ChunkListFetch& fetch, const ChunkListRef& list) {
    const std::string relative = std::string(chunk_lists_folder_name) + "/" + list.sha256;
    std::vector<bool> tried(fetch.sources.size(), false);
    while (auto source = fetch.sources.next_untried(tried)) {
        // Looks the same as no source having the list; fetch_chunk_lists reads the flag again to
        // tell the two apart.
        if (fetch.cancel_requested.load()) return std::nullopt;
        tried[*source] = true;
        auto stored = fetch_content_file(fetch.client, fetch.sources.source(*source), relative, list.stored,
                                         Error(std::string(kBadChunks)));
        if (stored) {
            if (auto chunks = unpack_chunk_list(*stored, list)) return std::move(*chunks);
        }
        fetch.sources.move_last(*source);
    }
    return std::nullopt;
}

}  // namespace

Result<std::vector<ChunkRef>> unpack_chunk_list(std::string_view stored, const ChunkListRef& list) {
    if (stored.size() > list.stored) {
        return bad_list("the chunk list holds more than " + std::to_string(list.stored) + " bytes");
    }
    // count ≤ the file's size, which validation bounds by the manifest's rules.
    const std::uint64_t size = list.count * chunk_list_record_bytes;
    auto unpacked = decompress_frame(stored, size);
    if (!unpacked) return bad_list(std::move(unpacked.error().cause));
    const std::string& records = *unpacked;
    // The hash covers the unpacked records, so it does not depend on how the frame was compressed.
    if (sha256_hex(records) != list.sha256) {
        return bad_list("the chunk list's records do not have the SHA-256 " + list.sha256);
    }
    return decode_chunk_list(std::span(reinterpret_cast<const std::uint8_t*>(records.data()), records.size()));
}

Result<void> fetch_chunk_lists(const ChunkListFetch& fetch, std::span<FileEntry> fetch_list) {
    // The distinct lists worth their bytes, each with its result slot.
    std::vector<const ChunkListRef*> wanted;
    std::unordered_map<std::string, std::size_t> slot_of;  // owns its keys: the entries' lists are cleared below
    for (FileEntry& entry : fetch_list) {
        if (!entry.chunk_list) continue;
        // An equal cost is refused: with 300 bytes of the object left, a list of 300 stored bytes
        // is skipped and one of 299 is fetched.
        if (entry.is_link() || !fetch.may_reuse(entry) ||
            entry.chunk_list->stored >= object_bytes_left(fetch.downloads_folder, entry)) {
            continue;
        }
        // The slot number is the position the list is about to take in `wanted`; the pointer into
        // the entry holds until the entries are changed after the join.
        if (slot_of.try_emplace(entry.chunk_list->sha256, wanted.size()).second) wanted.push_back(&*entry.chunk_list);
    }

    std::vector<std::optional<std::vector<ChunkRef>>> lists(wanted.size());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        // next++ gives each position to one thread, so the slots need no lock.
        for (std::size_t at = next++; at < wanted.size(); at = next++) lists[at] = fetch_one(fetch, *wanted[at]);
    };
    std::vector<std::thread> threads;
    const std::size_t thread_count = std::min(kMostThreads, wanted.size());
    for (std::size_t i = 1; i < thread_count; ++i) {
        // Fewer threads only make it slower: the calling thread works too.
        try {
            threads.emplace_back(work);
        } catch (const std::system_error&) {
            break;
        }
    }
    work();
    for (std::thread& thread : threads) thread.join();
    // Tested before any entry is changed, so a call that ends here leaves the fetch list as it
    // was.
    if (fetch.cancel_requested.load()) return fail(cancelled_error());

    for (FileEntry& entry : fetch_list) {
        if (!entry.chunk_list) continue;
        const auto slot = slot_of.find(entry.chunk_list->sha256);
        std::optional<std::vector<ChunkRef>>* list = slot == slot_of.end() ? nullptr : &lists[slot->second];
        entry.chunk_list.reset();
        if (list == nullptr || !*list) continue;
        // Copied, not moved: other entries may share this slot.
        entry.chunks = **list;
        // These bytes already matched the list's hash, so another source could not help and the
        // whole call fails; entries before this one are already changed.
        if (auto valid = validate_entry_chunks(entry, fetch.chunking); !valid) {
            return fail(Error::with_cause(std::string(kBadChunks),
                                          "the chunk list of " + entry.path + " breaks the chunk rules"));
        }
    }
    return {};
}

}  // namespace ostmere
