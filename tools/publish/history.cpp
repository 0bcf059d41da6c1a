/*
 * Keeps the publish history with the file names as its only index: no counter is stored anywhere.
 * record_in_history lists the folder, takes the sequence after the last entry, builds a name from
 * it with history_name and writes the manifest under that name. list_history passes each name in
 * the folder through parse_history_name and sorts what comes back, so the builder and the parser
 * have to agree on the form. A change to one without the other would hide new entries from the
 * listing and from the next sequence.
 */
#include "history.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/sha256.h"
#include "platform/atomic_file.h"
#include "platform/file.h"
#include "platform/file_status.h"
#include "platform/folder_listing.h"
#include "platform/folders.h"

namespace ostmere {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t sequence_min_digits = 8;
constexpr std::size_t sequence_max_digits = 19;  // below 2^64 whatever the digits
constexpr std::size_t time_length = 16;          // YYYYMMDDTHHMMSSZ
constexpr std::size_t hash_prefix_length = 16;
constexpr std::string_view suffix = ".json";

// True for empty text too, so callers check the length themselves.
bool all_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Uppercase digits fail, which makes a name that holds them unknown rather than an entry.
bool lower_hex(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Checks the form alone, not the calendar; ordering does not use the time.
bool utc_time_text(std::string_view text) {
    return text.size() == time_length && all_digits(text.substr(0, 8)) && text[8] == 'T' &&
           all_digits(text.substr(9, 6)) && text[15] == 'Z';
}

// Splits the time at midnight UTC: 1700000000 is day 19675 plus 80000 seconds, which gives
// 20231114T221320Z.
std::string utc_time(std::uint64_t unix_seconds) {
    using namespace std::chrono;
    const sys_seconds time{seconds{static_cast<seconds::rep>(unix_seconds)}};
    const sys_days day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss clock{time - day};
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02u%02uT%02d%02d%02dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    return text;
}

}  // namespace

fs::path history_folder(const fs::path& server_folder, std::string_view platform) {
    return server_folder / "v1" / fs::path(std::string(platform)) / "history";
}

std::optional<HistoryEntry> parse_history_name(std::string_view name) {
    if (!name.ends_with(suffix)) return std::nullopt;
    std::string_view rest = name.substr(0, name.size() - suffix.size());
    // The first dash ends the sequence; the rest must then be exactly 16 + 1 + 16 = 33 characters.
    const std::size_t dash = rest.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view sequence = rest.substr(0, dash);
    rest.remove_prefix(dash + 1);
    // The length tests come before the indexing and the substr calls, which rely on them to stay
    // in range.
    if (sequence.size() < sequence_min_digits || sequence.size() > sequence_max_digits || !all_digits(sequence) ||
        rest.size() != time_length + 1 + hash_prefix_length || !utc_time_text(rest.substr(0, time_length)) ||
        rest[time_length] != '-' || !lower_hex(rest.substr(time_length + 1))) {
        return std::nullopt;
    }
    HistoryEntry entry{.name = std::string(name)};
    for (char c : sequence) entry.sequence = entry.sequence * 10 + static_cast<std::uint64_t>(c - '0');
    return entry;
}

std::string history_name(std::uint64_t sequence, std::uint64_t unix_seconds, std::string_view manifest_sha256) {
    char number[24];
    // The width is a minimum: 42 becomes 00000042, while 123456789 keeps its nine digits.
    std::snprintf(number, sizeof number, "%0*llu", static_cast<int>(sequence_min_digits),
                  static_cast<unsigned long long>(sequence));
    return std::string(number) + "-" + utc_time(unix_seconds) + "-" +
           std::string(manifest_sha256.substr(0, hash_prefix_length)) + std::string(suffix);
}

Result<HistoryListing> list_history(const fs::path& folder) {
    HistoryListing listing;
    auto status = status_no_follow(folder);
    if (!status) return fail(status.error());
    if (!*status) return listing;
    auto names = folder_entry_names(folder);
    if (!names) return fail(names.error());
    for (std::string& name : *names) {
        auto entry = parse_history_name(name);
        if (entry) {
            listing.entries.push_back(std::move(*entry));
        } else {
            // Still the whole name, since the parser works on a view and copies what it keeps.
            listing.unknown.push_back(std::move(name));
        }
    }
    // Compares numbers, not text: as text, 100000000 would sort before 99999999. Callers rely on
    // the newest entry being last.
    std::sort(listing.entries.begin(), listing.entries.end(), [](const HistoryEntry& a, const HistoryEntry& b) {
        return a.sequence != b.sequence ? a.sequence < b.sequence : a.name < b.name;
    });
    std::sort(listing.unknown.begin(), listing.unknown.end());
    return listing;
}

Result<std::string> record_in_history(const fs::path& folder, std::string_view manifest_text,
                                      std::uint64_t unix_seconds) {
    if (auto created = create_folders(folder); !created) return fail(created.error());
    auto listing = list_history(folder);
    if (!listing) return fail(listing.error());
    // The largest number of 19 digits. One more would need 20, which parse_history_name rejects,
    // so the new entry would not be listed.
    constexpr std::uint64_t last_sequence = 9'999'999'999'999'999'999u;
    std::uint64_t sequence = 1;
    if (!listing->entries.empty()) {
        if (listing->entries.back().sequence == last_sequence) {
            return fail("the publish history is full: " + folder.string());
        }
        // Gaps are not filled: with entries 3 and 7 left, the next is 8.
        sequence = listing->entries.back().sequence + 1;
    }
    const std::string name = history_name(sequence, unix_seconds, sha256_hex(manifest_text));
    const fs::path path = folder / name;
    // A leftover temporary file does not end in .json, so it is listed as unknown and cannot
    // affect the next sequence.
    if (auto replaced = replace_file_atomically(path, path.string() + ".partial",
                                                [&](File& file) { return file.write_all(manifest_text); });
        !replaced) {
        return fail(replaced.error());
    }
    return name;
}

}  // namespace ostmere
