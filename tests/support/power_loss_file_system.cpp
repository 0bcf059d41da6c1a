/*
 * Runs file operations on the real disk while modelling what would outlast a power cut, and builds
 * the disks that could be found afterwards. A changing operation passes `begin`, which numbers it
 * and may refuse it, then acts through `real_`, then adds a `Record` to `pending_` if it changed a
 * name. `sync` and `sync_file_system` move records into `durable_folders_` and file bytes into
 * `durable_contents_`; `images` replays choices of the records still pending, and `restore` writes
 * such a disk out. Files are known by device and inode, so names under the root must change only
 * through this class.
 */
#include "support/power_loss_file_system.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/os_error.h"

namespace ostmere::test {

namespace fs = std::filesystem;

namespace {

struct Found {
    std::pair<std::uint64_t, std::uint64_t> identity;
    std::uint32_t mode = 0;
    char kind = '?';
};

// With `follow` a symbolic link is looked through; without it the link itself is described. Any
// failure of the call gives nullopt, not only an absent name.
std::optional<Found> look(const fs::path& path, bool follow) {
    struct stat record{};
    const int result = follow ? ::stat(path.c_str(), &record) : ::lstat(path.c_str(), &record);
    if (result != 0) return std::nullopt;
    const char kind = S_ISDIR(record.st_mode) ? 'd' : S_ISLNK(record.st_mode) ? 'l' : S_ISREG(record.st_mode) ? 'f' : '?';
    return Found{{record.st_dev, record.st_ino}, static_cast<std::uint32_t>(record.st_mode & 07777), kind};
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return std::move(out).str();
}

// Without a trailing separator, so that the last component is the name.
fs::path plain(const fs::path& path) {
    // "/r/a/./b/" becomes "/r/a/b/" here, whose filename is empty, and then "/r/a/b" below, whose
    // filename "b" is what the records store.
    fs::path normal = path.lexically_normal();
    if (!normal.has_filename() && normal.has_parent_path()) normal = normal.parent_path();
    return normal;
}

// Ends the process when the model no longer fits the disk, rather than returning an error that the
// code under test might handle and go on from. As it does not return, callers may use a looked-up
// value right after their check.
[[noreturn]] void broken(const std::string& what) {
    std::fprintf(stderr, "power loss file system: %s\n", what.c_str());
    std::abort();
}

// Marks every name but the smallest of each file with that smallest name.
void mark_second_names(DiskImage& image, const std::map<std::uint64_t, std::vector<std::string>>& names) {
    // A file with the names "b" and "a/x" gets `same_file_as` "a/x" on its entry "b", while "a/x"
    // stays unmarked. `restore` relies on the smallest name being the unmarked one, since it makes
    // entries in that order.
    for (const auto& [file, paths] : names) {
        if (paths.size() < 2) continue;
        const std::string first = *std::ranges::min_element(paths);
        for (const std::string& path : paths) {
            if (path != first) image[path].same_file_as = first;
        }
    }
}

}  // namespace

// Reads the real tree into an image keyed by the path below `root`. The walk does not enter
// folders through symbolic links, which are recorded by their text, so a link pointing out of the
// tree brings in nothing from there.
DiskImage read_disk_image(const fs::path& root) {
    DiskImage image;
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> files;
    std::map<std::uint64_t, std::vector<std::string>> names;
    for (auto walk = fs::recursive_directory_iterator(root); walk != fs::recursive_directory_iterator(); ++walk) {
        const fs::path& path = walk->path();
        const std::string below = path.lexically_relative(root).generic_string();
        auto found = look(path, false);
        if (!found) broken("cannot look at " + path.string());
        DiskEntry entry;
        entry.kind = found->kind;
        if (found->kind == 'l') {
            entry.content = fs::read_symlink(path).string();
        } else if (found->kind == 'f') {
            entry.content = read_all(path);
            entry.mode = found->mode;
            // The number offered is the map's size before the insert, so new files get 0, 1, 2,
            // and a second hard link gets back the number of its first name.
            const auto file = files.try_emplace(found->identity, files.size()).first->second;
            names[file].push_back(below);
        } else if (found->kind != 'd') {
            broken("neither file, link nor folder: " + path.string());
        }
        image[below] = std::move(entry);
    }
    mark_second_names(image, names);
    return image;
}

// The entry a newly created file would have: 0666 under a mask of 022 gives 0644. The mask can
// only be read by setting it, so it is set to 0 and put back. It belongs to the whole process, so
// no other thread may be creating files meanwhile.
DiskEntry created_file_entry(std::string content, std::uint32_t mode) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return DiskEntry{.kind = 'f', .mode = mode & ~static_cast<std::uint32_t>(mask), .content = std::move(content)};
}

