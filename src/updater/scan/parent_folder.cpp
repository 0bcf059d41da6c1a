/*
 * Answers status queries through one cached parent folder, reopened only when the parent's text
 * changes. Whether that parent was open, missing or not a folder is cached with it and decides how
 * each name is answered.
 */
#include "updater/scan/parent_folder.h"

#include <string_view>

#include "platform/folder_entry_status.h"

namespace ostmere {

Result<std::optional<FileStatus>> ParentFolder::status(const std::filesystem::path& local) {
    const std::string& text = local.native();
    const std::size_t slash = text.rfind('/');
    // There is no separate parent to open for a bare name or one directly under the root, such as
    // `/a`.
    if (slash == std::string::npos || slash == 0) return status_no_follow(local);
    const std::string_view parent(text.data(), slash);
    if (!open_ || parent != open_path_) {
        if (auto opened = open(std::string(parent)); !opened) return fail(opened.error());
    }
    switch (state_) {
        // Nothing can exist below a missing parent, so no query is made.
        case State::missing: return std::optional<FileStatus>();
        case State::open: return status_no_follow_in(folder_, std::string_view(text).substr(slash + 1));
        case State::not_folder: break;
    }
    return status_no_follow(local);  // reports the system's own error for this path
}

Result<void> ParentFolder::open(std::string path) {
    // Cleared first, so that a failure below leaves nothing cached and the next query tries again.
    open_ = false;
    folder_ = File();
    auto status = status_no_follow(path);
    if (!status) return fail(status.error());
    if (!*status) {
        state_ = State::missing;
    } else if (!(*status)->is_directory()) {
        state_ = State::not_folder;
    } else {
        auto folder = File::open_folder(path);
        if (!folder) return fail(folder.error());
        folder_ = std::move(*folder);
        state_ = State::open;
    }
    open_path_ = std::move(path);
    open_ = true;
    return {};
}

}  // namespace ostmere
