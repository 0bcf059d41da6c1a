/*
 * Runs the publisher against folders in a temporary place and checks what lies on disk afterwards,
 * byte by byte where the bytes matter. Tests call publish_build in-process or start the
 * ostmere-publish program through a shell, then read the served manifest, release, signature,
 * history and objects back with the launcher-side readers. The first fixture makes a small build
 * folder and names a server folder that does not exist yet, which lets refusals prove that nothing
 * was written. The second fixture publishes build 1, changes the build, and then repeats the
 * publish of build 2 on a file system double that fails at one chosen operation after another.
 */
#include "publish.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/sha256.h"
#include "history.h"
#include "platform/file_status.h"
#include "server_lock.h"
#include "signing_key.h"
#include "platform/file_system.h"
#include "support/manifest_signing.h"
#include "support/power_loss_file_system.h"
#include "support/served_layout.h"
#include "support/stored_frames.h"
#include "support/temp_folder.h"
#include "updater/bootstrap/initial_package.h"
#include "updater/manifest/manifest_signature.h"
#include "updater/progress.h"
#include "updater/manifest/release.h"
#include "updater/settings.h"
#include "updater/scan/verification_cache.h"

namespace ostmere {
namespace {

namespace fs = std::filesystem;

// A file that is missing or cannot be opened reads as an empty string, since an iterator on a
// failed stream is at its end at once. A comparison with "" therefore does not prove that the file
// exists; tests that care ask fs::exists as well.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncates and rewrites the file in place, making its parent folders first. The stream is a
// temporary that closes at the end of its statement, so the content is out before the mode is set.
// Setting the mode explicitly makes it independent of the umask.
void write_text(const fs::path& path, const std::string& content, fs::perms mode = fs::perms(0644)) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    fs::permissions(path, mode);
}

// Every file below `folder` by its path relative to it.
std::vector<std::string> files_below(const fs::path& folder) {
    // Folders are left out, so an empty folder leaves no trace in the result, and a symbolic link
    // that leads to a folder is skipped too, because is_directory follows it. A missing folder
    // gives an empty list. The names are sorted bytewise, so an expected list has to be sorted the
    // same way before it is compared.
    std::vector<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
        if (!item.is_directory()) names.push_back(fs::relative(item.path(), folder).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Paths relative to the build folder, written as they appear in the manifest. The two folder names
// end in a slash so that a file name can be appended directly.
const std::string executable_path = "Tessil.app/Contents/MacOS/Tessil";
const std::string data_folder = "Tessil.app/Contents/Resources/Data/";
const std::string frameworks = "Tessil.app/Contents/Frameworks/";

// Each test gets its own temporary folder with a fresh build in it. The server folder is only
// named, not created: the publisher has to create it, and a test can take its absence as proof
// that a refused publish wrote nothing.
class Publish : public ::testing::Test {
protected:
    // Lays out six regular files and one link. Two of the files have the same content, so there
    // are five distinct contents, and the counts 6, 1 and 5 in the tests below come from here.
    // Adding a file changes those counts and the expected path list.
    void SetUp() override {
        write_text(build_ / executable_path, "#!/bin/sh\necho Tessil\n", fs::perms(0755));
        write_text(build_ / (data_folder + "a.bin"), "same content");
        write_text(build_ / (data_folder + "B.bin"), "same content");  // one object for both
        // The name holds a two-byte UTF-8 character, and at 200,000 bytes this is by far the
        // largest file of the build; the others hold at most 22 bytes.
        write_text(build_ / (data_folder + "z\xc3\xa9.bin"), std::string(200000, 'z'));
        // Mode 0700 gives the execute bit to the owner alone, and the manifest is still expected
        // to call the file executable.
        write_text(build_ / (data_folder + "tool"), "runs too", fs::perms(0700));
        write_text(build_ / (frameworks + "libx.1.dylib"), "library");
        fs::create_symlink("libx.1.dylib", build_ / (frameworks + "libx.dylib"));
        // An empty folder has no entry in the manifest; the expected path list of the first test
        // shows that it is dropped.
        fs::create_directories(build_ / "Tessil.app/Contents/Empty");
    }

    // Publishes the fixture's build unsigned and without chunks. Tests that need signing, chunks
    // or another folder call publish_build with options of their own.
    Result<PublishSummary> publish(const std::string& version, bool package = false) {
        return publish_build(PublishOptions{.build_folder = build_,
                                            .server_folder = server_,
                                            .version = version,
                                            .platform = std::string(platform_name),
                                            .package = package});
    }

    // Reads the manifest from disk as a client would, instead of taking the one in the summary. A
    // manifest that does not parse is recorded as a failure, and an empty one is returned so that
    // the calling test can go on without touching a missing value.
    Manifest served_manifest() {
        auto manifest = read_manifest(read_text(server_ / "v1" / platform_name / "manifest.json"));
        EXPECT_TRUE(manifest.has_value());
        return manifest.value_or(Manifest{});
    }

    // Must stay the first member: members are initialized in order of declaration, and the two
    // paths below are built from this one.
    test::TempFolder folder_{"ostmere-publish"};
    fs::path build_ = folder_ / "build";
    fs::path server_ = folder_ / "server";
};

TEST_F(Publish, WritesEveryObjectAndAValidManifestInByteOrder) {
    auto summary = publish("1.0.0");
    ASSERT_TRUE(summary.has_value()) << summary.error().message;

    const Manifest manifest = served_manifest();
    EXPECT_TRUE(validate_manifest(manifest, platform_name).has_value());
    EXPECT_EQ(manifest, summary->manifest);
    EXPECT_EQ(manifest.version, "1.0.0");
    EXPECT_FALSE(manifest.bootstrap.has_value());
    std::vector<std::string> paths;
    for (const FileEntry& entry : manifest.files) paths.push_back(entry.path);
    // Byte order puts capitals before small letters, so B.bin (0x42) comes before a.bin (0x61).
    // Likewise libx.1.dylib comes before libx.dylib, because '1' (0x31) is below 'd' (0x64).
    // Sorting by locale or without regard to case would fail here.
    EXPECT_EQ(paths, (std::vector<std::string>{frameworks + "libx.1.dylib", frameworks + "libx.dylib",
                                               executable_path, data_folder + "B.bin", data_folder + "a.bin",
                                               data_folder + "tool", data_folder + "z\xc3\xa9.bin"}));

    std::map<std::string, FileEntry> by_path;
    // Indexing this map with an unknown path would quietly make an empty entry, so it is the
    // comparison of the path list above that shows every path is really there.
    for (const FileEntry& entry : manifest.files) by_path[entry.path] = entry;
    EXPECT_TRUE(by_path[executable_path].executable);
    EXPECT_TRUE(by_path[data_folder + "tool"].executable);
    EXPECT_FALSE(by_path[data_folder + "a.bin"].executable);
    const FileEntry& link = by_path[frameworks + "libx.dylib"];
    // A link is described by the text of its target, not by the file it leads to: "libx.1.dylib"
    // has 12 characters, and the hash is taken over those same 12 bytes.
    EXPECT_EQ(link.link, "libx.1.dylib");
    EXPECT_EQ(link.size, 12u);
    EXPECT_EQ(link.sha256, sha256_hex("libx.1.dylib"));

    // One object per distinct regular-file content, holding that content; none for the link.
    for (const FileEntry& entry : manifest.files) {
        // The hash of a link is that of its target text, for which no object is stored, so there
        // is nothing to read back.
        if (entry.is_link()) continue;
        EXPECT_EQ(read_text(server_ / "objects" / entry.sha256), read_text(build_ / entry.path)) << entry.path;
    }
    // Six regular files give five objects, because a.bin and B.bin hold the same bytes and so
    // share one hash and one name.
    EXPECT_EQ(files_below(server_ / "objects").size(), 5u);
    EXPECT_EQ(summary->new_objects, 5u);
    EXPECT_EQ(summary->reused_objects, 0u);
    EXPECT_EQ(summary->files, 6u);
    EXPECT_EQ(summary->links, 1u);
    // Nothing else: no partial files, no package; the history entry holds the manifest's bytes.
    const std::string text = read_text(server_ / "v1/macos-x86_64/manifest.json");
    // The list is complete: it is compared with every file found in the server folder. The lock
    // file belongs to it, as it stays behind after a publish.
    std::vector<std::string> expected = {"v1/macos-x86_64/manifest.json", "v1/macos-x86_64/release.json",
                                         "manifests/" + sha256_hex(text), summary->history_entry,
                                         std::string(server_lock_name)};
    EXPECT_EQ(read_text(server_ / summary->history_entry), text);
    // Unsigned: the release names the packed manifest and carries no signature.
    auto release = read_release(read_text(server_ / "v1/macos-x86_64/release.json"));
    ASSERT_TRUE(release) << release.error().cause;
    EXPECT_EQ(release->manifest.sha256, sha256_hex(text));
    EXPECT_FALSE(release->signature.has_value());
    // B.bin is left out on purpose: its object is that of a.bin, and naming it twice would make
    // the expected list one longer than the folder.
    for (const std::string& path : {frameworks + "libx.1.dylib", executable_path, data_folder + "a.bin",
                                    data_folder + "tool", data_folder + "z\xc3\xa9.bin"}) {
        expected.push_back("objects/" + by_path[path].sha256);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files_below(server_), expected);
}

TEST_F(Publish, ReusesObjectsAlreadyOnTheServerAndKeepsOlderOnes) {
    ASSERT_TRUE(publish("1.0.0").has_value());
    const std::string old_library = sha256_hex("library");
    // Only this one content changes. The link beside it keeps its target text, so of the five
    // distinct contents one is new and four are found again.
    write_text(build_ / (frameworks + "libx.1.dylib"), "library, version 2");

    auto second = publish("2.0.0");
    ASSERT_TRUE(second.has_value()) << second.error().message;
    EXPECT_EQ(second->new_objects, 1u);
    EXPECT_EQ(second->reused_objects, 4u);
    // Publishing does not clear away objects that the new manifest no longer names, so a client
    // still working from the older manifest can fetch them.
    EXPECT_TRUE(fs::exists(server_ / "objects" / old_library));
    EXPECT_EQ(read_text(server_ / "objects" / sha256_hex("library, version 2")), "library, version 2");
    EXPECT_EQ(served_manifest().version, "2.0.0");
}

// Only the name and the size are looked at: the object is neither read nor
// written again, so its inode and modification time stay.
TEST_F(Publish, RepublishingLeavesTheObjectsAlreadyThereUntouched) {
    ASSERT_TRUE(publish("1.0.0").has_value());
    std::map<std::string, FileStatus> before;
    for (const std::string& name : files_below(server_ / "objects")) {
        // Identity and modification time are recorded before the second publish. A file that was
        // written anew and renamed into place would show another identity, and one rewritten in
        // place another time.
        before[name] = status_no_follow(server_ / "objects" / name).value().value();
    }
    auto again = publish("1.0.1");
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_EQ(again->new_objects, 0u);
    EXPECT_EQ(again->reused_objects, before.size());
    for (const auto& [name, status] : before) {
        const FileStatus now = status_no_follow(server_ / "objects" / name).value().value();
        EXPECT_EQ(now.identity, status.identity) << name;
        EXPECT_EQ(now.modified, status.modified) << name;
    }
}

// Each publish adds one entry, named so that names sort in publish order,
// holding that publish's manifest; earlier entries stay.
TEST_F(Publish, KeepsEveryPublishedManifestInTheHistoryInPublishOrder) {
    std::vector<std::string> manifests;
    std::vector<std::string> entries;
    // The third publish repeats the version of the first, so this also shows that a repeated
    // version gets an entry of its own and does not replace or merge with the earlier one.
    for (const std::string version : {"1.0.0", "2.0.0", "1.0.0"}) {
        auto summary = publish(version);
        ASSERT_TRUE(summary.has_value()) << summary.error().message;
        manifests.push_back(read_text(server_ / "v1" / platform_name / "manifest.json"));
        entries.push_back(summary->history_entry);
    }
    const fs::path history = history_folder(server_, platform_name);
    auto listing = list_history(history);
    ASSERT_TRUE(listing.has_value());
    ASSERT_EQ(listing->entries.size(), 3u);
    EXPECT_TRUE(listing->unknown.empty());
    for (std::size_t i = 0; i < 3; ++i) {
        // Sequence numbers start at 1, one above the index in the listing.
        EXPECT_EQ(listing->entries[i].sequence, i + 1);
        EXPECT_EQ("v1/macos-x86_64/history/" + listing->entries[i].name, entries[i]);
        EXPECT_EQ(read_text(history / listing->entries[i].name), manifests[i]);
    }
    // The entries are compared as text. That text order equals publish order because the sequence
    // number stands in front with leading zeros, as in 00000001-; without the zeros, entry 10
    // would sort before entry 2.
    EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end()));
}

TEST_F(Publish, RefusesToPublishWhileAnotherHoldsTheServerFolder) {
    ASSERT_TRUE(publish("1.0.0").has_value());
    // The lock is taken by this same process and held until the test ends, so the refusal below
    // also shows that two takers inside one process exclude each other.
    auto lock = ServerFolderLock::take(server_);
    ASSERT_TRUE(lock.has_value()) << lock.error().message;
    // Gives the refused publish something new to store. If the lock were taken only after the
    // objects were written, this content would turn up in the store.
    write_text(build_ / (data_folder + "new.bin"), "new");
    auto refused = publish("2.0.0");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "another ostmere-publish is working on " + server_.string());
    EXPECT_EQ(served_manifest().version, "1.0.0");
    EXPECT_FALSE(fs::exists(server_ / "objects" / sha256_hex("new")));
}

