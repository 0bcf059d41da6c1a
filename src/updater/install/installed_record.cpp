/*
 * Loads the client folder's installed record and hands it out only once it has parsed and passed
 * validation for the given platform. Both readers share one path: the plain one calls the hashing
 * one and drops the hash. The link guard is a separate, earlier check; the read refuses links by
 * itself and does not depend on it.
 */
#include "updater/install/installed_record.h"

#include "base/sha256.h"
#include "platform/file.h"
#include "platform/file_status.h"
#include "updater/install/client_folder.h"

namespace ostmere {

namespace {

constexpr std::string_view invalid_record_message = "Metadatos de instalación inválidos";

// A failed status query counts as "no link", so the caller goes on or reports its own error.
bool is_link_at(const std::filesystem::path& path) {
    auto status = status_no_follow(path);
    return status && *status && (*status)->is_symlink();
}

}  // namespace

Result<void> check_installed_record_not_link(const std::filesystem::path& client_folder) {
    if (is_link_at(client_folder / installed_record_name)) return fail(std::string(invalid_record_message));
    return {};
}

Result<std::optional<Manifest>> read_installed_record(const std::filesystem::path& client_folder,
                                                      std::string_view platform) {
    auto record = read_installed_record_with_hash(client_folder, platform);
    if (!record) return std::unexpected(std::move(record.error()));
    return std::move(record->manifest);
}

Result<InstalledRecord> read_installed_record_with_hash(const std::filesystem::path& client_folder,
                                                        std::string_view platform) {
    const std::filesystem::path path = client_folder / installed_record_name;
    // Never read through a link, even one put in place after the run's guard.
    auto bytes = read_small_file(path, ReadFileOptions{.max_bytes = installed_record_max_bytes, .follow_links = false});
    if (!bytes) {
        if (is_link_at(path)) return fail(std::string(invalid_record_message));
        return std::unexpected(std::move(bytes.error()));
    }
    // A missing file is a success with no manifest and an empty hash; a file of zero bytes still
    // goes to the parser.
    if (!*bytes) return InstalledRecord{};
    auto manifest = read_manifest(**bytes);
    if (!manifest) return std::unexpected(std::move(manifest.error()));
    if (auto valid = validate_manifest(*manifest, platform); !valid) {
        return std::unexpected(std::move(valid.error()));
    }
    // The hash covers the bytes as read, not the manifest written out again.
    return InstalledRecord{.manifest = std::move(*manifest), .sha256 = sha256_hex(**bytes)};
}

}  // namespace ostmere
