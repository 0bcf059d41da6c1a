#pragma once
// The SHA-256 of a whole file.

#include <filesystem>
#include <string>

#include "base/error.h"
#include "platform/file.h"

namespace ostmere {

// Opens `path` for reading (following links) and digests it in reads of at
// most 128 KiB into one buffer; returns 64 lower-case hexadecimal characters.
// Open and read errors are the system's, returned unchanged. Thread-safe.
[[nodiscard]] Result<std::string> hash_file(const std::filesystem::path& path);
// The same of a file already open for reading, from its current position.
[[nodiscard]] Result<std::string> hash_file(File& file);

}  // namespace ostmere
