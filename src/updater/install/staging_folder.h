#pragma once
// The layout of the staging folder `.ostmere-update` in the client folder:
// `files` holds the staged slots (the new content of operation i under the
// decimal name i), `backup` the backup slots (what operation i moved out of the
// client folder), and `journal.json` the list of operations while an apply is
// in flight. Pure path arithmetic: nothing here touches the disk.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "updater/install/client_folder.h"

namespace ostmere {

inline constexpr std::string_view staged_files_folder_name = "files";
inline constexpr std::string_view backup_folder_name = "backup";
inline constexpr std::string_view journal_file_name = "journal.json";
// The journal while it is written; a staging folder without `journal.json` is
// removed whole by the recovery, this file with it.
inline constexpr std::string_view journal_draft_name = "journal.json.tmp";

class StagingFolder {
public:
    explicit StagingFolder(const std::filesystem::path& client_folder)
        : folder_(client_folder / staging_folder_name) {}
    // The layout relative to the client folder (".ostmere-update/..."), for
    // paths resolved beneath a held ClientFolder.
    static StagingFolder relative() { return StagingFolder(std::filesystem::path()); }
    // The layout below `staging_folder`, the staging folder's own path.
    static StagingFolder at(std::filesystem::path staging_folder) {
        StagingFolder staging;
        staging.folder_ = std::move(staging_folder);
        return staging;
    }

    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path files() const { return folder_ / staged_files_folder_name; }
    std::filesystem::path backup() const { return folder_ / backup_folder_name; }
    std::filesystem::path journal() const { return folder_ / journal_file_name; }
    std::filesystem::path journal_draft() const { return folder_ / journal_draft_name; }
    std::filesystem::path staged_slot(std::size_t index) const { return slot(files(), index); }
    std::filesystem::path backup_slot(std::size_t index) const { return slot(backup(), index); }
    // Slot `index` of a slot folder (`files()` or `backup()`, or a folder
    // that stands in for one). Slot names are decimal without leading zeros:
    // "0", "1", ...
    static std::filesystem::path slot(const std::filesystem::path& slot_folder, std::size_t index) {
        return slot_folder / std::to_string(index);
    }

private:
    StagingFolder() = default;
    std::filesystem::path folder_;
};

}  // namespace ostmere