// Takes everything already under the root as durable, names and contents alike, so a loss before
// the first operation leaves the starting tree. The walk gives a folder before what it holds,
// which lets `node_at` find each parent already adopted.
PowerLossFileSystem::PowerLossFileSystem(fs::path root) : root_(plain(fs::absolute(root))) {
    root_node_ = adopt(root_, 'd', {});
    durable_folders_[root_node_];
    for (auto walk = fs::recursive_directory_iterator(root_); walk != fs::recursive_directory_iterator(); ++walk) {
        const fs::path& path = walk->path();
        auto found = look(path, false);
        if (!found) broken("cannot look at " + path.string());
        NodeId node = 0;
        if (auto known = by_identity_.find(found->identity); known != by_identity_.end()) {
            node = known->second;  // another name of a file already seen
        } else {
            node = adopt(path, found->kind, found->kind == 'l' ? fs::read_symlink(path).string() : std::string());
            if (found->kind == 'd') durable_folders_[node];
            if (found->kind == 'f') durable_contents_[node] = Content{read_all(path), found->mode};
        }
        durable_folders_[node_at(path.parent_path(), true)][path.filename().string()] = node;
    }
}

// With 3, the operation logged as #3 and all after it are refused. A number already passed takes
// effect at the next operation.
void PowerLossFileSystem::lose_power_at(std::size_t index) {
    std::lock_guard guard(lock_);
    lose_at_ = index;
}

// Only the operation with exactly this number fails and later ones go on; a number already passed
// does nothing.
void PowerLossFileSystem::fail_at(std::size_t index) {
    std::lock_guard guard(lock_);
    fail_at_ = index;
}

bool PowerLossFileSystem::power_lost() const {
    std::lock_guard guard(lock_);
    return lost_;
}

// Counts refused operations and those outside the root too, but not opens that only read. The
// count from a run without a loss bounds the numbers worth giving to `lose_power_at`.
std::size_t PowerLossFileSystem::operation_count() const {
    std::lock_guard guard(lock_);
    return next_index_;
}

std::vector<std::string> PowerLossFileSystem::operations() const {
    std::lock_guard guard(lock_);
    return log_;
}

// Arms one failure: the next matching write succeeds, and the error shows up in a later sync. The
// prefix is compared as text with the path below the root, so "a" matches both "a/x" and "ab".
void PowerLossFileSystem::fail_write_back_of(std::string prefix) {
    std::lock_guard guard(lock_);
    fail_write_back_of_ = std::move(prefix);
}

// Called with the lock held, after a write has succeeded. The first match disarms the failure,
// then marks the file for `sync` and the folders open at that moment for `sync_file_system`.
void PowerLossFileSystem::note_write(const File& file) {
    if (!fail_write_back_of_ || !inside(file.path()) || !below_root(file.path()).starts_with(*fail_write_back_of_)) {
        return;
    }
    fail_write_back_of_.reset();
    failed_write_back_.insert(node_of(file));
    // Identities, not only numbers: a descriptor number may come back for
    // another folder opened later, which must not hear of this error.
    for (const auto& descriptor : fs::directory_iterator("/proc/self/fd")) {
        auto found = look(descriptor.path(), true);
        if (found && found->kind == 'd') {
            folders_to_tell_.emplace(std::stoi(descriptor.path().filename().string()), found->identity);
        }
    }
}

// Each changing operation calls this with the lock held, before it touches the disk; a returned
// error means it must not act. The number is used up even when the operation is refused or the
// real call fails later.
std::optional<Error> PowerLossFileSystem::begin(const std::string& what, const fs::path& path) {
    const std::size_t index = next_index_++;
    // The snapshot is taken before this operation acts, and only once, so `images` keeps
    // describing the moment of the loss whatever happens to the root later.
    if (!lost_ && lose_at_ && index >= *lose_at_) {
        lost_ = true;
        at_loss_ = read_disk_image(root_);
    }
    const bool failed = !lost_ && fail_at_ == index;
    log_.push_back("#" + std::to_string(index) + " " + what + " " + below_root(path) +
                   (lost_ ? " (no power)" : failed ? " (failed)" : ""));
    if (lost_ || failed) return os_error(EIO, path);
    return std::nullopt;
}

// Decided on the text of the path, without resolving links: under the root "/r", "/r/a/../../x"
// becomes "../x" and is outside, while the root itself becomes "." and is inside.
bool PowerLossFileSystem::inside(const fs::path& path) const {
    const fs::path relative = fs::absolute(path).lexically_normal().lexically_relative(root_);
    return !relative.empty() && *relative.begin() != "..";
}

std::string PowerLossFileSystem::below_root(const fs::path& path) const {
    if (!inside(path)) return path.string();
    return fs::absolute(path).lexically_normal().lexically_relative(root_).generic_string();
}