TEST_F(Publish, ReplacesAnObjectOfTheWrongSize) {
    ASSERT_TRUE(publish("1.0.0").has_value());
    const fs::path object = server_ / "objects" / sha256_hex("library");
    // Five bytes stand where the name promises the seven of "library". Size is what tells a
    // damaged object from a whole one here, and the replacement is counted as a new object, not as
    // a reused one.
    write_text(object, "trunc");
    auto again = publish("1.0.1");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->new_objects, 1u);
    EXPECT_EQ(read_text(object), "library");
}

// A client without a data folder is not complete for the launcher, and a
// build folder's empty folders are not published.
TEST_F(Publish, WarnsWhenTheLauncherWouldFindThePublishedBuildIncomplete) {
    const fs::path resources = "Tessil.app/Contents/Resources";
    const fs::path data = resources / "Data";
    // Each case changes a fresh copy of the build. The flag says whether the summary must report
    // the result as incomplete; the publish itself succeeds in all of them.
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> change;
        bool incomplete;
    };
    // The cases show that links are followed before the data folder is judged: a link to a folder
    // with files counts as complete, while a link to a file, or a folder holding nothing but
    // folders, does not. The lambdas refer to the two local paths, so they must run within this
    // test.
    const std::vector<Case> cases = {
        {"the build as it is", [](const fs::path&) {}, false},
        {"no data folder", [&](const fs::path& build) { fs::remove_all(build / data); }, true},
        {"an empty data folder",
         [&](const fs::path& build) {
             fs::remove_all(build / data);
             fs::create_directories(build / data);
         },
         true},
        {"a data folder holding only empty folders",
         [&](const fs::path& build) {
             fs::remove_all(build / data);
             fs::create_directories(build / data / "levels/old");
         },
         true},
        {"a file named Data",
         [&](const fs::path& build) {
             fs::remove_all(build / data);
             write_text(build / data, "x");
         },
         true},
        {"Data a link to a folder with files",
         [&](const fs::path& build) {
             // The link target is relative to the folder that holds the link, so "Real" means the
             // renamed folder next to it.
             fs::rename(build / data, build / resources / "Real");
             fs::create_symlink("Real", build / data);
         },
         false},
        {"Data reached through a linked parent folder",
         [&](const fs::path& build) {
             // Here Data itself stays an ordinary folder and only its parent is a link. Looking
             // for manifest paths that start with the data folder's name would miss its files, as
             // they are now listed under Contents/Assets.
             fs::rename(build / resources, build / "Tessil.app/Contents/Assets");
             fs::create_symlink("Assets", build / resources);
         },
         false},
        {"Data a link to a file",
         [&](const fs::path& build) {
             fs::remove_all(build / data);
             write_text(build / resources / "data.pak", "x");
             fs::create_symlink("data.pak", build / data);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempFolder folder("ostmere-publish-incomplete");
        const fs::path build = folder / "build";
        // Without copy_symlinks the copy would follow libx.dylib and turn it into a regular file,
        // and the build under test would no longer contain a link.
        fs::copy(build_, build, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        c.change(build);
        auto summary = publish_build(PublishOptions{.build_folder = build,
                                                    .server_folder = folder / "server",
                                                    .version = "1.0.0",
                                                    .platform = std::string(platform_name)});
        ASSERT_TRUE(summary.has_value()) << summary.error().message;
        EXPECT_EQ(summary->client_incomplete, c.incomplete);
        EXPECT_TRUE(fs::exists(folder / "server/v1" / platform_name / "manifest.json"));  // published all the same
    }

    // Links that loop are no incomplete build but one no launcher accepts:
    // refused before anything is written.
    {
        test::TempFolder folder("ostmere-publish-incomplete");
        const fs::path build = folder / "build";
        fs::copy(build_, build, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        fs::remove_all(build / data);
        // Data leads to Other and Other back to Data, so following either one never arrives at a
        // file or folder.
        fs::create_symlink("Other", build / data);
        fs::create_symlink("Data", build / resources / "Other");
        auto summary = publish_build(PublishOptions{.build_folder = build,
                                                    .server_folder = folder / "server",
                                                    .version = "1.0.0",
                                                    .platform = std::string(platform_name)});
        ASSERT_FALSE(summary.has_value());
        // The message names the link by its path in the build and ends with the text of its
        // target.
        EXPECT_EQ(summary.error().message, "link " + (data).string() +
                                               " leads through a cycle of links or more than 40 links: Other");
        EXPECT_FALSE(fs::exists(folder / "server/v1" / platform_name / "manifest.json"));
    }

    // The program says so on stderr and still ends with 0.
    fs::remove_all(build_ / data);
    const std::string program = std::string(OSTMERE_BINARY_DIR) + "/ostmere-publish";
    const fs::path out = folder_ / "out";
    const fs::path err = folder_ / "err";
    // The shell is needed to send the two output streams to separate files. The paths are quoted
    // for it, and the result is a wait status, which is why WIFEXITED is asked before the exit
    // status is taken out.
    const int raw = std::system((program + " --version 1.0.0 '" + build_.string() + "' '" + server_.string() + "' >'" +
                                 out.string() + "' 2>'" + err.string() + "'")
                                    .c_str());
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 0);
    EXPECT_TRUE(read_text(out).starts_with("published 1.0.0 for macos-x86_64\n")) << read_text(out);
    // Compared in full, not by its start: the warning has to be the only thing on stderr.
    EXPECT_EQ(read_text(err),
              "ostmere-publish: warning: the launcher will find this build incomplete (\"El build publicado está "
              "incompleto\"): it needs the file Tessil.app/Contents/MacOS/Tessil and the folder "
              "Tessil.app/Contents/Resources/Data holding at least one file (empty folders are not published)\n");
}

// The recorded Unix mode of every archive entry, by name.
std::map<std::string, std::uint32_t> recorded_modes(const fs::path& archive_path) {
    // An archive that cannot be opened gives an empty map, which the size check in the calling
    // test then reports. Two entries of the same name would share one slot and also show there as
    // a count that is too small.
    std::map<std::string, std::uint32_t> modes;
    int code = 0;
    zip_t* archive = zip_open(archive_path.c_str(), ZIP_RDONLY, &code);
    if (archive == nullptr) return modes;
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        // Both values start at zero, so an entry whose attributes cannot be read ends up with mode
        // 0 instead of the values of the entry before it.
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        zip_file_get_external_attributes(archive, static_cast<zip_uint64_t>(i), 0, &system, &attributes);
        // For entries made on Unix the mode sits in the upper 16 bits of the external attributes:
        // 0x81A40000 shifted right by 16 is 0x81A4, which is octal 0100644. For other systems
        // those bits mean something else, so 0 is recorded.
        modes[zip_get_name(archive, static_cast<zip_uint64_t>(i), 0)] = system == ZIP_OPSYS_UNIX ? attributes >> 16 : 0;
    }
    // The archive was only read, so it is discarded instead of closed: nothing has to be written
    // back.
    zip_discard(archive);
    return modes;
}

TEST_F(Publish, WritesAnInitialPackageThatInstalls) {
    auto summary = publish("1.0.0", true);
    ASSERT_TRUE(summary.has_value()) << summary.error().message;
    const Manifest manifest = served_manifest();
    ASSERT_TRUE(manifest.bootstrap.has_value());
    // The path in the manifest is relative to the server folder, not to the folder of the
    // platform.
    const fs::path package = server_ / manifest.bootstrap->path;
    EXPECT_EQ(fs::file_size(package), manifest.bootstrap->size);
    EXPECT_EQ(sha256_hex(read_text(package)), manifest.bootstrap->sha256);
    // The package is named after the hash of its own bytes, and no partial file is left next to
    // it.
    EXPECT_EQ(files_below(server_ / "packages"), (std::vector<std::string>{manifest.bootstrap->sha256 + ".zip"}));

    const auto modes = recorded_modes(package);
    // One entry for each file or link of the manifest and none for folders. An entry for a folder
    // would make the two counts differ.
    EXPECT_EQ(modes.size(), manifest.files.size());
    EXPECT_EQ(modes.at("Ostmere/" + executable_path), 0100755u);
    EXPECT_EQ(modes.at("Ostmere/" + data_folder + "a.bin"), 0100644u);
    // The leading digits give the file type: 0120000 marks a symbolic link and 0100000 a regular
    // file. An installer can tell the link from a file by this alone.
    EXPECT_EQ(modes.at("Ostmere/" + frameworks + "libx.dylib"), 0120777u);

    const fs::path staging = folder_ / "client" / ".ostmere-update";
    // The folder that receives the files is made here, before the installer is called.
    fs::create_directories(staging / "files");
    // An atomic cannot be copied, so the options refer to this one, and it has to live until the
    // installer has returned.
    std::atomic<bool> cancel{false};
    NullProgressSink sink;
    auto installed = install_initial_package(InitialPackageOptions{.package_file = package,
                                                                   .staging_folder = staging,
                                                                   .files = manifest.files,
                                                                   .cancel_requested = cancel,
                                                                   .progress = sink});
    ASSERT_TRUE(installed.has_value()) << installed.error().message;
    for (std::size_t i = 0; i < manifest.files.size(); ++i) {
        const FileEntry& entry = manifest.files[i];
        // Installed files are stored under their index in the manifest's list, not under their
        // path. The list given to the installer and the one walked here must therefore be the same
        // and in the same order.
        const fs::path slot = staging / "files" / std::to_string(i);
        if (entry.is_link()) {
            EXPECT_EQ(fs::read_symlink(slot).string(), *entry.link);
        } else {
            EXPECT_EQ(read_text(slot), read_text(build_ / entry.path)) << entry.path;
        }
    }
}

// The fixture's build holds a link, whose entry libzip would stamp with the
// time of publishing, and files whose entries it would stamp with their
// objects' times.
TEST_F(Publish, OneBuildGivesTheSamePackageBytesWheneverAndWhereverItIsPublished) {
    auto first = publish("1.0.0", true);
    ASSERT_TRUE(first.has_value()) << first.error().message;
    const std::string package = first->manifest.bootstrap->path;
    const std::string bytes = read_text(server_ / package);
    const std::string manifest = read_text(server_ / "v1" / platform_name / "manifest.json");

    // Archives record times in steps of two seconds: wait for the next one.
    const std::uint64_t step = unix_seconds_now() / 2;
    while (unix_seconds_now() / 2 == step) std::this_thread::sleep_for(std::chrono::milliseconds(50));

    // By now the clock stands in a later two-second step, so a time of publishing recorded
    // anywhere in the archive would change the bytes, and with them the hash in the package's
    // name.
    auto again = publish("1.0.0", true);
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_EQ(again->manifest.bootstrap->path, package);
    // Still a single package: equal bytes have an equal hash, so the second publish arrives at the
    // name that is already there.
    EXPECT_EQ(files_below(server_ / "packages"), (std::vector<std::string>{fs::path(package).filename().string()}));
    EXPECT_EQ(read_text(server_ / "v1" / platform_name / "manifest.json"), manifest);

    // Another server folder whose objects were written long ago.
    const fs::path other = folder_ / "other-server";
    fs::create_directories(other);
    // Copying without the recursive option takes the files directly inside the folder, which is
    // enough because objects lie side by side with no folders between them.
    fs::copy(server_ / "objects", other / "objects");
    for (const auto& object : fs::directory_iterator(other / "objects")) {
        // Moves every object 20 years of 365 days into the past. If the archive took its times
        // from the objects, the package made from them would differ.
        fs::last_write_time(object.path(), fs::last_write_time(object.path()) - std::chrono::hours(24 * 365 * 20));
    }
    auto elsewhere = publish_build(PublishOptions{
        .build_folder = build_, .server_folder = other, .version = "1.0.0", .package = true});
    ASSERT_TRUE(elsewhere.has_value()) << elsewhere.error().message;
    // Every object the first publish had to write is found in the copied store, so this package is
    // built from the old files and not from fresh ones.
    EXPECT_EQ(elsewhere->reused_objects, first->new_objects);
    EXPECT_EQ(elsewhere->manifest.bootstrap->path, package);
    EXPECT_EQ(read_text(other / package), bytes);
}

TEST_F(Publish, RefusesABadBuildWithoutWritingAnything) {
    // The message is compared as a beginning, because some refusals end in a path inside the
    // temporary folder, which differs from run to run.
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> spoil;
        std::string message;
    };
    // Two cases turn on counting folders. From Tessil.app/Contents/Frameworks, three steps up
    // reach the build folder itself and four leave it, and each has its own refusal. In the letter
    // case example, B.bin sorts between A.bin and a.bin, so comparing only neighbours in byte
    // order would miss the clash.
    const std::vector<Case> cases = {
        {"a FIFO",
         [](const fs::path& build) { ASSERT_EQ(::mkfifo((build / "pipe").c_str(), 0644), 0); },
         "not a regular file, folder or symbolic link: "},
        {"a name with a colon",
         [](const fs::path& build) { write_text(build / "Tessil.app/a:b", "x"); },
         "Ruta de actualización inválida: Tessil.app/a:b"},
        {"a bookkeeping name",
         [](const fs::path& build) { write_text(build / ".ostmere-installed.json", "{}"); },
         "Ruta de actualización inválida: .ostmere-installed.json"},
        {"a name that is not UTF-8",
         [](const fs::path& build) { write_text(build / "caf\xe9", "x"); },
         "file name is not valid UTF-8: "},
        {"two names that differ only in case",
         [](const fs::path& build) { write_text(build / (data_folder + "A.bin"), "x"); },
         "two paths differ only in letter case: " + data_folder + "A.bin and " + data_folder + "a.bin"},
        {"no client executable",
         [](const fs::path& build) { fs::remove(build / executable_path); },
         "El manifiesto no contiene el ejecutable de Tessil"},
        {"a link that leaves the build",
         [](const fs::path& build) { fs::create_symlink("../../../../etc/passwd", build / (frameworks + "out")); },
         "link " + frameworks + "out points out of the build: ../../../../etc/passwd"},
        {"a link to the build folder itself",
         [](const fs::path& build) { fs::create_symlink("../../..", build / (frameworks + "top")); },
         "link " + frameworks + "top points at the build folder itself: ../../.."},
        {"an empty build", [](const fs::path& build) { fs::remove_all(build / "Tessil.app"); },
         "the build folder holds no file: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempFolder folder("ostmere-publish-bad");
        const fs::path build = folder / "build";
        const fs::path server = folder / "server";
        fs::copy(build_, build, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        c.spoil(build);
        // Tried with and without a package, because making one is additional work that must not
        // start before the build has been checked either.
        for (bool package : {false, true}) {
            auto result = publish_build(PublishOptions{.build_folder = build,
                                                       .server_folder = server,
                                                       .version = "1.0.0",
                                                       .platform = std::string(platform_name),
                                                       .package = package});
            ASSERT_FALSE(result.has_value());
            EXPECT_TRUE(result.error().message.starts_with(c.message)) << result.error().message;
            // The whole folder must be absent, so not even a lock file or an empty folder may be
            // made before the build is accepted.
            EXPECT_FALSE(fs::exists(server));
        }
    }
}

TEST_F(Publish, SignsTheManifestRightBeforeWritingItForTheLauncherAndMinisign) {
    ASSERT_TRUE(generate_key_files({.secret_key_file = folder_ / "maker.key", .public_key_file = folder_ / "maker.pub"}));
    // Loaded to get at the public half and the key id, which the checks below compare with what
    // the publisher wrote.
    auto key = load_secret_key(folder_ / "maker.key");
    ASSERT_TRUE(key) << key.error().message;
    const fs::path manifest = server_ / "v1" / platform_name / "manifest.json";
    const fs::path signature_file = server_ / "v1" / platform_name / "manifest.json.minisig";

    // Time is read before and after the publish, because the serial is taken from the clock at
    // some moment between the two and cannot be foretold exactly.
    const std::uint64_t before = unix_seconds_now();
    auto summary = publish_build(PublishOptions{.build_folder = build_,
                                                .server_folder = server_,
                                                .version = "1.0.0",
                                                .signing = SigningOptions{.secret_key_file = folder_ / "maker.key"}});
    const std::uint64_t after = unix_seconds_now();
    ASSERT_TRUE(summary) << summary.error().message;
    auto signature = read_manifest_signature(read_text(signature_file));
    ASSERT_TRUE(signature) << signature.error().message;
    EXPECT_EQ(match_signature(*signature, read_text(manifest), std::vector{key->public_part()}),
              SignatureMatch::matches);
    auto terms = read_signed_terms(signature->trusted_comment);
    ASSERT_TRUE(terms);
    // By default the serial is the time of publishing, and it expires 30 days later.
    EXPECT_GE(terms->serial, before);
    EXPECT_LE(terms->serial, after);
    // The expiry is exactly 30 × 86,400 = 2,592,000 seconds after the serial, so both come from
    // one reading of the clock.
    EXPECT_EQ(terms->expires, terms->serial + 30 * 86'400);
    ASSERT_TRUE(summary->signature.has_value());
    EXPECT_EQ(summary->signature->serial, terms->serial);
    EXPECT_NE(describe_summary(*summary).find("  signature: v1/macos-x86_64/manifest.json.minisig (key " +
                                              key_id_text(key->id) + ", serial "),
              std::string::npos)
        << describe_summary(*summary);

    // The serial 77 lies far below the one just served, which was a time in seconds since 1970, so
    // this publish would be refused without force_serial.
    auto again = publish_build(PublishOptions{
        .build_folder = build_,
        .server_folder = server_,
        .version = "1.0.1",
        .signing = SigningOptions{
            .secret_key_file = folder_ / "maker.key", .serial = 77, .expires_in_days = 2, .force_serial = true}});
    ASSERT_TRUE(again) << again.error().message;
    signature = read_manifest_signature(read_text(signature_file));
    ASSERT_TRUE(signature);
    terms = read_signed_terms(signature->trusted_comment);
    ASSERT_TRUE(terms);
    EXPECT_EQ(terms->serial, 77u);
    // The expiry counts from the time of publishing and not from the serial: 77 plus two days
    // would be 172,877, far below this bound.
    EXPECT_GE(terms->expires, before + 2 * 86'400);
    EXPECT_LE(terms->expires, unix_seconds_now() + 2 * 86'400);
    // The manifest was replaced by that of 1.0.1, so the signature file must have been replaced
    // with it; the signature made for 1.0.0 would not match this text.
    EXPECT_EQ(match_signature(*signature, read_text(manifest), std::vector{key->public_part()}),
              SignatureMatch::matches);
    // Nothing else: no partial files.
    std::vector<std::string> expected = {"macos-x86_64/manifest.json", "macos-x86_64/manifest.json.minisig",
                                         "macos-x86_64/release.json", summary->history_entry.substr(3),
                                         again->history_entry.substr(3)};
    // History entries are given relative to the server folder, while the listing starts below v1,
    // so the three characters "v1/" were cut from them. Sorting brings the list into the order
    // that files_below returns.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files_below(server_ / "v1"), expected);

    // Stands last so that the checks above run even where the tool is missing; only the comparison
    // with the real minisign is skipped.
    if (!test::minisign_installed()) GTEST_SKIP() << "minisign is not installed (./dev/setup installs it)";
    // No signature file is named, so minisign looks for the manifest's own name with .minisig
    // added, which is where the publisher put it.
    const int verified = test::run_shell("minisign -V -p " + test::shell_quoted((folder_ / "maker.pub").string()) +
                                             " -m " + test::shell_quoted(manifest.string()),
                                         folder_ / "minisign.log");
    EXPECT_EQ(verified, 0) << read_text(folder_ / "minisign.log");
}

// Runs the program with a pseudo-terminal as its controlling terminal, types
// `typed` once "Password" shows there, and writes what the terminal showed.
constexpr std::string_view terminal_driver = R"(
import os, pty, sys
program, typed, transcript = sys.argv[1], sys.argv[2].encode(), sys.argv[3]
pid, terminal = pty.fork()
if pid == 0:
    os.execv(program, [program] + sys.argv[4:])
shown = b""
sent = False
while True:
    try:
        chunk = os.read(terminal, 4096)
    except OSError:  # the program ended and closed the terminal
        break
    if not chunk:
        break
    shown += chunk
    if not sent and b"Password" in shown:
        os.write(terminal, typed + b"\n")
        sent = True
_, status = os.waitpid(pid, 0)
open(transcript, "wb").write(shown)
sys.exit(os.waitstatus_to_exitcode(status))
)";

TEST_F(Publish, ProgramAsksForTheEncryptedKeysPasswordOnTheTerminalWithoutEcho) {
    if (!test::minisign_installed()) GTEST_SKIP() << "minisign is not installed (./dev/setup installs it)";
    // Contains a space, so it reaches the program whole only if every step that passes it on
    // quotes it.
    const std::string password = "only typed";
    const fs::path key = folder_ / "enc.key";
    const fs::path public_key = folder_ / "enc.pub";
    const fs::path log = folder_ / "log";
    // minisign reads the password it encrypts with from its standard input when that is no terminal.
    ASSERT_EQ(test::run_shell("printf '%s\\n%s\\n' " + test::shell_quoted(password) + " " +
                                  test::shell_quoted(password) + " | minisign -G -p " +
                                  test::shell_quoted(public_key.string()) + " -s " + test::shell_quoted(key.string()),
                              log),
              0)
        << read_text(log);
    const std::string program = std::string(OSTMERE_BINARY_DIR) + "/ostmere-publish";
    const fs::path manifest = server_ / "v1" / platform_name / "manifest.json";

    write_text(folder_ / "driver.py", std::string(terminal_driver));
    const fs::path transcript = folder_ / "transcript";
    // The driver takes the program, the text to type and the transcript file. Everything after
    // these is handed to the program as its own arguments, and the driver ends with the program's
    // exit status.
    const int status = test::run_shell(
        "python3 " + test::shell_quoted((folder_ / "driver.py").string()) + " " + test::shell_quoted(program) + " " +
            test::shell_quoted(password) + " " + test::shell_quoted(transcript.string()) + " --sign-key " +
            test::shell_quoted(key.string()) + " --version 1.0.0 " + test::shell_quoted(build_.string()) + " " +
            test::shell_quoted(server_.string()),
        log);
    ASSERT_EQ(status, 0) << read_text(log) << read_text(transcript);
    const std::string shown = read_text(transcript);
    // The terminal turns each "\n" the program writes into "\r\n". Right after the prompt comes a
    // bare line end: with echo switched on, the typed password would stand between the two.
    EXPECT_TRUE(shown.starts_with("Password for the secret key " + key.string() + ": \r\n")) << shown;
    EXPECT_EQ(shown.find(password), std::string::npos) << shown;
    EXPECT_EQ(test::run_shell("minisign -V -p " + test::shell_quoted(public_key.string()) + " -m " +
                                  test::shell_quoted(manifest.string()),
                              log),
              0)
        << read_text(log);

    // Without a terminal, and no password given otherwise: nothing waits, nothing is written.
    fs::remove_all(server_);
    // setsid starts the program in a session without a controlling terminal, and its standard
    // input is empty, so there is no place left to ask. Status 1 marks this as a failure of the
    // run, not as a usage error, which would be 2.
    const int alone = test::run_shell("setsid " + program + " --sign-key " + test::shell_quoted(key.string()) +
                                          " --version 1 " + test::shell_quoted(build_.string()) + " " +
                                          test::shell_quoted(server_.string()) + " </dev/null",
                                      log);
    EXPECT_EQ(alone, 1);
    EXPECT_EQ(read_text(log), "ostmere-publish: the secret key " + key.string() +
                                  " is encrypted with a password, and no terminal to ask for the password on: give "
                                  "it with --sign-key-password-file FILE or --sign-key-password-fd N\n");
    EXPECT_FALSE(fs::exists(server_));
}

TEST_F(Publish, RefusesABadSigningKeyOrBadTermsBeforeWritingAnything) {
    ASSERT_TRUE(generate_key_files({.secret_key_file = folder_ / "maker.key", .public_key_file = folder_ / "maker.pub"}));
    struct Case {
        // The fields differ from case to case only in the key file and the terms of the signature;
        // the build is a good one throughout, so each refusal is due to the signing options.
        SigningOptions signing;
        std::string message;
    };
    // The limits come from signed 64-bit numbers. The serial tried is 2^63, one above the highest
    // allowed. 200,000,000,000,000 days are 17,280,000,000,000,000,000 seconds, which still fits
    // an unsigned 64-bit number but not a signed one, so a check for unsigned overflow alone would
    // let it pass.
    const std::vector<Case> cases = {
        {{.secret_key_file = folder_ / "maker.pub"}, "not a minisign secret key: " + (folder_ / "maker.pub").string()},
        {{.secret_key_file = folder_ / "none.key"}, "no such secret key file: " + (folder_ / "none.key").string()},
        {{.secret_key_file = folder_ / "maker.key", .serial = 9223372036854775808u},
         "the serial must be at most 9223372036854775807"},
        {{.secret_key_file = folder_ / "maker.key", .expires_in_days = 0},
         "a signature must stay valid for at least one day"},
        {{.secret_key_file = folder_ / "maker.key", .expires_in_days = 200'000'000'000'000},
         "the expiry lies too far ahead: at most "},
    };
    for (const Case& c : cases) {
        auto summary = publish_build(PublishOptions{
            .build_folder = build_, .server_folder = server_, .version = "1", .signing = c.signing});
        ASSERT_FALSE(summary) << c.message;
        EXPECT_TRUE(summary.error().message.starts_with(c.message)) << summary.error().message;
        EXPECT_FALSE(fs::exists(server_)) << c.message;
    }
}

// The program itself: exit statuses and where its texts go.
TEST_F(Publish, ProgramExitsWithTwoOnUsageErrorsAndOneOnFailures) {
    const std::string program = std::string(OSTMERE_BINARY_DIR) + "/ostmere-publish";
    const std::string out = (folder_ / "out").string();
    const std::string err = (folder_ / "err").string();
    // The status tells a script what went wrong: 2 for a command line that makes no sense, 1 for a
    // sensible one that could not be carried out. Usage goes to stdout only when it was asked for.
    struct Case {
        std::string arguments;
        int status;
        std::string stdout_start;  // empty: nothing on stdout
        std::string stderr_start;  // empty: nothing on stderr
    };
    // The order matters, because the cases share one server folder and one key. Two unsigned
    // publishes come first, then keygen makes the key, which the second keygen must refuse to
    // overwrite. Serial 9 is accepted once, refused when repeated and accepted when forced. The gc
    // dry run must leave the oldest entry in place, as the next case expects to remove it. In the
    // usage errors, a and b are folders that do not exist, so the command line is judged before
    // the folders.
    const std::vector<Case> cases = {
        {"--help", 0, "usage: ostmere-publish", ""},
        {"", 2, "", "ostmere-publish: --version is required\nusage:"},
        {"--version 1 " + build_.string(), 2, "", "ostmere-publish: BUILD_DIR and SERVER_DIR are required\nusage:"},
        {"--bogus --version 1 a b", 2, "", "ostmere-publish: unknown option --bogus\nusage:"},
        {"--version 1 " + (folder_ / "missing").string() + " " + server_.string(), 1, "",
         "ostmere-publish: not a folder: "},
        {"--package --version=1.0.0 " + build_.string() + " " + server_.string(), 0, "published 1.0.0 for macos-x86_64",
         ""},
        {"--serial 5 --version 1 a b", 2, "",
         "ostmere-publish: --serial, --force-serial and --expires-in need --sign-key\nusage:"},
        {"--force-serial --version 1 a b", 2, "",
         "ostmere-publish: --serial, --force-serial and --expires-in need --sign-key\nusage:"},
        {"--chunk-size 64K --version 1 a b", 2, "", "ostmere-publish: --chunk-size and --zstd-level need --chunks\nusage:"},
        {"--chunks --chunk-size 32M --version 1 a b", 2, "",
         "ostmere-publish: --chunk-size needs a power of two from 256 to 16M (a number, or with K or M), not 32M\n"},
        {"--chunks --zstd-level 0 --version 1 a b", 2, "",
         "ostmere-publish: --zstd-level needs a whole number from 1 to 22, not 0\nusage:"},
        {"--chunks --chunk-size=64K --zstd-level 19 --version 1 " + build_.string() + " " + server_.string(), 0,
         "published 1 for macos-x86_64", ""},
        {"--sign-key-password-file p --version 1 a b", 2, "",
         "ostmere-publish: --sign-key-password-file and --sign-key-password-fd need --sign-key\nusage:"},
        {"--sign-key k --sign-key-password-file p --sign-key-password-fd 3 --version 1 a b", 2, "",
         "ostmere-publish: --sign-key-password-file and --sign-key-password-fd exclude each other\nusage:"},
        {"--sign-key k --sign-key-password-fd=-1 --version 1 a b", 2, "",
         "ostmere-publish: --sign-key-password-fd needs a descriptor number, not -1\nusage:"},
        {"--sign-key k --expires-in 1.5 --version 1 a b", 2, "",
         "ostmere-publish: --expires-in needs a whole number of days, not 1.5\nusage:"},
        {"--sign-key " + (folder_ / "none").string() + " --version 1 " + build_.string() + " " + server_.string(), 1,
         "", "ostmere-publish: no such secret key file: "},
        {"keygen " + (folder_ / "k").string(), 2, "",
         "ostmere-publish: keygen needs SECRET_KEY_FILE and PUBLIC_KEY_FILE\nusage:"},
        {"keygen " + (folder_ / "k").string() + " " + (folder_ / "k.pub").string(), 0, "key id ", ""},
        {"keygen " + (folder_ / "k").string() + " " + (folder_ / "k.pub").string(), 1, "",
         "ostmere-publish: " + (folder_ / "k").string() + " already exists"},
        {"keygen " + (folder_ / "new/k").string() + " " + (folder_ / "new/k.pub").string(), 0, "key id ", ""},
        {"--sign-key=" + (folder_ / "k").string() + " --serial=9 --version 1.0.1 " + build_.string() + " " +
             server_.string(),
         0, "published 1.0.1 for macos-x86_64", ""},
        {"--sign-key=" + (folder_ / "k").string() + " --serial=9 --version 1.0.2 " + build_.string() + " " +
             server_.string(),
         1, "", "ostmere-publish: the serial 9 is not above the serial 9 that "},
        {"--sign-key=" + (folder_ / "k").string() + " --serial=9 --force-serial --version 1.0.2 " + build_.string() +
             " " + server_.string(),
         0, "published 1.0.2 for macos-x86_64", ""},
        {"gc " + server_.string(), 2, "", "ostmere-publish: gc needs --keep N\nusage:"},
        {"gc --keep=-1 " + server_.string(), 2, "", "ostmere-publish: --keep needs a whole number, not -1\nusage:"},
        {"gc --keep 1", 2, "", "ostmere-publish: gc needs SERVER_DIR\nusage:"},
        {"gc --keep 1 " + (folder_ / "missing").string(), 1, "", "ostmere-publish: not a folder: "},
        {"gc --keep 0 --dry-run " + server_.string(), 0, "would remove v1/macos-x86_64/history/00000001-", ""},
        {"gc --keep 1 " + server_.string(), 0, "removed v1/macos-x86_64/history/00000001-", ""},
        {"serve-config", 2, "", "ostmere-publish: serve-config needs the server's name: nginx\nusage:"},
        {"serve-config apache", 2, "", "ostmere-publish: serve-config knows nginx, not apache\nusage:"},
        {"serve-config nginx --root srv", 1, "", "ostmere-publish: the root must be an absolute path: srv\n"},
        {"serve-config nginx --root=/srv/updates --platform macos-x86_64", 0, "# The update server", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        // Both files are truncated by the shell on every run, so each case sees only its own
        // output.
        const int raw = std::system((program + " " + c.arguments + " >" + out + " 2>" + err).c_str());
        ASSERT_TRUE(WIFEXITED(raw));
        EXPECT_EQ(WEXITSTATUS(raw), c.status);
        EXPECT_TRUE(read_text(out).starts_with(c.stdout_start)) << read_text(out);
        EXPECT_TRUE(read_text(err).starts_with(c.stderr_start)) << read_text(err);
        // Every text starts with an empty string, so the check above would accept any output where
        // none is expected. Silence has to be checked on its own.
        if (c.stdout_start.empty()) {
            EXPECT_EQ(read_text(out), "");
        }
        if (c.stderr_start.empty()) {
            EXPECT_EQ(read_text(err), "");
        }
    }
}

// One manifest, served three ways with the same bytes: packed under its
// hash, as manifest.json, and in the history; the release names the packed
// one and carries the signature that manifest.json.minisig holds, whose
// trusted comment names the same hash.
TEST_F(Publish, TheReleaseNamesThePackedManifestAndCarriesItsSignature) {
    ASSERT_TRUE(generate_key_files({.secret_key_file = folder_ / "maker.key", .public_key_file = folder_ / "maker.pub"}));
    auto key = load_secret_key(folder_ / "maker.key");
    ASSERT_TRUE(key) << key.error().message;
    // Turns on everything at once (package, chunks and signature), so the packed manifest and the
    // signature are checked for a manifest that has all its optional parts. Of the fixture's
    // files, only the one of 200,000 bytes is longer than the average chunk of 4096.
    auto summary = publish_build(PublishOptions{.build_folder = build_,
                                                .server_folder = server_,
                                                .version = "1.0.0",
                                                .package = true,
                                                .chunks = ChunkOptions{.avg = 4096},
                                                .signing = SigningOptions{.secret_key_file = folder_ / "maker.key",
                                                                          .serial = 1234}});
    ASSERT_TRUE(summary) << summary.error().message;
    const fs::path folder = server_ / "v1" / platform_name;
    const std::string text = read_text(folder / "manifest.json");
    const std::string sha256 = sha256_hex(text);
    // The packed file is named by the hash of the unpacked text, so a reader can check the name
    // only after unpacking.
    const fs::path packed = server_ / "manifests" / sha256;

    auto release = read_release(read_text(folder / "release.json"));
    ASSERT_TRUE(release) << release.error().cause;
    EXPECT_EQ(release->schema_version, 1u);
    // Two sizes are kept apart: size is the length of the text after unpacking, stored the length
    // of the compressed file as it lies on the server.
    EXPECT_EQ(release->manifest,
              (PackedManifestRef{.sha256 = sha256, .size = text.size(), .stored = fs::file_size(packed)}));
    EXPECT_EQ(summary->packed, release->manifest);
    auto unpacked = test::decompressed_frame(read_text(packed), text.size());
    ASSERT_TRUE(unpacked) << unpacked.error().cause;
    EXPECT_EQ(*unpacked, text);
    EXPECT_EQ(read_text(server_ / summary->history_entry), text);
    EXPECT_TRUE(
        std::ranges::any_of(served_manifest().files, [](const FileEntry& e) { return e.chunk_list.has_value(); }));

    ASSERT_TRUE(release->signature.has_value());
    // The release carries the entire text of the signature file, not only the signature value, so
    // it can be read by the same parser or written out as a file of its own, as is done below.
    EXPECT_EQ(*release->signature, read_text(folder / "manifest.json.minisig"));
    auto signature = read_manifest_signature(*release->signature);
    ASSERT_TRUE(signature) << signature.error().message;
    EXPECT_EQ(match_signature(*signature, text, std::vector{key->public_part()}), SignatureMatch::matches);
    // The serial was given and is known, while the expiry depends on the clock, so it is taken
    // from the summary. The trusted comment is then rebuilt and compared as a whole, which leaves
    // no room for further text in it.
    const std::string terms = write_signed_terms(SignedTerms{.serial = 1234, .expires = summary->signature->expires});
    EXPECT_EQ(signature->trusted_comment, terms + " manifest:" + sha256);

    if (!test::minisign_installed()) GTEST_SKIP() << "minisign is not installed (./dev/setup installs it)";
    write_text(folder_ / "release.minisig", *release->signature);
    // The signature taken from the release is passed with -x, so this checks the release's copy
    // and not the file next to the manifest.
    const int verified = test::run_shell("minisign -V -p " + test::shell_quoted((folder_ / "maker.pub").string()) +
                                             " -m " + test::shell_quoted((folder / "manifest.json").string()) +
                                             " -x " + test::shell_quoted((folder_ / "release.minisig").string()),
                                         folder_ / "minisign.log");
    EXPECT_EQ(verified, 0) << read_text(folder_ / "minisign.log");
}

// A manifest that a launcher would refuse as too large is refused before
// anything is written, counting what the publish would add (the package,
// the chunk lists) at its longest, before it is made.
TEST_F(Publish, RefusesAManifestAboveTheLaunchersLimitBeforeWritingAnything) {
    // 32 × 1024 × 1024 = 33,554,432 bytes.
    constexpr std::size_t limit = 32u * 1024 * 1024;
    write_text(build_ / (data_folder + "large.bin"), std::string(1024, 'x'));  // listed with --chunks 256
    // With this file gone, large.bin is the only one longer than the 256-byte average, so in the
    // chunk case below it is the one file that can be expected to need a list.
    fs::remove(build_ / (data_folder + "z\xc3\xa9.bin"));
    // A long version text makes the manifest as long as it must be. The
    // publisher's own count, from its refusal, gives the rest.
    auto options = [&](std::size_t version_length, bool package, std::optional<ChunkOptions> chunks) {
        return PublishOptions{.build_folder = build_,
                              .server_folder = server_,
                              .version = std::string(version_length, 'v'),
                              .package = package,
                              .chunks = chunks};
    };
    // A version as long as the limit itself is sure to go over it, as everything else in the
    // manifest comes on top.
    auto over = publish_build(options(limit, false, std::nullopt));
    ASSERT_FALSE(over);
    const std::string& message = over.error().message;
    // The number starts right behind the fixed beginning of the message, and parsing stops at the
    // space after it. The next check compares the whole sentence, so a change in the wording shows
    // there.
    const std::size_t measured = std::stoull(message.substr(std::string_view("manifest of ").size()));
    EXPECT_EQ(message, "manifest of " + std::to_string(measured) + " bytes is above the 32 MiB a launcher reads");
    EXPECT_FALSE(fs::exists(server_));
    // The manifest 60 bytes below the limit: room for the chunking bounds
    // (43 bytes), not for a chunk list's reference or the package's.
    const std::size_t fitting = limit - (measured - limit) - 60;

    struct Case {
        std::string name;
        bool package;
        std::optional<ChunkOptions> chunks;
        bool fits;
    };
    // The case that fits must come last, because it creates the server folder whose absence the
    // refused cases check.
    const std::vector<Case> cases = {
        {"with the package at its longest", true, std::nullopt, false},
        {"with a chunk list at its longest", false, ChunkOptions{.avg = 256}, false},
        {"the manifest as it is", false, std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto summary = publish_build(options(fitting, c.package, c.chunks));
        if (c.fits) {
            ASSERT_TRUE(summary) << summary.error().message;
            // The size in the summary is that of the unpacked text, so it must come out at the
            // length the version was chosen for.
            EXPECT_EQ(summary->packed.size, limit - 60);
            continue;
        }
        ASSERT_FALSE(summary);
        EXPECT_TRUE(summary.error().message.ends_with(" bytes is above the 32 MiB a launcher reads"))
            << summary.error().message;
        EXPECT_FALSE(fs::exists(server_));
    }
}

// Serials keep rising: a signed publish must sign above the serial the
// folder serves, read from the release or from the signature file; nothing
// is written when it does not, unless forced.
TEST_F(Publish, RefusesASerialNotAboveTheServedOneUnlessForced) {
    ASSERT_TRUE(generate_key_files({.secret_key_file = folder_ / "maker.key", .public_key_file = folder_ / "maker.pub"}));
    const fs::path folder = server_ / "v1" / platform_name;
    // An absent serial leaves the choice to the publisher, which is a different thing from giving
    // it a number.
    auto publish_signed = [&](std::optional<std::uint64_t> serial, bool force) {
        return publish_build(PublishOptions{
            .build_folder = build_,
            .server_folder = server_,
            .version = "2",
            .signing =
                SigningOptions{.secret_key_file = folder_ / "maker.key", .serial = serial, .force_serial = force}});
    };
    // Reads the serial back from the signature file. It counts on a readable file being there, so
    // it is called only after a publish has succeeded.
    auto served = [&] {
        auto signature = read_manifest_signature(read_text(folder / "manifest.json.minisig"));
        return read_signed_terms(signature->trusted_comment)->serial;
    };
    constexpr std::uint64_t future = 40'000'000'000;  // the year 3237: above any default
    // A case with neither a refusal nor a signed serial expects the current time as serial, which
    // is checked as a range, because the exact second is not known beforehand.
    struct Case {
        std::string name;
        std::function<void()> serve;  // what the folder serves before the publish
        std::optional<std::uint64_t> serial;
        bool force;
        std::string refusal;  // empty: published
        std::uint64_t signed_serial = 0;  // when published
    };
    auto serve_signed = [&](std::uint64_t serial) {
        // The serial is captured by value, since the parameter is gone by the time the returned
        // function runs. The other names are captured by reference and live until the test ends.
        return [&, serial] { ASSERT_TRUE(publish_signed(serial, true)); };
    };
    const std::string refused_at_100 =
        " is not above the serial 100 that " + folder.string() +
        " serves: launchers that accepted it would refuse this build (--force-serial publishes it all the same)";
    // The rule under test is strictly above: with 100 served, 99 and 100 are refused and 101
    // passes. An omitted serial becomes the time now or one above the served serial, whichever is
    // higher, so with 40,000,000,000 served it is 40,000,000,001. With force, the served serial
    // plays no part and the time now is used.
    const std::vector<Case> cases = {
        {"a lower serial", serve_signed(100), 99, false, "the serial 99" + refused_at_100},
        {"the same serial", serve_signed(100), 100, false, "the serial 100" + refused_at_100},
        {"a higher serial", serve_signed(100), 101, false, "", 101},
        {"a lower serial, forced", serve_signed(100), 99, true, "", 99},
        {"the same serial, forced", serve_signed(100), 100, true, "", 100},
        {"the default above a serial in the future", serve_signed(future), std::nullopt, false, "", future + 1},
        {"the default, forced, is the time now", serve_signed(future), std::nullopt, true, "", 0},
        {"a serial the release alone serves",
         [&] {
             // serve_signed only makes the function, so the second pair of parentheses is what
             // publishes.
             serve_signed(100)();
             fs::remove(folder / "manifest.json.minisig");
         },
         100, false, "the serial 100" + refused_at_100},
        {"a serial the signature file alone serves",
         [&] {
             serve_signed(100)();
             fs::remove(folder / "release.json");
         },
         100, false, "the serial 100" + refused_at_100},
        {"the higher of the two",
         [&] {
             serve_signed(100)();
             const std::string newer = read_text(folder / "release.json");
             // Leaves the two sources in disagreement: the signature file now says 50, and the
             // release put back below says 100. Serial 100 is above the one but not above the
             // other, so reading only the signature file would wrongly let it through.
             ASSERT_TRUE(publish_signed(50, true));
             write_text(folder / "release.json", newer);
         },
         100, false, "the serial 100" + refused_at_100},
        {"an unsigned folder imposes nothing",
         [&] {
             // Nothing signed is served, so there is no serial to stay above and even 1 is
             // accepted.
             ASSERT_TRUE(publish_build(PublishOptions{.build_folder = build_, .server_folder = server_, .version = "1"}));
         },
         1, false, "", 1},
        {"a release that is not one", [&] { write_text(folder / "release.json", "{}"); }, 5, false,
         "not a release: " + (folder / "release.json").string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from no server folder, so a serial served in an earlier case cannot
        // influence the next one.
        fs::remove_all(server_);
        c.serve();
        // Keeps the content of every file, not only the names, so that a file rewritten under the
        // same name would be noticed. In the last case the folder starts with nothing but a
        // release, so a lock file left behind would show up as well.
        const std::map<std::string, std::string> before = [&] {
            std::map<std::string, std::string> files;
            for (const std::string& name : files_below(server_)) files[name] = read_text(server_ / name);
            return files;
        }();
        const std::uint64_t earliest = unix_seconds_now();
        auto summary = publish_signed(c.serial, c.force);
        if (!c.refusal.empty()) {
            ASSERT_FALSE(summary);
            EXPECT_TRUE(summary.error().message.starts_with(c.refusal)) << summary.error().message;
            std::map<std::string, std::string> after;
            for (const std::string& name : files_below(server_)) after[name] = read_text(server_ / name);
            EXPECT_EQ(after, before);
            continue;
        }
        ASSERT_TRUE(summary) << summary.error().message;
        if (c.signed_serial != 0) {
            EXPECT_EQ(served(), c.signed_serial);
        } else {
            EXPECT_GE(served(), earliest);
            EXPECT_LE(served(), unix_seconds_now());
        }
    }
}

// Build 2 published over build 1, signed and chunked, on the power-loss
// double: whatever a power loss anywhere keeps, or an operation that fails
// with the power on leaves, every manifest served finds its files, every
// file of the store holds the content its name says; the release, written
// last, names build 2 only once manifest.json and its
// signature are build 2's; manifest.json is build 2's only once its packed
// form is there.
class PublishPowerLoss : public ::testing::Test {
protected:
    // Publishes build 1 on the ordinary file system, then turns the build folder into build 2
    // without publishing it. The image taken at the end is the state with build 1 served, to which
    // the tests return before every attempt.
    void SetUp() override {
        ASSERT_TRUE(generate_key_files({.secret_key_file = folder_ / "k", .public_key_file = folder_ / "k.pub"}));
        write_text(build_ / executable_path, "run", fs::perms(0755));
        std::string pack;
        while (pack.size() < 3000) pack += sha256_hex(std::to_string(pack.size()));
        // The loop adds 64 hex digits at a time until it reaches 3000, which gives 47 × 64 = 3008
        // bytes of varied content. That is well above the average chunk of 256, so the file is
        // split into several chunks.
        write_text(build_ / (data_folder + "pack"), pack);
        write_text(build_ / (data_folder + "a.txt"), "one");
        ASSERT_TRUE(publish("1"));
        // Overwrites 64 bytes in the middle without changing the length. The first 1500 and the
        // last 1444 bytes are the same in both builds, so build 2 can share chunks with build 1 as
        // well as bring new ones.
        pack.replace(1500, 64, std::string(64, 'x'));
        write_text(build_ / (data_folder + "pack"), pack);
        write_text(build_ / (data_folder + "a.txt"), "two");
        write_text(build_ / (data_folder + "new.txt"), "new");
        // Must follow the publish of build 1 and come before any test puts the double in place.
        start_ = test::read_disk_image(server_);
    }

    // The version is also used as the serial, so it has to be a number. Build 2 signs with serial
    // 2 over the served 1 and needs no force, and this holds for each attempt because build 1 is
    // restored before it.
    Result<PublishSummary> publish(const std::string& version) {
        return publish_build(PublishOptions{
            .build_folder = build_,
            .server_folder = server_,
            .version = version,
            .chunks = ChunkOptions{.avg = 256, .threads = 2},
            .signing = SigningOptions{.secret_key_file = folder_ / "k", .serial = std::stoull(version)}});
    }

    // The version a manifest text names; "?" when it is none.
    static std::string version_of(const std::optional<std::string>& text) {
        if (!text) return "?";
        auto manifest = read_manifest(*text);
        return manifest ? manifest->version : "?";
    }

    // What a launcher may meet in `image` is build 1 or build 2, each whole.
    void expect_served_whole(const test::DiskImage& image, const std::string& label) {
        SCOPED_TRACE(label);
        // Compared with an empty list instead of asking whether it is empty, so that a failure
        // prints the names concerned.
        EXPECT_EQ(test::files_missing(image), std::vector<std::string>{});
        // A later publish keeps what it finds under a name: it must be whole.
        EXPECT_EQ(test::names_not_holding_their_content(image), std::vector<std::string>{});
        const std::string folder = "v1/" + std::string(platform_name) + "/";
        // An absent file gives no value instead of an empty text, so absence cannot be mistaken
        // for a file cut down to nothing.
        const auto file = [&](const std::string& name) -> std::optional<std::string> {
            auto found = image.find(folder + name);
            if (found == image.end()) return std::nullopt;
            return found->second.content;
        };
        const std::optional<std::string> manifest = file("manifest.json");
        const std::string released = version_of(test::released_manifest(image, folder + "release.json"));
        const std::string current = version_of(manifest);
        EXPECT_TRUE(released == "1" || released == "2") << released;
        EXPECT_TRUE(current == "1" || current == "2") << current;
        // Only this direction is checked. A manifest.json of build 2 next to a release of build 1
        // is an allowed state in between, because the release is written last; the reverse would
        // mean that it was written too early.
        if (released == "2") {
            EXPECT_EQ(current, "2");
            auto release = read_release(*file("release.json"));
            EXPECT_EQ(release->signature, file("manifest.json.minisig"));
        }
        if (manifest) {
            // The name is derived from the manifest's own text, so this finds the packed form that
            // belongs to exactly this manifest and not that of the other build.
            EXPECT_TRUE(image.contains(packed_manifest_path(sha256_hex(*manifest))));
        }
    }

    test::TempFolder folder_{"ostmere-publish-power"};
    fs::path build_ = folder_ / "build";
    fs::path server_ = folder_ / "server";
    test::DiskImage start_;
};

TEST_F(PublishPowerLoss, ServesBuildOneOrBuildTwoWholeAfterAPowerLossAnywhere) {
    std::size_t index = 0;
    // Each round loses the power one operation later than the round before. The loop ends with the
    // first round in which the publish gets through before its operation is reached, so every
    // operation has had its turn by then.
    for (;; ++index) {
        // An upper bound, so that a publish which never completes ends the test instead of looping
        // forever.
        ASSERT_LT(index, 400u) << "the publish never got through";
        test::PowerLossFileSystem::restore(server_, start_);
        test::PowerLossFileSystem disk(server_);
        disk.lose_power_at(index);
        {
            // The double replaces the file system only inside this block. It is removed again
            // before the images are examined and before the next round restores the folder.
            const FileSystemOverride in_use(disk);
            // The result is dropped on purpose: what counts is the state left on disk, whether or
            // not the publish noticed the loss.
            static_cast<void>(publish("2"));
        }
        // One loss can leave several different states, depending on which writes had reached the
        // disk, and each of them has to be whole.
        for (const test::CrashImage& image : disk.images()) {
            expect_served_whole(image.disk, "power lost at " + std::to_string(index) + "; kept " + image.label);
            if (HasFailure()) return;  // the first broken state tells enough
        }
        if (!disk.power_lost()) break;
    }
    // Guards against a loop that ends early: if the double did not see the publisher's operations,
    // the first round would already get through and the test would pass without having checked
    // anything.
    EXPECT_GT(index, 20u);
}

TEST_F(PublishPowerLoss, ServesBuildOneOrBuildTwoWholeAfterAnyOperationFails) {
    for (std::size_t index = 0;; ++index) {
        ASSERT_LT(index, 400u) << "the publish never got through";
        test::PowerLossFileSystem::restore(server_, start_);
        test::PowerLossFileSystem disk(server_);
        // Only the chosen operation fails and the power stays on, so the publisher goes on running
        // and can clean up after itself, unlike in the test above.
        disk.fail_at(index);
        // Declared outside the block, because it is examined after the double has been removed.
        Result<PublishSummary> published;
        {
            const FileSystemOverride in_use(disk);
            published = publish("2");
        }
        const std::size_t operations = disk.operation_count();
        // The folder is read as it stands, as no unwritten data is lost here. This is checked
        // before the result is, since build 1 or build 2 must be served whole in either case.
        expect_served_whole(test::read_disk_image(server_), "operation " + std::to_string(index) + " failed");
        if (HasFailure()) return;
        // If a publish takes 60 operations, the rounds 0 to 59 each break one of them, while round
        // 60 breaks none and has to succeed. That round ends the loop.
        if (index >= operations) {
            EXPECT_TRUE(published) << published.error().message;
            break;
        }
        // In every earlier round the failure must reach the caller. The index is below the number
        // of operations here, so the lookup for the message stays within the list.
        EXPECT_FALSE(published) << "operation " << index << " failed unnoticed: " << disk.operations()[index];
    }
}

// A frame whose write-back fails shows at the sync of the file system
// before the frames are renamed: the publish fails and build 1 stays served.
TEST_F(PublishPowerLoss, AChunkWhoseWriteBackFailsStopsThePublishBeforeItIsNamed) {
    // Nothing has to be restored first, as the setup has just left build 1 in the folder and this
    // test makes a single attempt.
    test::PowerLossFileSystem disk(server_);
    // Only files in the folder where chunks are staged are affected, so the rest of the publish
    // meets a disk that works.
    disk.fail_write_back_of(std::string(chunk_staging_folder) + "/");
    Result<PublishSummary> published;
    {
        const FileSystemOverride in_use(disk);
        published = publish("2");
    }
    ASSERT_FALSE(published);
    const test::DiskImage image = test::read_disk_image(server_);
    expect_served_whole(image, "after the failed write-back");
    EXPECT_EQ(version_of(test::released_manifest(image, release_path(platform_name))), "1");
    // The failed publish also has to clean up: neither partial files nor staged chunks may stay
    // behind in the server folder.
    for (const auto& [path, entry] : image) {
        EXPECT_FALSE(path.ends_with(".partial") || path.starts_with(std::string(chunk_staging_folder) + "/")) << path;
    }
}

}  // namespace
}  // namespace ostmere
