#pragma once
// The signed record `.ostmere-signed.json`: the highest manifest serial this
// client folder has accepted, so that an older signed manifest (a replayed
// build with a known flaw, say) is refused. Compact JSON, {"serial":N}.
// Written only by an update run that accepted a signed manifest and ended
// in success, under the install lock.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostmere {

// Larger record files are not read.
inline constexpr std::uint64_t signed_record_max_bytes = 4096;

inline constexpr std::string_view invalid_signed_record_message = "Registro de firmas inválido";

// The highest accepted serial; absent when the record does not exist. A
// link, a folder or another non-regular file, a file larger than
// `signed_record_max_bytes` or one that does not read fails with "Registro de
// firmas inválido"; other errors are the system's. Changes nothing.
[[nodiscard]] Result<std::optional<std::uint64_t>> read_highest_serial(const std::filesystem::path& client_folder);

// Replaces the record with `serial` through `.ostmere-signed.tmp`
// (replace_file_atomically, platform/atomic_file.h): synced, renamed, the
// folder synced, so a crash leaves the old record or the new one, and the
// new one is on stable storage when this returns. Fails with "Registro de
// firmas inválido" when either name holds something else than a regular
// file; otherwise with the system's error, the old record left as it was.
[[nodiscard]] Result<void> save_highest_serial(const std::filesystem::path& client_folder, std::uint64_t serial);

// The file format.
[[nodiscard]] std::string write_signed_record(std::uint64_t serial);
[[nodiscard]] Result<std::uint64_t> read_signed_record(std::string_view json);

}  // namespace ostmere
