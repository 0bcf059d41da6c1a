/*
 * Loads and stores the pair of hashes that ties an installed record to a published manifest.
 * Reading folds every failure into an absent value, while saving reports its errors. Saving first
 * looks at both file names and then replaces the record through the temporary one.
 */
#include "updater/manifest/release_record.h"

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/sha256.h"
#include "platform/atomic_file.h"
#include "platform/file.h"
#include "platform/file_status.h"
#include "updater/install/client_folder.h"

namespace ostmere {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMostBytes = 4096;

constexpr auto kReleaseRecord = json::record<ReleaseRecord>(  //
    "ReleaseRecord",                                          //
    json::field<&ReleaseRecord::manifest>("manifest"),        //
    json::field<&ReleaseRecord::record>("record"));

// Passes when nothing stands at the path or a regular file does. A failed status query passes too,
// which leaves the replace to run and report its own error.
Result<void> check_writable_place(const fs::path& path) {
    auto status = status_no_follow(path);
    if (status && *status && !(*status)->is_regular()) return fail("not a regular file: " + path.string());
    return {};
}

}  // namespace

std::optional<ReleaseRecord> read_release_record(const fs::path& client_folder) {
    auto bytes = read_small_file(client_folder / release_record_name,
                                 ReadFileOptions{.max_bytes = kMostBytes, .follow_links = false});
    if (!bytes || !*bytes) return std::nullopt;
    auto record = json::read_document(**bytes, kReleaseRecord);
    // Both hashes must be well formed, since a caller compares them with real ones. The order
    // matters: the fields may be touched only once the read has succeeded.
    if (!record || !is_sha256_hex(record->manifest) || !is_sha256_hex(record->record)) return std::nullopt;
    return std::move(*record);
}

Result<void> save_release_record(const fs::path& client_folder, const ReleaseRecord& record) {
    const fs::path final_path = client_folder / release_record_name;
    const fs::path temporary_path = client_folder / release_record_temporary_name;
    // Both names are checked before anything is written, so a refusal leaves the folder unchanged.
    if (auto checked = check_writable_place(final_path); !checked) return checked;
    if (auto checked = check_writable_place(temporary_path); !checked) return checked;
    json::Writer out;
    out.begin_object().key("manifest").string(record.manifest).key("record").string(record.record).end_object();
    const std::string text = out.take();
    return replace_file_atomically(final_path, temporary_path, [&](File& file) { return file.write_all(text); });
}

}  // namespace ostmere
