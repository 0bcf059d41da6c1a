#pragma once
// A file system that loses power. Put in use with a FileSystemOverride, it
// passes every operation but the syncs to the real file system, numbers the ones that
// change something (opening for writing, writes, lengths, permission bits,
// syncs, copies, folders, renames, removals, links) and logs them; at a
// chosen operation the power goes: that operation and every later one fail
// with EIO and change nothing. `images()` then tells which states the disk
// below the root folder may be found in when the power comes back, and
// `restore` rewrites the root folder to one of them, for the next run to
// meet with the real file system.
//
// The model of what a power loss keeps, for the folders below the root:
// - Contents (and permission bits) of a file are durable once the file was
//   synced (File::sync) or the file system was (syncfs). A power loss takes
//   every other file back to its last durable content; a file never synced
//   comes back empty. Ordered data, as in ext4's data=ordered: never stale
//   blocks or garbage, and a rename or a link never makes content durable.
// - Each change of a folder's entries (a creation, a link, a rename, a
//   removal) is one atomic record of the folders whose entries it changes: a
//   rename both, a link the new name's folder and the existing name's, a new
//   or removed folder its parent and itself. A folder's records reach the
//   disk in their order, records of different folders in any order:
//   stronger than POSIX, weaker than ext4's single journal, whose one order
//   would hide a missing sync between two folders (and the product's file
//   system promises no such order). A sync of a folder makes its records
//   durable together with every earlier record that shares a folder with
//   them; syncfs makes everything durable.
// - So at the power loss any per-folder prefix of the records not yet durable
//   may have reached the disk. `images()` gives the extremes and the cuts
//   between folders: every change (what a kill leaves), only what was made
//   durable, every folder change without unsynced contents, and for each
//   folder with pending records, all of them but that folder's (with those
//   that depend on them), and only that folder's. A removed tree's records
//   come in the order least kind to a journal: in each folder its files
//   before its subfolders (a walk may meet the names in any order).
//
// It can also fail one chosen operation alone, the power staying on, or fail
// a write-back, as a failing disk does: the write reaches the system, and the
// error shows at the next sync of that file, or at a sync of the file system
// through a folder that was already open when the write-back failed (Linux
// reports it to those only).
//
// Syncs below the root are only modelled, never sent to the system: the
// power never goes out for real, and a real sync per operation would cost
// seconds per run. Limits: file times are not kept (a restored file is new
// to the cache's stamps), nor are folders' permission bits; paths outside
// the root pass through unrecorded. Thread-safe: one lock serialises every
// operation.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/function_ref.h"
#include "platform/file_system.h"
#include "platform/folder_handle.h"

namespace ostmere::test {

// One entry of a folder tree as the disk holds it.
struct DiskEntry {
    char kind = '?';            // 'd' folder, 'f' file, 'l' symbolic link
    std::uint32_t mode = 0;     // permission bits of a file
    std::string content{};       // a file's bytes or a link's text
    std::string same_file_as{};  // another name of the same file (the smallest path), or empty
    friend bool operator==(const DiskEntry&, const DiskEntry&) = default;
    friend auto operator<=>(const DiskEntry&, const DiskEntry&) = default;
};

// Keyed by the path below the root, '/'-separated.
using DiskImage = std::map<std::string, DiskEntry>;

struct CrashImage {
    std::string label;  // which changes it keeps
    DiskImage disk;
};

// The whole tree below `root` as it is now (links not followed).
DiskImage read_disk_image(const std::filesystem::path& root);

// A file with `content` as the system creates it with `mode`: the process's
// file-creation mask applies.
DiskEntry created_file_entry(std::string content, std::uint32_t mode = 0666);
inline const DiskEntry folder_entry{.kind = 'd'};

class PowerLossFileSystem final : public FileSystem {
public:
    // Takes everything below `root` (an existing folder) as durable.
    explicit PowerLossFileSystem(std::filesystem::path root);