// Callers follow links for a parent folder, which may be reached through one, but not for the last
// component, where the link itself is what changes.
PowerLossFileSystem::NodeId PowerLossFileSystem::node_at(const fs::path& path, bool follow) const {
    auto found = look(path, follow);
    if (!found) broken("no file at " + path.string());
    auto node = by_identity_.find(found->identity);
    if (node == by_identity_.end()) broken("a file made behind the double's back: " + path.string());
    return node->second;
}

// Goes by the descriptor, so it still finds the file after a rename or removal. Returns 0 for a
// file the model does not know, which `sync` takes as outside the root.
PowerLossFileSystem::NodeId PowerLossFileSystem::node_of(const File& file) const {
    struct stat record{};
    if (::fstat(file.descriptor(), &record) != 0) return 0;
    auto node = by_identity_.find({record.st_dev, record.st_ino});
    return node == by_identity_.end() ? 0 : node->second;
}

// Gives what is at `path`, which must already be on the disk, a node of its own. Numbers are not
// reused, so older records still mean the old file when its inode comes back. A folder's name is
// kept for labels only and does not follow renames.
PowerLossFileSystem::NodeId PowerLossFileSystem::adopt(const fs::path& path, char kind, std::string link_text) {
    auto found = look(path, false);
    if (!found) broken("no file at " + path.string());
    const NodeId node = next_node_++;
    by_identity_[found->identity] = node;  // an inode number may come back for a new file
    nodes_[node] = Node{kind, std::move(link_text), found->mode, kind == 'd' ? below_root(path) : std::string()};
    return node;
}

void PowerLossFileSystem::record_create(const fs::path& path, char kind, std::string link_text) {
    const NodeId folder = node_at(path.parent_path(), true);
    const NodeId node = adopt(path, kind, std::move(link_text));
    Record record{.kind = Record::Kind::create, .folder = folder, .name = path.filename().string(), .node = node};
    record.touches = {folder};
    // A new folder's record belongs to the folder as well as to its parent, so syncing the new
    // folder also makes its own name durable, and nothing inside it can outlast a dropped
    // creation.
    if (kind == 'd') {
        record.makes_folder = true;
        record.touches.push_back(node);
    }
    pending_.push_back(std::move(record));
}

void PowerLossFileSystem::commit_folder(NodeId folder) {
    // Backwards: a record joins when it shares a folder with one that
    // joined after it; its other folders then order the records before it.
    std::set<NodeId> ordered{folder};
    std::vector<bool> durable(pending_.size(), false);
    // Say 0 creates x in the root, 1 folder a in the root, 2 y in the root and 3 f in a. Syncing a
    // takes 3, passes over 2, takes 1, which adds the root, and then takes 0. Only y stays
    // pending.
    for (std::size_t i = pending_.size(); i-- > 0;) {
        const Record& record = pending_[i];
        if (std::ranges::none_of(record.touches, [&](NodeId f) { return ordered.contains(f); })) continue;
        durable[i] = true;
        ordered.insert(record.touches.begin(), record.touches.end());
    }
    std::vector<Record> still_pending;
    // Replayed oldest first, since a later record may rename or remove what an earlier one made.
    for (std::size_t i = 0; i < pending_.size(); ++i) {
        if (durable[i]) {
            replay(durable_folders_, pending_[i]);
        } else {
            still_pending.push_back(std::move(pending_[i]));
        }
    }
    pending_ = std::move(still_pending);
}

void PowerLossFileSystem::commit_all() {
    for (const Record& record : pending_) replay(durable_folders_, record);
    pending_.clear();
}

// Applies one record to a set of folder listings, either the durable ones or a copy made for an
// image. A listing maps names to nodes, so a create, link or rename onto a taken name replaces it.
void PowerLossFileSystem::replay(Folders& folders, const Record& record) {
    switch (record.kind) {
        case Record::Kind::create:
            folders[record.folder][record.name] = record.node;
            if (record.makes_folder) folders[record.node];
            break;
        case Record::Kind::link:
            folders[record.folder][record.name] = record.node;
            break;
        case Record::Kind::remove:
            folders[record.folder].erase(record.name);
            break;
        case Record::Kind::rename:
            // Erased before the new name is set, so that a rename onto the same folder and name
            // keeps the entry.
            folders[record.folder].erase(record.name);
            folders[record.to_folder][record.to_name] = record.node;
            break;
    }
}

