#pragma once
// The free-space rule of an update run: before any byte is downloaded, the
// file system of the client folder must have room for what is still to
// download, for the staged copies of the fetched files, and for a fixed margin.

#include <cstdint>
#include <filesystem>
#include <functional>

#include "base/error.h"

namespace ostmere {

// Kept free besides the downloads and the staged copies: 16 MiB.
inline constexpr std::uint64_t free_space_margin = 16u * 1024 * 1024;

// download bytes + fetch bytes + the margin, held at the largest 64-bit value.
[[nodiscard]] std::uint64_t space_requirement(std::uint64_t download_bytes, std::uint64_t fetch_bytes);

// Equal passes; a requirement larger than `available` fails with
// "No hay espacio suficiente para descargar la actualización".
[[nodiscard]] Result<void> check_free_space(std::uint64_t requirement, std::uint64_t available);

// Bytes available to this process on the file system that holds `folder`.
// Thread-safe.
using FreeSpaceQuery = std::function<Result<std::uint64_t>(const std::filesystem::path& folder)>;

// The file system's own count (blocks available to unprivileged users times
// the fragment size). A path holding a zero byte fails with the system's
// invalid-argument text instead of querying the shorter path the C string
// would name; other errors are the system's.
[[nodiscard]] Result<std::uint64_t> system_free_space(const std::filesystem::path& folder);

}  // namespace ostmere