    // The operation numbered `index` (from 0) loses the power.
    void lose_power_at(std::size_t index);
    // The operation numbered `index` fails with EIO and changes nothing; the
    // power stays on, so the ones after it go through.
    void fail_at(std::size_t index);
    bool power_lost() const;
    // The first write into a file whose path below the root begins with
    // `prefix` fails its write-back: the next sync of the file fails with
    // EIO, and so does the next file-system sync through each folder open at
    // that moment; a folder opened later never hears of it.
    void fail_write_back_of(std::string prefix);
    // How many operations were numbered so far (the refused one included).
    std::size_t operation_count() const;
    // One line per numbered operation, "#<index> <what> <path below the root>".
    std::vector<std::string> operations() const;

    // The states the disk may come back in, without repeats; the first is
    // what a kill leaves, the second only what was durable. Meant for after
    // the power loss, once the engine has returned.
    std::vector<CrashImage> images() const;
    // Only what was made durable (also among `images()`, unless equal to the first).
    DiskImage durable_image() const;
    // Rewrites the folder tree below the root to `image`.
    static void restore(const std::filesystem::path& root, const DiskImage& image);

    Result<File> open(const std::filesystem::path& path, const OpenOptions& options) override;
    Result<void> write_all(File& file, std::span<const std::byte> data) override;
    Result<void> write_at(File& file, std::uint64_t offset, std::span<const std::byte> data) override;
    Result<void> set_length(File& file, std::uint64_t length) override;
    Result<void> set_permissions(File& file, std::uint32_t mode) override;
    Result<void> sync(File& file) override;
    Result<void> sync_file_system(File& file) override;
    Result<File> copy_file(const std::filesystem::path& from, const std::filesystem::path& to,
                           const CopyOptions& options) override;
    Result<std::uint64_t> copy_range(File& from, std::uint64_t from_offset, File& to, std::uint64_t to_offset,
                                     std::uint64_t length, const CopyOptions& options) override;
    Result<void> create_folders(const std::filesystem::path& folder) override;
    Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
    Result<void> remove_file(const std::filesystem::path& path) override;
    Result<void> remove_folder(const std::filesystem::path& path) override;
    Result<void> remove_tree(const std::filesystem::path& path) override;
    Result<bool> make_hard_link(const std::filesystem::path& existing, const std::filesystem::path& name) override;
    Result<void> make_symlink(const std::string& target, const std::filesystem::path& link) override;
    Result<void> set_permissions(const std::filesystem::path& path, std::uint32_t mode) override;
    Result<File> open_beneath(const FolderHandle& folder, const std::filesystem::path& relative,
                              const OpenOptions& options) override;
    Result<void> create_folders_beneath(const FolderHandle& folder, const std::filesystem::path& relative) override;
    Result<void> rename_beneath(const FolderHandle& folder, const std::filesystem::path& from,
                                const std::filesystem::path& to) override;
    Result<void> remove_file_beneath(const FolderHandle& folder, const std::filesystem::path& relative) override;
    Result<void> remove_folder_beneath(const FolderHandle& folder, const std::filesystem::path& relative) override;
    Result<void> remove_tree_beneath(const FolderHandle& folder, const std::filesystem::path& relative) override;
    Result<void> make_symlink_beneath(const std::string& target, const FolderHandle& folder,
                                      const std::filesystem::path& relative) override;
    Result<bool> make_hard_link_beneath(const FolderHandle& existing_folder, const std::filesystem::path& existing,
                                        const FolderHandle& folder, const std::filesystem::path& relative) override;
    Result<File> copy_file_beneath(File& from, const FolderHandle& folder, const std::filesystem::path& relative,
                                   const CopyOptions& options) override;

private:
    using NodeId = std::uint64_t;
    using Entries = std::map<std::string, NodeId>;
    using Identity = std::pair<std::uint64_t, std::uint64_t>;  // device, inode

