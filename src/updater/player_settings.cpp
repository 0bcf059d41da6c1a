/*
 * Works out where the player's settings live, reads them and writes them back. Reading turns a
 * failure into a warning and default settings, so the caller gets usable values either way, while
 * saving hands its errors back.
 */
#include "updater/player_settings.h"

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "platform/atomic_file.h"
#include "platform/environment.h"
#include "platform/file.h"
#include "platform/folders.h"

namespace ostmere {

namespace fs = std::filesystem;

namespace {

// Far above any settings this file will hold; bounds what a stray file costs.
constexpr std::uint64_t most_bytes = 64 * 1024;

// Used for reading; save_player_settings writes the same key by hand, so a new setting has to be
// added in both places.
constexpr auto settings_record =
    json::record<PlayerSettings>("PlayerSettings", json::field<&PlayerSettings::max_rate>("max_rate"));

// An empty or relative value counts as unset: with XDG_CONFIG_HOME "conf" and HOME "/home/p", the
// path becomes /home/p/.config/ostmere/settings.json.
std::optional<fs::path> absolute_folder(std::optional<std::string_view> text) {
    if (!text || text->empty()) return std::nullopt;
    fs::path folder(*text);
    if (!folder.is_absolute()) return std::nullopt;
    return folder;
}

}  // namespace

std::optional<fs::path> player_settings_path(std::optional<std::string_view> xdg_config_home,
                                             std::optional<std::string_view> home) {
    if (auto config = absolute_folder(xdg_config_home)) return *config / "ostmere" / "settings.json";
    if (auto home_folder = absolute_folder(home)) return *home_folder / ".config" / "ostmere" / "settings.json";
    return std::nullopt;
}

std::optional<fs::path> read_player_settings_path() {
    const auto config = environment_variable("XDG_CONFIG_HOME");
    const auto home = environment_variable("HOME");
    // The views borrow from `config` and `home`, which outlive the call.
    return player_settings_path(config ? std::optional<std::string_view>(*config) : std::nullopt,
                                home ? std::optional<std::string_view>(*home) : std::nullopt);
}

PlayerSettings load_player_settings(const fs::path& file, WarningSink& warnings) {
    const auto ignored = [&](Error error) {
        error.message = "settings ignored: " + file.string() + ": " + error.message;
        warnings.warn(error);
        return PlayerSettings{};
    };
    auto bytes = read_small_file(file, ReadFileOptions{.max_bytes = most_bytes, .follow_links = true});
    if (!bytes) return ignored(std::move(bytes.error()));
    // A successful read without content means there is no file, as before the first save, so
    // nothing is warned about.
    if (!*bytes) return PlayerSettings{};
    auto settings = json::read_document(**bytes, settings_record);
    if (!settings) return ignored(std::move(settings.error()));
    return *settings;
}

Result<void> save_player_settings(const fs::path& file, const PlayerSettings& settings) {
    // The temporary file is written into this folder too, so it has to exist first.
    if (auto made = create_folders(file.parent_path()); !made) return made;
    json::Writer out;
    out.begin_object().key("max_rate").number(settings.max_rate).end_object();
    std::string text = out.take();
    text += '\n';
    // Gives settings.json.tmp in the same folder, hence normally on the same file system, which an
    // atomic rename needs.
    fs::path temporary = file;
    temporary += ".tmp";
    return replace_file_atomically(file, temporary, [&](File& opened) { return opened.write_all(text); },
                                   AtomicWriteOptions{.mode = 0600});
}

}  // namespace ostmere
