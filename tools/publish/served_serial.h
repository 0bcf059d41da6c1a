#pragma once
// Serials keep rising: a launcher refuses a signed manifest whose serial is
// below the highest it has accepted, so a publish that served a lower one
// would leave those launchers refusing every update until the serial passed
// the old one again. The publisher reads the serial a platform folder serves
// and holds a signed publish to a higher one.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace ostmere {

// The highest serial that v1/<platform>/ of `server_folder` serves, from the
// signature in release.json and from manifest.json.minisig; absent when
// neither file is there or signed. A file there that is not a release or not
// a signature with serial and expiry fails with its path and the reason:
// the serial it serves cannot be told. Reads only; errors are the system's
// or name the file.
[[nodiscard]] Result<std::optional<std::uint64_t>> served_serial(const std::filesystem::path& server_folder,
                                                                 std::string_view platform);

// The serial a signed publish signs with: `requested` when given, else the
// time `now`, raised to one above the served serial. Refuses a requested
// serial that is not above the served one with "the serial <requested> is not
// above the serial <served> that <folder> serves: launchers that accepted it
// would refuse this build (--force-serial publishes it all the same)". With
// `force`, the served serial is neither read nor compared (the default is
// then the time `now`).
[[nodiscard]] Result<std::uint64_t> choose_serial(const std::filesystem::path& server_folder, std::string_view platform,
                                                  std::optional<std::uint64_t> requested, std::uint64_t now,
                                                  bool force);

}  // namespace ostmere
