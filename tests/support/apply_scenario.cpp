/*
 * Builds the client folders that update tests start from and the snapshots they compare
 * afterwards. One fixed scenario describes an old build, a new build, the files to fetch and files
 * belonging to the player. prepare_scenario writes the old state and the staged downloads to disk;
 * client_snapshot then reads what an update left, and build_snapshot gives the expected tree by
 * writing a build into a fresh folder. Player files are left out of client_snapshot and examined
 * through player_files_in.
 */
#include "support/apply_scenario.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>

#include "base/sha256.h"
#include "support/manifest_builder.h"
#include "support/zip_builder.h"
#include "support/temp_folder.h"
#include "updater/install/client_folder.h"

namespace ostmere::test {
namespace {

// Aborts the whole test program when the file can't be opened, as a test on a half-prepared folder
// would give misleading results.
void write_text(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) {
        std::cerr << "cannot write " << path << '\n';
        std::abort();
    }
}

void place(const std::filesystem::path& path, const BuildFile& file) {
    std::filesystem::create_directories(path.parent_path());
    // Removes the old entry itself, even if it is a link. Otherwise create_symlink would fail on
    // an existing path, and write_text would write through a link into its target.
    std::filesystem::remove(path);
    if (file.link) {
        std::filesystem::create_symlink(file.content, path);
        // Returns before setting permissions, which would follow the link; the scenario's link
        // targets need not exist.
        return;
    }
    write_text(path, file.content);
    // Set explicitly so that the mode doesn't depend on the umask of whoever runs the tests.
    std::filesystem::permissions(path, file.executable ? std::filesystem::perms(0755) : std::filesystem::perms(0644));
}

ApplyScenario make_scenario() {
    const std::string data = "Tessil.app/Contents/Resources/Data/";
    ApplyScenario scenario;
    // Fields are path, content, executable, link; for a link the content is its target. Against
    // the new build this list covers changed content, dropped files, an untouched file, a script
    // that only gains its executable bit, and a link that changes target.
    scenario.old_files = {
        {"Tessil.app/Contents/MacOS/Tessil", "old executable", true, false},
        {data + "a.dat", "old a", false, false},
        {data + "gone.dat", "dropped by the new build", false, false},
        {data + "old/x.dat", "dropped with its folder", false, false},
        {data + "keep.dat", "unchanged", false, false},
        {data + "run.sh", "#!/bin/sh\n", false, false},
        {"Tessil.app/Contents/lib", "Frameworks/libA", false, true},
    };
    scenario.new_files = {
        {"Tessil.app/Contents/MacOS/Tessil", "new executable", true, false},
        {data + "a.dat", "new a, longer than before", false, false},
        {data + "keep.dat", "unchanged", false, false},
        {data + "run.sh", "#!/bin/sh\n", true, false},
        {"Tessil.app/Contents/lib", "Frameworks/libB", false, true},
        {"Tessil.app/Contents/current", "Resources", false, true},
        {data + "new/b.dat", "in a new folder", false, false},
        {data + "c.dat", "added", false, false},
    };
    // The notes lie in `old/`, whose only build file is dropped, so removing that folder whole
    // would destroy them.
    scenario.player_files = {
        {"saves/slot1", "a player's saved game", false, false},
        {data + "old/notes.txt", "the player's notes", false, false},
    };
    scenario.old_build = manifest_of("1.0.0", scenario.old_files);
    scenario.new_build = manifest_of("2.0.0", scenario.new_files);
    for (const BuildFile& file : scenario.new_files) {
        // Only keep.dat is the same in both builds. run.sh is still fetched because its mode
        // differs. Both lists grow together, so index i means the same file in each: with keep.dat
        // skipped, run.sh is 2.
        if (file.path == data + "keep.dat") continue;
        scenario.fetch_list.push_back(entry_of(file));
        scenario.fetched_files.push_back(file);
    }
    return scenario;
}

}  // namespace

// For a link, size and hash describe the target text: "Frameworks/libB" gives size 15.
FileEntry entry_of(const BuildFile& file) {
    FileEntry entry;
    entry.path = file.path;
    entry.size = file.content.size();
    entry.sha256 = sha256_hex(file.content);
    entry.executable = file.executable;
    if (file.link) entry.link = file.content;
    return entry;
}

