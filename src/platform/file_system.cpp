#include "platform/file_system.h"

// The members of SystemFileSystem are defined beside the system calls they
// make: file.cpp, folders.cpp, file_copy.cpp and folder_handle.cpp.

namespace ostmere {

namespace {

// Null: the system's own file system.
std::atomic<FileSystem*> override_in_use{nullptr};

}  // namespace

FileSystem& current_file_system() {
    static SystemFileSystem system;
    FileSystem* chosen = override_in_use.load(std::memory_order_acquire);
    return chosen != nullptr ? *chosen : system;
}

FileSystemOverride::FileSystemOverride(FileSystem& file_system)
    : previous_(override_in_use.exchange(&file_system, std::memory_order_acq_rel)) {}

FileSystemOverride::~FileSystemOverride() { override_in_use.store(previous_, std::memory_order_release); }

}  // namespace ostmere