// Walks the given listings from the root, so only what has a name there shows up: a file synced
// without its folder may be missing. Contents come from each file's last sync, not from the disk.
DiskImage PowerLossFileSystem::image_of(const Folders& folders) const {
    DiskImage image;
    std::map<std::uint64_t, std::vector<std::string>> names;
    std::set<NodeId> entered;
    std::function<void(NodeId, const std::string&)> walk = [&](NodeId folder, const std::string& prefix) {
        auto entries = folders.find(folder);
        if (entries == folders.end() || !entered.insert(folder).second) return;
        for (const auto& [name, node_id] : entries->second) {
            const std::string path = prefix.empty() ? name : prefix + "/" + name;
            const Node& node = nodes_.at(node_id);
            DiskEntry entry;
            entry.kind = node.kind;
            if (node.kind == 'l') {
                entry.content = node.link_text;
            } else if (node.kind == 'f') {
                if (auto content = durable_contents_.find(node_id); content != durable_contents_.end()) {
                    entry.content = content->second.bytes;
                    entry.mode = content->second.mode;
                } else {
                    entry.mode = node.created_mode;  // never synced: back to empty
                }
                names[node_id].push_back(path);
            }
            image[path] = std::move(entry);
            if (node.kind == 'd') walk(node_id, path);
        }
    };
    walk(root_node_, "");
    mark_second_names(image, names);
    return image;
}

// Replays the chosen pending records on a copy, so the model is unchanged. `keep` needs one flag
// for each pending record, and the caller holds the lock.
DiskImage PowerLossFileSystem::image_keeping(const std::vector<bool>& keep) const {
    Folders folders = durable_folders_;
    std::set<NodeId> held_back;  // folders with a dropped record: the rest of theirs wait behind it
    for (std::size_t i = 0; i < pending_.size(); ++i) {
        const Record& record = pending_[i];
        // Suppose 0 creates folder a in the root and 1 creates f in a, and only 1 is to be kept.
        // Dropping 0 holds back the root and a, so 1 is blocked too and holds back its own folders
        // in turn.
        const bool blocked = std::ranges::any_of(record.touches, [&](NodeId f) { return held_back.contains(f); });
        if (keep[i] && !blocked) {
            replay(folders, record);
        } else {
            held_back.insert(record.touches.begin(), record.touches.end());
        }
    }
    return image_of(folders);
}

// Gives distinct disks that a loss could leave: up to three general ones, then up to two for each
// folder with pending records. Of several equal disks the first label stays. This is a selection,
// not every combination the model allows.
std::vector<CrashImage> PowerLossFileSystem::images() const {
    std::lock_guard guard(lock_);
    std::vector<CrashImage> result;
    std::set<DiskImage> seen;
    auto add = [&](std::string label, DiskImage disk) {
        if (seen.insert(disk).second) result.push_back(CrashImage{std::move(label), std::move(disk)});
    };
    add("every change (as after a kill)", lost_ ? at_loss_ : read_disk_image(root_));
    add("only what was synced", image_keeping(std::vector<bool>(pending_.size(), false)));
    add("every folder change, only synced contents", image_keeping(std::vector<bool>(pending_.size(), true)));

    std::vector<NodeId> folders;  // with pending records, in order of their first one
    for (const Record& record : pending_) {
        for (NodeId folder : record.touches) {
            if (std::ranges::find(folders, folder) == folders.end()) folders.push_back(folder);
        }
    }
    for (NodeId folder : folders) {
        auto touches = [folder](const Record& record) {
            return std::ranges::find(record.touches, folder) != record.touches.end();
        };
        std::vector<bool> all_but(pending_.size());
        for (std::size_t i = 0; i < pending_.size(); ++i) all_but[i] = !touches(pending_[i]);
        const std::string name = nodes_.at(folder).folder_name;
        add("every folder change but those of " + name, image_keeping(all_but));

        // Only this folder's, with what they depend on: as if it alone was synced.
        std::set<NodeId> ordered{folder};
        std::vector<bool> only(pending_.size(), false);
        // The same backward gathering as in `commit_folder`, so the two must change together. An
        // earlier record that shares a folder with a chosen one is chosen too, so `image_keeping`
        // blocks none of them.
        for (std::size_t i = pending_.size(); i-- > 0;) {
            const Record& record = pending_[i];
            if (std::ranges::none_of(record.touches, [&](NodeId f) { return ordered.contains(f); })) continue;
            only[i] = true;
            ordered.insert(record.touches.begin(), record.touches.end());
        }
        add("only the folder changes of " + name, image_keeping(only));
    }
    return result;
}

DiskImage PowerLossFileSystem::durable_image() const {
    std::lock_guard guard(lock_);
    return image_keeping(std::vector<bool>(pending_.size(), false));
}

