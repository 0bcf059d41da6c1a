#pragma once
// The player's settings kept between starts of the window: the download cap
// chosen in its panel. One small JSON file, `{"max_rate":<bytes per second>}`
// (0: no cap), at $XDG_CONFIG_HOME/ostmere/settings.json, or
// $HOME/.config/ostmere/settings.json when XDG_CONFIG_HOME is unset, empty or
// not absolute. OSTMERE_MAX_RATE, when set, wins over it (the window says so).
//
// A file that cannot be read is never fatal: its error goes to the caller's
// warning sink once and the defaults stand. Writes replace the file whole
// (platform/atomic_file.h). Thread use: none shared; the window calls these
// on its main thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "updater/warning_sink.h"

namespace ostmere {

struct PlayerSettings {
    std::uint64_t max_rate = 0;  // bytes per second; 0: no cap
    friend bool operator==(const PlayerSettings&, const PlayerSettings&) = default;
};

// The settings file's path from the two variables' values (absent: unset);
// absent when neither names an absolute folder. Pure.
[[nodiscard]] std::optional<std::filesystem::path> player_settings_path(std::optional<std::string_view> xdg_config_home,
                                                                        std::optional<std::string_view> home);

// player_settings_path of XDG_CONFIG_HOME and HOME. Reads the environment:
// call it on the main thread before workers start.
[[nodiscard]] std::optional<std::filesystem::path> read_player_settings_path();

// The file's settings; the defaults when it does not exist. When it cannot
// be read or is not the format above, one warning "settings ignored: " + the
// path + ": " + the error goes to `warnings`, and the defaults are returned.
[[nodiscard]] PlayerSettings load_player_settings(const std::filesystem::path& file, WarningSink& warnings);

// Writes the file whole or not at all (mode 0600), making its folder first.
// Errors are the system's, with the path.
[[nodiscard]] Result<void> save_player_settings(const std::filesystem::path& file, const PlayerSettings& settings);

}  // namespace ostmere