    struct Node {
        char kind = 'f';
        std::string link_text;
        std::uint32_t created_mode = 0;  // a file's bits before any sync
        std::string folder_name;         // a folder's path below the root when it was made, for labels
    };
    struct Content {
        std::string bytes;
        std::uint32_t mode = 0;
    };
    // One change of folder entries. `touches` lists the folders it orders with.
    struct Record {
        enum class Kind { create, link, remove, rename } kind = Kind::create;
        NodeId folder = 0;         // create, link, remove: the folder; rename: the source folder
        std::string name{};
        NodeId to_folder = 0;      // rename only
        std::string to_name{};
        NodeId node = 0;
        bool makes_folder = false;  // create only
        std::vector<NodeId> touches{};
    };
    using Folders = std::map<NodeId, Entries>;

    // The path members with the real act given: by path or beneath a folder.
    Result<File> open_by(const std::filesystem::path& given, const OpenOptions& options,
                         FunctionRef<Result<File>()> act);
    Result<void> create_folders_by(const std::filesystem::path& given, FunctionRef<Result<void>()> act);
    Result<void> rename_by(const std::filesystem::path& given_from, const std::filesystem::path& given_to,
                           FunctionRef<Result<void>()> act);
    Result<void> remove_file_by(const std::filesystem::path& given, FunctionRef<Result<void>()> act);
    Result<void> remove_folder_by(const std::filesystem::path& given, FunctionRef<Result<void>()> act);
    Result<void> remove_tree_by(const std::filesystem::path& given, FunctionRef<Result<void>()> act);
    Result<File> copy_file_by(const std::filesystem::path& given, FunctionRef<Result<File>()> act);
    Result<bool> make_hard_link_by(const std::filesystem::path& given_existing,
                                   const std::filesystem::path& given_name, FunctionRef<Result<bool>()> act);
    Result<void> make_symlink_by(const std::string& target, const std::filesystem::path& given,
                                 FunctionRef<Result<void>()> act);
    // After a write that went through: fails its write-back when chosen.
    void note_write(const File& file);
    // Numbers one operation; an error once the power is gone (or goes now).
    std::optional<Error> begin(const std::string& what, const std::filesystem::path& path);
    bool inside(const std::filesystem::path& path) const;
    std::string below_root(const std::filesystem::path& path) const;
    NodeId node_at(const std::filesystem::path& path, bool follow) const;
    NodeId node_of(const File& file) const;
    NodeId adopt(const std::filesystem::path& path, char kind, std::string link_text);
    void record_create(const std::filesystem::path& path, char kind, std::string link_text = {});
    // Makes the records touching `folder` durable, with those they depend on.
    void commit_folder(NodeId folder);
    void commit_all();
    static void replay(Folders& folders, const Record& record);
    // Durable folders plus the pending records that `keep` leaves in, keeping
    // per-folder order: a record after a dropped one in a shared folder is
    // dropped too. Contents are the durable ones.
    DiskImage image_keeping(const std::vector<bool>& keep) const;
    DiskImage image_of(const Folders& folders) const;

    mutable std::mutex lock_;
    std::filesystem::path root_;
    SystemFileSystem real_;
    std::optional<std::size_t> lose_at_;
    std::optional<std::size_t> fail_at_;
    std::size_t next_index_ = 0;
    bool lost_ = false;
    std::vector<std::string> log_;
    DiskImage at_loss_;  // the real tree when the power went
    std::optional<std::string> fail_write_back_of_;
    std::set<std::uint64_t> failed_write_back_;             // files whose next sync fails
    std::set<std::pair<int, Identity>> folders_to_tell_;    // open folders whose next file-system sync fails

    NodeId next_node_ = 1;
    NodeId root_node_ = 0;
    std::map<Identity, NodeId> by_identity_;  // the current node of each inode
    std::map<NodeId, Node> nodes_;
    std::map<NodeId, Content> durable_contents_;
    Folders durable_folders_;
    std::vector<Record> pending_;
};

}  // namespace ostmere::test
