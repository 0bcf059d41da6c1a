#pragma once
// One ostmere-publish at a time works on a server folder. A publish writes
// objects and packages before any manifest names them; a gc running meanwhile
// would take them for garbage and remove what the next manifest needs. Both
// hold the exclusive lock of "<server folder>/.ostmere-publish.lock" for their
// whole length. The file stays after use: removing it would let a third
// process lock a new file under the same name while the second holds the old.

#include <filesystem>

#include "base/error.h"
#include "platform/file.h"

namespace ostmere {

inline constexpr std::string_view server_lock_name = ".ostmere-publish.lock";

class ServerFolderLock {
public:
    // Takes the lock without waiting. `server_folder` must exist. Fails with
    // "another ostmere-publish is working on <folder>" while another process
    // (or another lock in this one) holds it; other errors are `os_error`s.
    [[nodiscard]] static Result<ServerFolderLock> take(const std::filesystem::path& server_folder);

private:
    explicit ServerFolderLock(File file) : file_(std::move(file)) {}
    File file_;  // the lock lasts as long as this descriptor
};

}  // namespace ostmere
