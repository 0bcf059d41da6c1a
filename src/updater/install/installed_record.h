#pragma once
// The installed record: client folder + ".ostmere-installed.json", the
// manifest of the last applied build exactly as write_manifest wrote it. Read
// by the update run's thread while it holds the install lock.

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "updater/manifest/manifest.h"
#include "updater/transfer/manifest_fetch.h"

namespace ostmere {

// The record file may hold at most this many bytes: what write_manifest makes
// of the largest manifest a run accepts (about 55 MiB). The manifest's own
// 32 MiB bound would refuse the record of a manifest of short entries, and
// every later run would stop on it.
inline constexpr std::size_t installed_record_max_bytes = written_manifest_max_bytes(max_manifest_bytes);

// The run's early guard: fails with "Metadatos de instalación inválidos" when
// the record's path is a symbolic link; a missing record or a failed status
// query passes (the read reports real errors).
[[nodiscard]] Result<void> check_installed_record_not_link(const std::filesystem::path& client_folder);

// Absent when the file does not exist. Errors: "Metadatos de instalación
// inválidos" for a symbolic link at the record's path; the operating system's
// for another read failure; read_manifest's or validate_manifest's (against
// `platform`) message unchanged.
[[nodiscard]] Result<std::optional<Manifest>> read_installed_record(const std::filesystem::path& client_folder,
                                                                    std::string_view platform);

// The record as read_installed_record reads it, with the SHA-256 of its
// bytes (empty when there is no record): what the release record ties itself
// to (release_record.h).
struct InstalledRecord {
    std::optional<Manifest> manifest;
    std::string sha256;
};
[[nodiscard]] Result<InstalledRecord> read_installed_record_with_hash(const std::filesystem::path& client_folder,
                                                                      std::string_view platform);

}  // namespace ostmere
