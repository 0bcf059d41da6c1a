#pragma once
// A small update used by the apply tests and the crash-point driver: an old
// build with its installed record, a new build that replaces, adds and drops
// files and links and changes a mode, and the staged slots of its fetch list.

#include <cstdint>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "support/tree_snapshot.h"
#include "updater/manifest/manifest.h"

namespace ostmere::test {

// One file or link of a build with its content (a link's content is its text).
struct BuildFile {
    std::string path;
    std::string content;
    bool executable = false;
    bool link = false;
};

// The manifest entry of `file`.
FileEntry entry_of(const BuildFile& file);
// A manifest for this platform with the entries of `files`.
Manifest manifest_of(const std::string& version, const std::vector<BuildFile>& files);
// The bytes of a zip package holding every file (0755 or 0644) and link of
// `files`, written by way of `scratch`.
std::string package_of(const std::vector<BuildFile>& files, const std::filesystem::path& scratch);

struct ApplyScenario {
    std::vector<BuildFile> old_files;
    std::vector<BuildFile> new_files;
    Manifest old_build;
    Manifest new_build;
    std::vector<FileEntry> fetch_list;         // the new entries that differ from the old tree
    std::vector<BuildFile> fetched_files;      // their contents, same order
    // Files of the player's that no manifest lists: a save beside the bundle,
    // and a note in the folder whose only managed file the new build drops.
    std::vector<BuildFile> player_files;
};

const ApplyScenario& apply_scenario();

// Writes every file (0755 or 0644) and link below `client_folder`, creating folders.
void write_build_files(const std::filesystem::path& client_folder, const std::vector<BuildFile>& files);
// Writes the installed record (write_manifest of `manifest`).
void write_installed_record(const std::filesystem::path& client_folder, const Manifest& manifest);
// The old build with its installed record and the player's files, and the
// fetch list staged in `.ostmere-update/files/<i>`.
void prepare_scenario(const std::filesystem::path& client_folder, const ApplyScenario& scenario);

// The client folder's files, links and installed record, without the staging
// folder, the lock file and the scenario's player files (which
// player_files_in checks down to their inodes).
TreeSnapshot client_snapshot(const std::filesystem::path& client_folder);

// One file as the system knows it: its device and inode, and its bytes.
struct KeptFile {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::string content;
    friend bool operator==(const KeptFile&, const KeptFile&) = default;
};
std::ostream& operator<<(std::ostream& out, const KeptFile& file);

// The scenario's player files found in `client_folder`, by path; a missing
// one is left out. Equal maps before and after a change mean the very same
// files were left alone, not rewritten or copied.
std::map<std::string, KeptFile> player_files_in(const std::filesystem::path& client_folder);
// The snapshot of a folder holding exactly `files` and the installed record
// of `record`, taken as client_snapshot takes it but leaving no file out.
TreeSnapshot build_snapshot(const std::vector<BuildFile>& files, const Manifest& record);

}  // namespace ostmere::test