Manifest manifest_of(const std::string& version, const std::vector<BuildFile>& files) {
    ManifestBuilder builder;
    builder.version(version);
    for (const BuildFile& file : files) {
        if (file.link) {
            builder.link(file.path, file.content);
        } else {
            builder.file(file.path, file.content, file.executable);
        }
    }
    return builder.build();
}

// Writes the archive to `scratch` and returns its bytes. The file stays there, so the caller has
// to supply a path it can spare.
std::string package_of(const std::vector<BuildFile>& files, const std::filesystem::path& scratch) {
    std::vector<ZipEntrySpec> entries;
    for (const BuildFile& file : files) {
        // The modes include the regular-file type bits (0100000) besides the permissions.
        entries.push_back(file.link ? link_entry(file.path, file.content)
                                    : file_entry(file.path, file.content, file.executable ? 0100755 : 0100644));
    }
    EXPECT_TRUE(write_zip(scratch, entries));
    std::ifstream in(scratch, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Built on the first call and shared from then on, so the snapshot functions and the tests refer
// to the same player files.
const ApplyScenario& apply_scenario() {
    static const ApplyScenario scenario = make_scenario();
    return scenario;
}

void write_build_files(const std::filesystem::path& client_folder, const std::vector<BuildFile>& files) {
    for (const BuildFile& file : files) place(client_folder / file.path, file);
}

void write_installed_record(const std::filesystem::path& client_folder, const Manifest& manifest) {
    write_text(client_folder / installed_record_name, write_manifest(manifest));
}

void prepare_scenario(const std::filesystem::path& client_folder, const ApplyScenario& scenario) {
    write_build_files(client_folder, scenario.old_files);
    write_build_files(client_folder, scenario.player_files);
    write_installed_record(client_folder, scenario.old_build);
    const auto slots = client_folder / staging_folder_name / "files";
    std::filesystem::create_directories(slots);
    // Slots are named by position in the fetch list, not by path: "0" holds the new executable and
    // "2" holds run.sh.
    for (std::size_t i = 0; i < scenario.fetched_files.size(); ++i) {
        place(slots / std::to_string(i), scenario.fetched_files[i]);
    }
}

namespace {

// Leaves out the staging folder and the lock file, which build_snapshot's folder doesn't have. The
// installed record isn't skipped, so a stale one makes the comparison fail.
TreeSnapshot snapshot_without_bookkeeping(const std::filesystem::path& client_folder) {
    return snapshot_tree(client_folder,
                         {.skip_top_level = {std::string(staging_folder_name), std::string(lock_file_name)}});
}

}  // namespace

TreeSnapshot client_snapshot(const std::filesystem::path& client_folder) {
    TreeSnapshot snapshot = snapshot_without_bookkeeping(client_folder);
    for (const BuildFile& file : apply_scenario().player_files) snapshot.erase(file.path);
    return snapshot;
}

std::ostream& operator<<(std::ostream& out, const KeptFile& file) {
    return out << "inode " << file.inode << " on device " << file.device << ", \"" << file.content << '"';
}

// Records device and inode along with the content, so a file that was replaced by an identical
// copy can be told from one left alone. A missing file is simply absent from the map.
std::map<std::string, KeptFile> player_files_in(const std::filesystem::path& client_folder) {
    std::map<std::string, KeptFile> found;
    for (const BuildFile& file : apply_scenario().player_files) {
        const std::filesystem::path path = client_folder / file.path;
        struct stat status {};
        // lstat looks at the entry itself, so a link put in a file's place reports its own inode
        // and not its target's.
        if (::lstat(path.c_str(), &status) != 0) continue;
        std::ifstream in(path, std::ios::binary);
        std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        found.emplace(file.path, KeptFile{status.st_dev, status.st_ino, std::move(content)});
    }
    return found;
}

// The record is passed separately from the files, so a test can choose which manifest it expects
// to find. The snapshot is taken before the temporary folder goes away.
TreeSnapshot build_snapshot(const std::vector<BuildFile>& files, const Manifest& record) {
    const TempFolder folder("ostmere-build");
    write_build_files(folder.path(), files);
    write_installed_record(folder.path(), record);
    return snapshot_without_bookkeeping(folder.path());
}

}  // namespace ostmere::test