// Empties the root without removing it, then makes the entries. File modes are set exactly, past
// the process's mask, while folders get the default mode, as images record none for them.
void PowerLossFileSystem::restore(const fs::path& root, const DiskImage& image) {
    for (const auto& child : fs::directory_iterator(root)) fs::remove_all(child.path());
    // Map order puts every folder before what it holds, and a file's
    // smallest name before its others.
    for (const auto& [below, entry] : image) {
        const fs::path path = root / below;
        switch (entry.kind) {
            case 'd':
                fs::create_directory(path);
                break;
            case 'l':
                fs::create_symlink(entry.content, path);
                break;
            case 'f':
                if (!entry.same_file_as.empty()) {
                    fs::create_hard_link(root / entry.same_file_as, path);
                    break;
                }
                {
                    // The mode is set after the write, once the stream is closed, because a mode
                    // such as 0444 could stop the file from being opened for writing.
                    std::ofstream out(path, std::ios::binary | std::ios::trunc);
                    out.write(entry.content.data(), static_cast<std::streamsize>(entry.content.size()));
                    if (!out) broken("cannot write " + path.string());
                }
                fs::permissions(path, static_cast<fs::perms>(entry.mode), fs::perm_options::replace);
                break;
            default:
                broken("unknown kind in an image: " + below);
        }
    }
}

// --- the operations -------------------------------------------------------------

Result<File> PowerLossFileSystem::open(const fs::path& given, const OpenOptions& options) {
    return open_by(given, options, [&] { return real_.open(given, options); });
}

// Shared by `open` and `open_beneath`: the path feeds the model and `act` does the real open. An
// open that only reads is neither counted nor refused, even after the loss.
Result<File> PowerLossFileSystem::open_by(const fs::path& given, const OpenOptions& options,
                                          FunctionRef<Result<File>()> act) {
    const fs::path path = plain(given);
    const bool changes = options.access != OpenOptions::Access::read || options.create || options.truncate;
    if (!changes) return act();
    std::lock_guard guard(lock_);
    if (auto refused = begin("open for writing", path)) return std::unexpected(std::move(*refused));
    // Must be asked before `act`, as afterwards a new file and an old one look alike. Truncating
    // an old file adds no record: its last synced bytes stay durable until the next sync.
    const bool existed = look(path, false).has_value();
    auto file = act();
    if (file && !existed && inside(path)) record_create(path, 'f');
    return file;
}

// The bytes reach the real file at once but not the model, which reads the whole file again when
// it is synced. Hence a write adds no record.
Result<void> PowerLossFileSystem::write_all(File& file, std::span<const std::byte> data) {
    std::lock_guard guard(lock_);
    if (auto refused = begin("write " + std::to_string(data.size()) + " bytes to", file.path())) {
        return std::unexpected(std::move(*refused));
    }
    auto written = real_.write_all(file, data);
    if (written) note_write(file);
    return written;
}

Result<void> PowerLossFileSystem::write_at(File& file, std::uint64_t offset, std::span<const std::byte> data) {
    std::lock_guard guard(lock_);
    if (auto refused = begin("write " + std::to_string(data.size()) + " bytes at " + std::to_string(offset) + " to",
                             file.path())) {
        return std::unexpected(std::move(*refused));
    }
    auto written = real_.write_at(file, offset, data);
    if (written) note_write(file);
    return written;
}

Result<void> PowerLossFileSystem::set_length(File& file, std::uint64_t length) {
    std::lock_guard guard(lock_);
    if (auto refused = begin("set length " + std::to_string(length) + " of", file.path())) {
        return std::unexpected(std::move(*refused));
    }
    // A change of length does not set off an armed write-back failure, unlike the two writes
    // above.
    return real_.set_length(file, length);
}

Result<void> PowerLossFileSystem::set_permissions(File& file, std::uint32_t mode) {
    std::lock_guard guard(lock_);
    if (auto refused = begin("set permissions of", file.path())) return std::unexpected(std::move(*refused));
    return real_.set_permissions(file, mode);
}

// Syncing a file makes its bytes and mode durable but not its name; syncing a folder makes names
// durable but not the bytes of the files in it. A new file needs both to be found whole after a
// loss.
Result<void> PowerLossFileSystem::sync(File& file) {
    std::lock_guard guard(lock_);
    if (auto refused = begin("sync", file.path())) return std::unexpected(std::move(*refused));
    // Durability is this double's model, and the power never goes out for
    // real: the system is not asked (its syncs would cost seconds per run).
    const NodeId node = node_of(file);
    if (node == 0) return real_.sync(file);  // outside the root
    // Erasing the mark tells the error once: this sync saves nothing, and the next one of the same
    // file goes through as usual.
    if (failed_write_back_.erase(node) > 0) return std::unexpected(os_error(EIO, file.path()));
    if (nodes_.at(node).kind == 'd') {
        commit_folder(node);
    } else {
        // Read through the descriptor's own link: the file may be open for
        // writing only, or have another name by now.
        const fs::path readable = "/proc/self/fd/" + std::to_string(file.descriptor());
        auto found = look(readable, true);
        if (!found) broken("cannot look at a synced file");
        durable_contents_[node] = Content{read_all(readable), found->mode};
    }
    return {};
}

