/*
 * Keeps one number per client folder, the highest accepted manifest serial, in a small JSON file.
 * Reading separates three outcomes: no record, a serial, or an error. A damaged record is an error
 * and not an absence, because treating it as absent would lift the limit that check_signed_terms
 * applies. Saving checks both file names and then replaces the record through the temporary one.
 */
#include "updater/manifest/signed_record.h"

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "platform/atomic_file.h"
#include "platform/file.h"
#include "platform/file_status.h"
#include "updater/install/client_folder.h"

namespace ostmere {

namespace {

namespace fs = std::filesystem;

struct SignedRecord {
    std::uint64_t serial = 0;
};

constexpr auto signed_record_format =
    json::record<SignedRecord>("SignedRecord", json::field<&SignedRecord::serial>("serial"));

std::unexpected<Error> invalid_record() { return fail(std::string(invalid_signed_record_message)); }

// Only a regular file (or nothing) may stand where the record is written.
Result<void> check_writable_place(const fs::path& path) {
    // A failed status query passes here, so the replace runs and reports its own error.
    auto status = status_no_follow(path);
    if (status && *status && !(*status)->is_regular()) return invalid_record();
    return {};
}

}  // namespace

Result<std::optional<std::uint64_t>> read_highest_serial(const fs::path& client_folder) {
    const fs::path path = client_folder / signed_record_name;
    auto status = status_no_follow(path);
    if (!status) return fail(status.error());
    // Success with no value: the folder has accepted no signed manifest yet, and any serial will
    // pass.
    if (!*status) return std::optional<std::uint64_t>();
    if (!(*status)->is_regular()) return invalid_record();
    auto bytes = read_small_file(path, ReadFileOptions{.max_bytes = signed_record_max_bytes, .follow_links = false});
    if (!bytes) {
        // Grown past the bound, or replaced by a link since the status query.
        auto again = status_no_follow(path);
        // The second query sorts the failure: if the path no longer holds a regular file within
        // the bound, the record is invalid; otherwise the read's own error is returned.
        if (!again || !*again || !(*again)->is_regular() || (*again)->size > signed_record_max_bytes) {
            return invalid_record();
        }
        return std::unexpected(std::move(bytes.error()));
    }
    if (!*bytes) return std::optional<std::uint64_t>();
    auto serial = read_signed_record(**bytes);
    if (!serial) {
        return fail(Error::with_cause(std::string(invalid_signed_record_message), std::move(serial.error().message)));
    }
    return std::optional<std::uint64_t>(*serial);
}

// Writes the serial as given, without comparing it with the stored one. The caller must pass one
// that check_signed_terms accepted against the current record, or the limit would drop.
Result<void> save_highest_serial(const fs::path& client_folder, std::uint64_t serial) {
    const fs::path final_path = client_folder / signed_record_name;
    const fs::path temporary_path = client_folder / signed_record_temporary_name;
    if (auto checked = check_writable_place(final_path); !checked) return checked;
    if (auto checked = check_writable_place(temporary_path); !checked) return checked;
    const std::string text = write_signed_record(serial);
    return replace_file_atomically(final_path, temporary_path, [&](File& file) { return file.write_all(text); });
}

std::string write_signed_record(std::uint64_t serial) {
    json::Writer out;
    out.begin_object().key("serial").number(serial).end_object();
    return out.take();
}

// Sets no size limit of its own; read_highest_serial applies it when it reads the file.
Result<std::uint64_t> read_signed_record(std::string_view json_text) {
    auto record = json::read_document(json_text, signed_record_format);
    if (!record) return fail(record.error());
    return record->serial;
}

}  // namespace ostmere
