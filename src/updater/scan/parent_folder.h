#pragma once
// Status queries for many paths of one tree, through each path's open parent
// folder: one name lookup per query instead of a walk of the whole path.
// Paths of one folder usually come one after the other (a manifest lists
// them so), and the folder stays open across them.
//
// One ParentFolder belongs to one thread.

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/file.h"
#include "platform/file_status.h"

namespace ostmere {

class ParentFolder {
public:
    // What status_no_follow(local) gives: the status of `local` without
    // following a link at its last name; nothing when it is missing; the
    // system's error for the path otherwise.
    [[nodiscard]] Result<std::optional<FileStatus>> status(const std::filesystem::path& local);

private:
    enum class State { open, missing, not_folder };

    Result<void> open(std::string path);

    bool open_ = false;
    std::string open_path_;
    State state_ = State::missing;
    File folder_;
};

}  // namespace ostmere