Result<void> PowerLossFileSystem::sync_file_system(File& file) {
    std::lock_guard guard(lock_);
    if (auto refused = begin("sync the file system through", file.path())) {
        return std::unexpected(std::move(*refused));
    }
    if (!inside(file.path())) return real_.sync_file_system(file);
    // Only a folder descriptor that was open during the failed write hears of it, once, and
    // nothing becomes durable in that call. Number and identity must both match.
    if (auto found = look("/proc/self/fd/" + std::to_string(file.descriptor()), true);
        found && folders_to_tell_.erase({file.descriptor(), found->identity}) > 0) {
        return std::unexpected(os_error(EIO, file.path()));
    }
    commit_all();
    for (auto walk = fs::recursive_directory_iterator(root_); walk != fs::recursive_directory_iterator(); ++walk) {
        auto found = look(walk->path(), false);
        if (!found || found->kind != 'f') continue;
        auto node = by_identity_.find(found->identity);
        if (node == by_identity_.end()) broken("a file made behind the double's back: " + walk->path().string());
        durable_contents_[node->second] = Content{read_all(walk->path()), found->mode};
    }
    return {};
}

Result<File> PowerLossFileSystem::copy_file(const fs::path& from, const fs::path& given, const CopyOptions& options) {
    return copy_file_by(given, [&] { return real_.copy_file(from, given, options); });
}

// The new name is recorded, but the copied bytes are not durable until the file is synced. This
// copy does not set off an armed write-back failure, whereas `copy_range` does.
Result<File> PowerLossFileSystem::copy_file_by(const fs::path& given, FunctionRef<Result<File>()> act) {
    const fs::path to = plain(given);
    std::lock_guard guard(lock_);
    if (auto refused = begin("copy into", to)) return std::unexpected(std::move(*refused));
    const bool existed = look(to, false).has_value();
    auto file = act();
    if (file && !existed && inside(to)) record_create(to, 'f');
    return file;
}

Result<std::uint64_t> PowerLossFileSystem::copy_range(File& from, std::uint64_t from_offset, File& to,
                                                      std::uint64_t to_offset, std::uint64_t length,
                                                      const CopyOptions& options) {
    std::lock_guard guard(lock_);
    if (auto refused = begin("copy " + std::to_string(length) + " bytes at " + std::to_string(to_offset) + " into",
                             to.path())) {
        return std::unexpected(std::move(*refused));
    }
    auto copied = real_.copy_range(from, from_offset, to, to_offset, length, options);
    if (copied) note_write(to);
    return copied;
}

Result<void> PowerLossFileSystem::create_folders(const fs::path& given) {
    return create_folders_by(given, [&] { return real_.create_folders(given); });
}

// All the folders made count as one operation, but each gets its own record.
Result<void> PowerLossFileSystem::create_folders_by(const fs::path& given, FunctionRef<Result<void>()> act) {
    const fs::path folder = plain(given);
    std::lock_guard guard(lock_);
    if (auto refused = begin("create folders", folder)) return std::unexpected(std::move(*refused));
    std::vector<fs::path> missing;  // deepest first
    // With only the root present, a/b/c collects a/b/c, a/b and a. The loop after `act` goes
    // through them backwards, so each parent has its node before its child is recorded. The inner
    // check stops at "/", which is its own parent.
    for (fs::path path = folder; !path.empty() && !look(path, true); path = path.parent_path()) {
        missing.push_back(path);
        if (path == path.parent_path()) break;
    }
    auto created = act();
    for (auto path = missing.rbegin(); path != missing.rend(); ++path) {
        // Looked up rather than taken from `created`, since a call that failed halfway may still
        // have made some of them.
        if (inside(*path) && look(*path, false)) record_create(*path, 'd');
    }
    return created;
}

Result<void> PowerLossFileSystem::rename(const fs::path& given_from, const fs::path& given_to) {
    return rename_by(given_from, given_to, [&] { return real_.rename(given_from, given_to); });
}

Result<void> PowerLossFileSystem::rename_by(const fs::path& given_from, const fs::path& given_to, FunctionRef<Result<void>()> act) {
    const fs::path from = plain(given_from);
    const fs::path to = plain(given_to);
    std::lock_guard guard(lock_);
    if (auto refused = begin("rename " + below_root(from) + " to", to)) return std::unexpected(std::move(*refused));
    // A move across the root's edge reaches the disk but not the model, so both ends belong
    // inside. A missing source is left to `act`, which gives the real error.
    if (!inside(from) || !inside(to) || !look(from, false)) return act();
    // Nodes are looked up before `act`, since `from` is gone afterwards. One record covers both
    // folders, so syncing either makes the whole move durable.
    Record record{.kind = Record::Kind::rename,
                  .folder = node_at(from.parent_path(), true),
                  .name = from.filename().string(),
                  .to_folder = node_at(to.parent_path(), true),
                  .to_name = to.filename().string(),
                  .node = node_at(from, false)};
    record.touches = {record.folder, record.to_folder};
    auto renamed = act();
    if (renamed) pending_.push_back(std::move(record));
    return renamed;
}

Result<void> PowerLossFileSystem::remove_file(const fs::path& given) {
    return remove_file_by(given, [&] { return real_.remove_file(given); });
}

Result<void> PowerLossFileSystem::remove_file_by(const fs::path& given, FunctionRef<Result<void>()> act) {
    const fs::path path = plain(given);
    std::lock_guard guard(lock_);
    if (auto refused = begin("remove", path)) return std::unexpected(std::move(*refused));
    if (!inside(path) || !look(path, false)) return act();
    const NodeId folder = node_at(path.parent_path(), true);
    Record record{.kind = Record::Kind::remove, .folder = folder, .name = path.filename().string(),
                  .node = node_at(path, false)};
    // The file's synced bytes stay in `durable_contents_`, so an image without this record shows
    // the file again with them.
    record.touches = {folder};
    auto removed = act();
    if (removed) pending_.push_back(std::move(record));
    return removed;
}

Result<void> PowerLossFileSystem::remove_folder(const fs::path& given) {
    return remove_folder_by(given, [&] { return real_.remove_folder(given); });
}

Result<void> PowerLossFileSystem::remove_folder_by(const fs::path& given, FunctionRef<Result<void>()> act) {
    const fs::path path = plain(given);
    std::lock_guard guard(lock_);
    if (auto refused = begin("remove folder", path)) return std::unexpected(std::move(*refused));
    if (!inside(path) || !look(path, false)) return act();
    const NodeId folder = node_at(path.parent_path(), true);
    Record record{.kind = Record::Kind::remove, .folder = folder, .name = path.filename().string(),
                  .node = node_at(path, false)};
    // Touching the removed folder too ties this record to those made inside it: if the removal of
    // a/f is dropped, that of a is blocked as well.
    record.touches = {folder, record.node};
    auto removed = act();
    if (removed) pending_.push_back(std::move(record));
    return removed;
}

Result<void> PowerLossFileSystem::remove_tree(const fs::path& given) {
    return remove_tree_by(given, [&] { return real_.remove_tree(given); });
}

Result<void> PowerLossFileSystem::remove_tree_by(const fs::path& given, FunctionRef<Result<void>()> act) {
    const fs::path path = plain(given);
    std::lock_guard guard(lock_);
    if (auto refused = begin("remove tree", path)) return std::unexpected(std::move(*refused));
    if (!inside(path)) return act();
    // Every entry, what a folder holds before the folder. The walk meets
    // names in whatever order the folder lists them; the records take the
    // order least kind to a journal: in each folder its files (a journal,
    // say) go before its subfolders (the backups it describes).
    std::vector<std::pair<fs::path, Record>> entries;
    // Must run before `act`, while the nodes can still be looked up. A tree t holding the file j
    // and a folder b with x in it gives j, b/x, b, t.
    std::function<void(const fs::path&)> collect = [&](const fs::path& entry) {
        auto found = look(entry, false);
        if (!found) return;
        if (found->kind == 'd') {
            std::vector<fs::path> files;
            std::vector<fs::path> folders;
            for (const auto& child : fs::directory_iterator(entry)) {
                // `symlink_status` keeps a link to a folder among the files, so the walk does not
                // leave the tree through it.
                const bool folder = fs::symlink_status(child.path()).type() == fs::file_type::directory;
                (folder ? folders : files).push_back(child.path());
            }
            std::ranges::sort(files);
            std::ranges::sort(folders);
            for (const fs::path& file : files) collect(file);
            for (const fs::path& folder : folders) collect(folder);
        }
        const NodeId folder = node_at(entry.parent_path(), true);
        Record record{.kind = Record::Kind::remove, .folder = folder, .name = entry.filename().string(),
                      .node = node_at(entry, false)};
        record.touches = {folder};
        if (found->kind == 'd') record.touches.push_back(record.node);
        entries.emplace_back(entry, std::move(record));
    };
    collect(path);
    auto removed = act();
    for (auto& [entry, record] : entries) {
        // Only names that are really gone are recorded, so a removal that failed halfway leaves
        // the model in step with the disk.
        if (!look(entry, false)) pending_.push_back(std::move(record));
    }
    return removed;
}

Result<bool> PowerLossFileSystem::make_hard_link(const fs::path& given_existing, const fs::path& given_name) {
    return make_hard_link_by(given_existing, given_name, [&] { return real_.make_hard_link(given_existing, given_name); });
}

Result<bool> PowerLossFileSystem::make_hard_link_by(const fs::path& given_existing, const fs::path& given_name, FunctionRef<Result<bool>()> act) {
    const fs::path existing = plain(given_existing);
    const fs::path name = plain(given_name);
    std::lock_guard guard(lock_);
    if (auto refused = begin("link " + below_root(existing) + " as", name)) {
        return std::unexpected(std::move(*refused));
    }
    if (!inside(existing) || !inside(name) || !look(existing, false)) return act();
    Record record{.kind = Record::Kind::link,
                  .folder = node_at(name.parent_path(), true),
                  .name = name.filename().string(),
                  .node = node_at(existing, false)};
    // The existing name's folder is touched as well, so that syncing the new name's folder also
    // brings in a still pending creation of the file.
    record.touches = {record.folder, node_at(existing.parent_path(), true)};
    auto linked = act();
    if (linked && *linked) pending_.push_back(std::move(record));
    return linked;
}

Result<void> PowerLossFileSystem::make_symlink(const std::string& target, const fs::path& given) {
    return make_symlink_by(target, given, [&] { return real_.make_symlink(target, given); });
}

// The target is kept as text in the node and not resolved. It becomes durable with the link's name
// and needs no sync of its own.
Result<void> PowerLossFileSystem::make_symlink_by(const std::string& target, const fs::path& given, FunctionRef<Result<void>()> act) {
    const fs::path link = plain(given);
    std::lock_guard guard(lock_);
    if (auto refused = begin("make link", link)) return std::unexpected(std::move(*refused));
    auto made = act();
    if (made && inside(link)) record_create(link, 'l', target);
    return made;
}

// Changes no name, so it adds no record; a file's new mode becomes durable when the file is next
// synced.
Result<void> PowerLossFileSystem::set_permissions(const fs::path& path, std::uint32_t mode) {
    std::lock_guard guard(lock_);
    if (auto refused = begin("set permissions of", path)) return std::unexpected(std::move(*refused));
    return real_.set_permissions(path, mode);
}

// Beneath a held folder: the model follows the full paths, the real file
// system acts beneath the folder (so the kernel's rule still holds there).

Result<File> PowerLossFileSystem::open_beneath(const FolderHandle& folder, const fs::path& relative,
                                               const OpenOptions& options) {
    return open_by(folder.path() / relative, options, [&] { return real_.open_beneath(folder, relative, options); });
}

Result<void> PowerLossFileSystem::create_folders_beneath(const FolderHandle& folder, const fs::path& relative) {
    return create_folders_by(folder.path() / relative, [&] { return real_.create_folders_beneath(folder, relative); });
}

Result<void> PowerLossFileSystem::rename_beneath(const FolderHandle& folder, const fs::path& from, const fs::path& to) {
    return rename_by(folder.path() / from, folder.path() / to, [&] { return real_.rename_beneath(folder, from, to); });
}

Result<void> PowerLossFileSystem::remove_file_beneath(const FolderHandle& folder, const fs::path& relative) {
    return remove_file_by(folder.path() / relative, [&] { return real_.remove_file_beneath(folder, relative); });
}

Result<void> PowerLossFileSystem::remove_folder_beneath(const FolderHandle& folder, const fs::path& relative) {
    return remove_folder_by(folder.path() / relative, [&] { return real_.remove_folder_beneath(folder, relative); });
}

Result<void> PowerLossFileSystem::remove_tree_beneath(const FolderHandle& folder, const fs::path& relative) {
    // `remove_tree_by` walks the joined path to collect its records, so `folder.path()` must still
    // lead to the held folder.
    return remove_tree_by(folder.path() / relative, [&] { return real_.remove_tree_beneath(folder, relative); });
}

Result<void> PowerLossFileSystem::make_symlink_beneath(const std::string& target, const FolderHandle& folder,
                                                       const fs::path& relative) {
    return make_symlink_by(target, folder.path() / relative,
                           [&] { return real_.make_symlink_beneath(target, folder, relative); });
}

Result<bool> PowerLossFileSystem::make_hard_link_beneath(const FolderHandle& existing_folder, const fs::path& existing,
                                                         const FolderHandle& folder, const fs::path& relative) {
    return make_hard_link_by(existing_folder.path() / existing, folder.path() / relative,
                             [&] { return real_.make_hard_link_beneath(existing_folder, existing, folder, relative); });
}

Result<File> PowerLossFileSystem::copy_file_beneath(File& from, const FolderHandle& folder, const fs::path& relative,
                                                    const CopyOptions& options) {
    // The source is only read and does not enter the model, so the log names the destination
    // alone.
    return copy_file_by(folder.path() / relative, [&] { return real_.copy_file_beneath(from, folder, relative, options); });
}

}  // namespace ostmere::test
