/*
 * Runs install_initial_package on archives built with libzip or real command line tools, and on a
 * missing and a non-zip file, then checks the staged files or the error. The fixture owns the
 * shared state: package path, staging folder, cancel flag and progress sink. A staged file is
 * named by its position in the manifest, not by its path, so the order of the FileEntry list
 * decides what each slot check reads. Tests that loop over cases empty the slots folder before
 * every run, because counts and contents are read from it. Tests of failures and cancelling during
 * a run act through a hook on file opens.
 */
#include "updater/bootstrap/initial_package.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "platform/file_system.h"
#include "platform/os_error.h"
#include "support/open_hook_file_system.h"
#include "support/temp_folder.h"
#include "support/zip_builder.h"

namespace ostmere {
namespace {

namespace fs = std::filesystem;
using test::file_entry;
using test::link_entry;
using test::ZipEntrySpec;

const std::string executable_path = "Tessil.app/Contents/MacOS/Tessil";
const std::string data_path = "Tessil.app/Contents/Resources/Data/level.bin";
// The link and the library share a folder, so the bare link text "libx.1.dylib" resolves once both
// are at their real paths.
const std::string link_path = "Tessil.app/Contents/Frameworks/libx.dylib";
const std::string library_path = "Tessil.app/Contents/Frameworks/libx.1.dylib";

// Size and hash come from `content`, so the entry matches an archive holding the same bytes. A
// test that wants a mismatch changes a field afterwards.
FileEntry regular(std::string path, const std::string& content, bool executable = false) {
    return FileEntry{.path = std::move(path), .size = content.size(), .sha256 = sha256_hex(content),
                     .executable = executable, .link = std::nullopt};
}

// For a link, size and hash describe the link text and not the file it points to: "libx.1.dylib"
// gives a size of 12.
FileEntry symlink_entry(std::string path, const std::string& target) {
    return FileEntry{.path = std::move(path), .size = target.size(), .sha256 = sha256_hex(target),
                     .executable = false, .link = target};
}

// The fixed seed gives the same bytes in every run, so a failure can be repeated.
std::string incompressible(std::size_t size) {
    std::mt19937_64 generator(42);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator());
    return bytes;
}

// A small build: an executable, a data file, a library and a link to it.
struct SmallBuild {
    std::string executable = "#!/bin/sh\necho Tessil\n";
    std::string data = incompressible(300000);  // spans several blocks, compressed or not
    std::string library = "library bytes";
    // The position here is the slot number: 0 executable, 1 data, 2 link, 3 library. Tests refer
    // to these numbers, as in `files[3]`, so a new file belongs at the end. The initializer reads
    // the three strings above, which must stay declared before it; changing a string later does
    // not update its size or hash here.
    std::vector<FileEntry> files = {
        regular(executable_path, executable, true),
        regular(data_path, data),
        symlink_entry(link_path, "libx.1.dylib"),
        regular(library_path, library),
    };
};

class RecordingSink final : public ProgressSink {
public:
    void send(Progress progress) override {
        sent.push_back(progress);
        if (on_send) on_send();
    }
    std::vector<Progress> sent;
    std::function<void()> on_send;
};

// Reads through a link to its target. A file that cannot be opened gives an empty string, the same
// as an empty file.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// symlink_status looks at the path itself and does not follow a link. The mask leaves the plain
// mode bits, so the result compares directly with a value such as 0644.
fs::perms permission_bits(const fs::path& path) {
    return fs::symlink_status(path).permissions() & fs::perms::mask;
}

class InitialPackage : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(staging_ / "files"); }

    // Installs whatever is at `package_` at that moment. `cancel_` may be raised while the call
    // runs, which is how a hook cancels from a worker. Tests whose outcome needs several workers
    // pass `threads` themselves instead of relying on the default of 0.
    Result<void> install(const std::vector<FileEntry>& files, std::size_t threads = 0) {
        return install_initial_package(InitialPackageOptions{.package_file = package_,
                                                             .staging_folder = staging_,
                                                             .files = files,
                                                             .cancel_requested = cancel_,
                                                             .progress = sink_,
                                                             .threads = threads});
    }

    // An error from writing the archive comes back the same way as one from the installer, so a
    // test that expects a refusal has to compare the message and not only see a failure.
    Result<void> install_zip(const std::vector<ZipEntrySpec>& entries, const std::vector<FileEntry>& files) {
        if (auto written = test::write_zip(package_, entries); !written) return written;
        return install(files);
    }

    // Counts everything in the folder, finished or not, so a partly written file counts as staged.
    // The folder must exist, or directory_iterator throws.
    std::size_t staged_count() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(slots()), fs::directory_iterator()));
    }
    fs::path slot(std::size_t i) const { return slots() / std::to_string(i); }
    fs::path slots() const { return staging_ / "files"; }

    // Every entry of `build` staged under its position with the right content and kind.
    void expect_staged(const SmallBuild& build) {
        // The count comes first to catch extra files that the checks by slot would not look at.
        EXPECT_EQ(staged_count(), build.files.size());
        EXPECT_EQ(read_text(slot(0)), build.executable);
        // The expected modes follow the manifest's executable flag. small_archive records 0600 for
        // the executable and 0777 for the data file, so a mode copied from the archive fails here.
        EXPECT_EQ(permission_bits(slot(0)), fs::perms(0755));
        EXPECT_EQ(read_text(slot(1)), build.data);
        EXPECT_EQ(permission_bits(slot(1)), fs::perms(0644));
        // An ASSERT because read_symlink throws on anything but a link. It leaves only this
        // helper; the calling test goes on.
        ASSERT_TRUE(fs::is_symlink(slot(2)));
        EXPECT_EQ(fs::read_symlink(slot(2)).string(), "libx.1.dylib");
        EXPECT_EQ(read_text(slot(3)), build.library);
        EXPECT_EQ(permission_bits(slot(3)), fs::perms(0644));
    }

    // Runs a shell command in the test folder; true when it exits with 0.
    bool shell(const std::string& command) const {
        // The command starts in the test folder, so it can use relative paths such as
        // ../package.zip from inside `tree`.
        return std::system(("cd '" + root_.string() + "' && " + command).c_str()) == 0;
    }

    // Must stay the first of these members: the paths below are built from it in order of
    // declaration, and each uses the one before.
    test::TempFolder folder_{"ostmere-initial-package"};
    fs::path root_ = folder_.path();
    fs::path staging_ = root_ / ".ostmere-update";
    fs::path package_ = root_ / "package.zip";
    std::atomic<bool> cancel_{false};
    RecordingSink sink_;
};

// The archive of SmallBuild with every name prefixed; the archive order differs
// from the manifest order and the recorded modes contradict the manifest.
std::vector<ZipEntrySpec> small_archive(const SmallBuild& build, const std::string& prefix, bool deflate) {
    // The archive index runs against the manifest: 0 library (slot 3), 1 link (slot 2), 2 data
    // (slot 1), 3 executable (slot 0). Tests change entries by these indexes, so the order is part
    // of what they rely on.
    std::vector<ZipEntrySpec> entries = {
        file_entry(prefix + library_path, build.library, 0100755),
        link_entry(prefix + link_path, "libx.1.dylib"),
        file_entry(prefix + data_path, build.data, 0100777),
        file_entry(prefix + executable_path, build.executable, 0100600),
    };
    for (ZipEntrySpec& entry : entries) {
        // The link keeps the setting from link_entry, which is stored, so `deflate` decides only
        // for the regular files.
        if (entry.unix_mode != 0120777) entry.deflate = deflate;
    }
    return entries;
}

TEST_F(InitialPackage, StagesEveryEntryUnderItsManifestPositionWithOrWithoutThePrefix) {
    struct Case {
        std::string prefix;
        bool deflate;
    };
    for (const Case& c : std::vector<Case>{{"Ostmere/", true}, {"", true}, {"Ostmere/", false}, {"", false}}) {
        SCOPED_TRACE("prefix '" + c.prefix + "' deflate " + std::to_string(c.deflate));
        // Slots left by the case before would satisfy the checks even if this run staged nothing.
        fs::remove_all(slots());
        fs::create_directories(slots());
        SmallBuild build;
        ASSERT_TRUE(install_zip(small_archive(build, c.prefix, c.deflate), build.files).has_value());
        expect_staged(build);
    }
}

TEST_F(InitialPackage, SkipsTheLauncherEntries) {
    SmallBuild build;
    std::vector<ZipEntrySpec> entries = small_archive(build, "Ostmere/", true);
    // Placed between build entries so that the archive indexes after it shift by one, which must
    // not shift the slots. With the three appended below there are 4 extra entries, well under the
    // 64 allowed.
    entries.insert(entries.begin() + 1, file_entry("Ostmere/tessil-launcher.exe", "MZ launcher"));
    entries.push_back(file_entry("Ostmere/LEEME.txt", "léeme"));
    entries.push_back(file_entry("Ostmere/Ostmere.app/Contents/MacOS/Ostmere", "launcher", 0100755));
    entries.push_back(file_entry("LEEME.txt", "at the top level too"));
    ASSERT_TRUE(install_zip(entries, build.files).has_value());
    expect_staged(build);
}

TEST_F(InitialPackage, AcceptsALinkStoredAsAFileHoldingTheLinkText) {
    SmallBuild build;
    std::vector<ZipEntrySpec> entries = small_archive(build, "Ostmere/", true);
    entries[1] = file_entry("Ostmere/" + link_path, "libx.1.dylib");
    // Without a mode nothing in the archive says that this is a link; only the manifest does, and
    // the content has to match its link text.
    entries[1].unix_mode.reset();
    ASSERT_TRUE(install_zip(entries, build.files).has_value());
    expect_staged(build);
}

TEST_F(InitialPackage, TreatsAnEntryWithoutRecordedModeAsARegularFile) {
    SmallBuild build;
    std::vector<ZipEntrySpec> entries = small_archive(build, "", true);
    for (ZipEntrySpec& entry : entries) {
        // Only the link keeps its mode. The permissions that expect_staged checks can then come
        // from nowhere but the manifest.
        if (entry.unix_mode != 0120777) entry.unix_mode.reset();
    }
    ASSERT_TRUE(install_zip(entries, build.files).has_value());
    expect_staged(build);
}

TEST_F(InitialPackage, ReadsNamesAsUtf8WhenValidAndAsCodePage437Otherwise) {
    struct Case {
        std::string stored_name;
        bool utf8_flag;
        std::string manifest_path;
    };
    // The first two cases store the same UTF-8 bytes, with and without the flag, and must give the
    // same name. In the third, 0x9a and 0x81 are not valid UTF-8, and in code page 437 they are Ü
    // and ü.
    const std::vector<Case> cases = {
        {"Tessil.app/Contents/Resources/café.txt", true, "Tessil.app/Contents/Resources/café.txt"},
        {"Tessil.app/Contents/Resources/café.txt", false, "Tessil.app/Contents/Resources/café.txt"},
        {"Tessil.app/Contents/Resources/\x9a\x81.txt", false, "Tessil.app/Contents/Resources/Üü.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.manifest_path + (c.utf8_flag ? " flagged" : " not flagged"));
        fs::remove_all(slots());
        fs::create_directories(slots());
        ZipEntrySpec entry = file_entry(c.stored_name, "content");
        // True only for the third case, whose bytes libzip would not take as UTF-8. The second is
        // written as UTF-8 and loses its flag in the patch below.
        entry.name_is_cp437 = !c.utf8_flag && c.stored_name != c.manifest_path;
        ASSERT_TRUE(test::write_zip(package_, {entry}).has_value());
        if (!c.utf8_flag) {
            // Writing 0 clears bit 11 along with the rest of the flags, which leaves valid UTF-8
            // that is not announced as such.
            ASSERT_TRUE(test::patch_single_entry(package_, test::ZipHeaderField::general_purpose_flags, 0).has_value());
        }
        auto result = install({regular(c.manifest_path, "content")});
        ASSERT_TRUE(result.has_value()) << result.error().message;
        EXPECT_EQ(read_text(slot(0)), "content");
    }
}

// Failures that need only the archive's entries and the manifest's files.
struct FailureCase {
    std::string name;
    // Gets the entries of small_archive with the prefix and the manifest of SmallBuild, and breaks
    // one or the other; indexes follow those two orders.
    std::function<void(std::vector<ZipEntrySpec>&, std::vector<FileEntry>&)> change;
    std::string message;
    // False where entries ahead of the bad one may already be staged, or where the fault shows
    // only once content is read. The slots are then not checked at all.
    bool stages_nothing = true;
};

TEST_F(InitialPackage, RefusesEachKindOfBadPackageWithItsMessage) {
    const std::string prefix = "Ostmere/";
    // Replacements keep the checks before the intended one satisfied. Swapping the library for a
    // launcher entry keeps the count at 4, so only the missing file can give it away.
    // "libx.2.dylib" has the 12 bytes of the real link text and "library byteZ" the 13 of the
    // library, so the sizes agree and only the content differs.
    const std::vector<FailureCase> cases = {
        {"one manifest file missing",
         [](auto& entries, auto&) { entries.pop_back(); },
         "El paquete inicial está incompleto"},
        {"65 launcher entries beyond the build",
         [](auto& entries, auto&) {
             // One more than the 64 extra entries allowed: 4 + 65 = 69 entries for 4 manifest
             // files. The names alone would be skipped, so it is their number that is refused.
             for (int i = 0; i < 65; ++i) {
                 entries.push_back(file_entry("Ostmere/Ostmere.app/f" + std::to_string(i), "x"));
             }
         },
         "El paquete inicial está incompleto"},
        {"one manifest file missing, replaced by a launcher entry",
         [](auto& entries, auto&) { entries.front() = file_entry("Ostmere/LEEME.txt", "léeme"); },
         "El paquete inicial está incompleto", false},
        {"a folder entry",
         [](auto& entries, auto&) {
             entries.insert(entries.begin() + 1, ZipEntrySpec{.name = "Ostmere/Tessil.app/", .folder = true});
         },
         "Ruta de actualización inválida: Ostmere/Tessil.app/", false},
        {"a name that climbs out",
         [](auto& entries, auto&) { entries.push_back(file_entry("Ostmere/../../evil", "x")); },
         "Ruta de actualización inválida: Ostmere/../../evil", false},
        {"a file that is not in the manifest",
         [](auto& entries, auto&) { entries.insert(entries.begin(), file_entry("Ostmere/notes.txt", "x")); },
         "Archivo ajeno al manifiesto en el paquete"},
        {"a name that differs in case",
         [](auto& entries, auto&) { entries[0].name = "Ostmere/tessil.app/Contents/Frameworks/libx.1.dylib"; },
         "Archivo ajeno al manifiesto en el paquete"},
        {"the same file with and without the prefix",
         [](auto& entries, auto&) {
             // Follows the prefixed library at index 0, and both names lead to slot 3. The size is
             // right, so the refusal is for the duplicate; the first copy may be staged by then.
             entries.insert(entries.begin() + 1, file_entry(library_path, "library bytes"));
         },
         "Ruta duplicada o tamaño inválido en el paquete", false},
        {"a declared size that differs from the manifest",
         [](auto&, auto& files) { files[3].size += 1; },
         "Ruta duplicada o tamaño inválido en el paquete"},
        {"a link entry with other content",
         [](auto& entries, auto&) { entries[1] = link_entry("Ostmere/" + link_path, "libx.2.dylib"); },
         "Enlace incorrecto en el paquete", false},
        {"a link stored as a file with other content",
         [](auto& entries, auto&) { entries[1] = file_entry("Ostmere/" + link_path, "libx.9.dylib"); },
         "Enlace incorrecto en el paquete", false},
        {"a regular file stored as a link",
         [](auto& entries, auto&) { entries[0].unix_mode = 0120777; },
         "Enlace inesperado en el paquete"},
        {"content whose hash differs from the manifest",
         [](auto&, auto& files) { files[3].sha256 = sha256_hex("library byteZ"); },
         "Falló la verificación SHA-256: " + library_path, false},
        {"an encrypted entry",
         [](auto& entries, auto&) { entries[0].password = "secret"; },
         "No password provided"},
        {"an encrypted launcher entry",
         [](auto& entries, auto&) {
             // Goes in at the front so that `entries[0]` below is the launcher entry. Encryption
             // is refused even on an entry that would be skipped.
             entries.insert(entries.begin(), file_entry("Ostmere/LEEME.txt", "léeme"));
             entries[0].password = "secret";
         },
         "No password provided"},
        {"a compression method other than stored or DEFLATE",
         [](auto& entries, auto&) { entries[0].bzip2 = true; },
         "Compression method not supported"},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(slots());
        fs::create_directories(slots());
        SmallBuild build;
        std::vector<ZipEntrySpec> entries = small_archive(build, prefix, true);
        // Works on a fresh build and archive in each round, so no change carries over to the next
        // case.
        c.change(entries, build.files);
        auto result = install_zip(entries, build.files);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message, c.message);
        if (c.stages_nothing) {
            EXPECT_EQ(staged_count(), 0u);
        }
    }
}

TEST_F(InitialPackage, RefusesAnArchiveWhoseDataBreaksItsHeaders) {
    const std::string content = "0123456789abcdef";
    struct Case {
        std::string name;
        test::ZipHeaderField field;
        std::uint32_t value;
        std::uint64_t manifest_size;
        std::string message;
        // Takes the value of the member above unless a case gives its own, so `message` must stay
        // declared first. Only the last case gives one.
        std::string stored_message = message;  // where the reader of stored bytes sees it first
    };
    // The content has 16 bytes. Declaring 10 makes the reader meet more than was promised;
    // declaring 20 makes the data end 4 bytes early.
    const std::vector<Case> cases = {
        {"wrong CRC-32", test::ZipHeaderField::crc32, 0x12345678, content.size(), "CRC error"},
        {"more content than declared", test::ZipHeaderField::uncompressed_size, 10, 10,
         "Contenido descomprimido demasiado grande"},
        // Stored bytes have the declared length by definition: libzip finds
        // the headers at odds.
        {"less content than declared", test::ZipHeaderField::uncompressed_size, 20, 20,
         "Falló la verificación SHA-256: " + executable_path, "Zip archive inconsistent"},
    };
    for (const bool deflate : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name + (deflate ? ", deflated" : ", stored"));
            fs::remove_all(slots());
            fs::create_directories(slots());
            ZipEntrySpec spec = file_entry(executable_path, content, 0100755);
            spec.deflate = deflate;
            ASSERT_TRUE(test::write_zip(package_, {spec}).has_value());
            ASSERT_TRUE(test::patch_single_entry(package_, c.field, c.value).has_value());
            FileEntry entry = regular(executable_path, content, true);
            // The manifest repeats the patched size, 10 or 20, so the comparison of declared sizes
            // passes and the fault is found while reading. The hash stays that of the 16 real
            // bytes.
            entry.size = c.manifest_size;
            auto result = install({entry});
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().message, deflate ? c.message : c.stored_message);
        }
    }
}

// Text that DEFLATE shrinks with both literals and back references, unlike
// the incompressible data, which it keeps in stored blocks.
std::string compressible(std::size_t size) {
    // A fixed seed again, so the text and how far it shrinks are the same in every run.
    std::mt19937_64 generator(7);
    const std::vector<std::string> words = {"textura ", "nivel ", "sombra ", "malla ", "sonido ", "0x3f2a "};
    std::string text;
    // Appends whole words, and after about one in 16 a number and a line break, until the text is
    // long enough. The last piece may run over, and the resize cuts it to exactly `size`.
    while (text.size() < size) {
        text += words[generator() % words.size()];
        if (generator() % 16 == 0) text += std::to_string(generator() % 100000) + "\n";
    }
    text.resize(size);
    return text;
}

TEST_F(InitialPackage, InflatesEntriesThatSpanManyInputAndOutputBlocks) {
    // 3 MiB that shrink several times over: every read of the stored bytes
    // feeds many output blocks, and blocks end inside back references.
    const std::string text = compressible(3 * 1024 * 1024 + 17);
    const std::string empty;
    ASSERT_TRUE(test::write_zip(package_, {file_entry(data_path, text), file_entry(library_path, empty)}).has_value());
    // Guards the test itself: if the archive did not shrink below a third, one input block would
    // not feed several output blocks.
    ASSERT_LT(fs::file_size(package_), text.size() / 3);
    auto result = install({regular(data_path, text), regular(library_path, empty)});
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(read_text(slot(0)), text);
    EXPECT_EQ(read_text(slot(1)), empty);
}

TEST_F(InitialPackage, RefusesDeflateDataThatCannotBeDecoded) {
    const std::string text = compressible(200000);
    ASSERT_TRUE(test::write_zip(package_, {file_entry(data_path, text)}).has_value());
    // The first byte of the only entry's data, past its local header (30
    // bytes, then the name and the extra field, whose lengths are at 26 and
    // 28): a final block of the reserved type 3, which no decoder accepts.
    std::fstream zip(package_, std::ios::in | std::ios::out | std::ios::binary);
    unsigned char lengths[4];
    zip.seekg(26);
    zip.read(reinterpret_cast<char*>(lengths), 4);
    // Both lengths are little-endian 16-bit values. `data_path` has 44 characters, so with no
    // extra field the data starts at 30 + 44 = 74.
    const int data_at = 30 + (lengths[0] | lengths[1] << 8) + (lengths[2] | lengths[3] << 8);
    zip.seekp(data_at);
    // Binary 111: the lowest bit marks the final block and the next two hold the type.
    zip.put(static_cast<char>(0x07));
    // Puts the changed byte on disk before the installer opens the file.
    zip.close();
    auto result = install({regular(data_path, text)});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "Compressed data invalid");
}

TEST_F(InitialPackage, RefusesAFileThatIsNotAZipArchive) {
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // install.
    std::ofstream(package_) << "not a zip archive at all";
    auto result = install(SmallBuild().files);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "Not a zip archive");
    EXPECT_EQ(result.error().cause, "libzip 19: Not a zip archive");
}

TEST_F(InitialPackage, ReportsTheSystemErrorForAMissingPackageFile) {
    // Nothing has written `package_` here, so the open fails with the system's own error, and the
    // message carries the path.
    auto result = install(SmallBuild().files);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "No such file or directory (os error 2): " + package_.string());
}

TEST_F(InitialPackage, StopsWhenCancelled) {
    SmallBuild build;
    ASSERT_TRUE(test::write_zip(package_, small_archive(build, "", true)).has_value());

    // The archive and manifest match, so the flag is the only reason to refuse, and it must be
    // seen before any slot is opened.
    cancel_ = true;
    auto before_start = install(build.files);
    ASSERT_FALSE(before_start.has_value());
    EXPECT_EQ(before_start.error().message, "Actualización cancelada");
    EXPECT_EQ(staged_count(), 0u);
}

TEST_F(InitialPackage, ACancelStopsEveryWorkerBeforeItsNextBlockAndEntry) {
    // Every staged file that is opened cancels the run: no worker may write a
    // block after that, nor open an entry it had not started.
    std::vector<FileEntry> files;
    std::vector<ZipEntrySpec> entries;
    for (int i = 0; i < 40; ++i) {
        const std::string path = "Tessil.app/Contents/Resources/f" + std::to_string(i);
        files.push_back(regular(path, "content " + std::to_string(i)));
        entries.push_back(file_entry(path, "content " + std::to_string(i)));
    }
    ASSERT_TRUE(test::write_zip(package_, entries).has_value());
    test::OpenHookFileSystem disk([&](const fs::path& path) -> Result<void> {
        // Limited to the slots folder so that opening anything elsewhere, such as the package,
        // does not cancel the run too early. The hook may run on several workers at once, which
        // the atomic flag allows.
        if (path.parent_path() == slots()) cancel_ = true;
        return {};
    });
    // Declared after `disk`, so it is destroyed first and the hook outlives its use.
    const FileSystemOverride in_use(disk);
    constexpr std::size_t threads = 4;

    auto result = install(files, threads);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "Actualización cancelada");
    // Only the workers already past their check may have opened one file each.
    EXPECT_GE(staged_count(), 1u);
    // Each of the 4 workers can be past its check when the flag goes up, and each may then open
    // one file, so 1 to 4 slots are right and which ones is left open.
    EXPECT_LE(staged_count(), threads);
    // Every entry has content, so a size of 0 shows that no block was written after the cancel.
    for (const auto& staged : fs::directory_iterator(slots())) EXPECT_EQ(fs::file_size(staged), 0u);
}

TEST_F(InitialPackage, AFailureGivesTheFirstFailingEntrysErrorInArchiveOrder) {
    // Entry 3's write fails only after entry 7's has failed, and entry 9 is
    // foreign to the manifest: the error is still entry 3's, the one that
    // unpacking one entry after the other gives.
    std::vector<FileEntry> files;
    std::vector<ZipEntrySpec> entries;
    for (int i = 0; i < 12; ++i) {
        const std::string path = "Tessil.app/Contents/Resources/f" + std::to_string(i);
        entries.push_back(file_entry(path, "content " + std::to_string(i)));
        // Leaving out entry 9 does not move the slots before it, so slots 3 and 7 still belong to
        // archive entries 3 and 7.
        if (i != 9) files.push_back(regular(path, "content " + std::to_string(i)));
    }
    // Brings the manifest back to 12 files for 12 entries; otherwise the run could end on the
    // count before any entry is opened.
    files.push_back(regular("Tessil.app/Contents/Resources/missing", "x"));
    ASSERT_TRUE(test::write_zip(package_, entries).has_value());
    test::Event seventh_failed;
    test::OpenHookFileSystem disk([&](const fs::path& path) -> Result<void> {
        if (path == slot(7)) {
            // Lets entry 3 go on. Entry 3 holds one worker until then, so another has to reach
            // entry 7, which is why the install gets 4 threads.
            seventh_failed.set();
            return fail(os_error(EACCES, path));
        }
        if (path == slot(3)) {
            // A wait that gives up returns its own text, so a run that never reached entry 7 does
            // not pass for the expected error.
            if (!seventh_failed.wait()) return fail("entry 7 was never opened");
            return fail(os_error(EIO, path));
        }
        return {};
    });
    const FileSystemOverride in_use(disk);

    auto result = install(files, 4);
    ASSERT_FALSE(result.has_value());
    // EIO belongs to entry 3 and EACCES to entry 7, so the message tells which failure was
    // reported.
    EXPECT_EQ(result.error().message, os_error(EIO, slot(3)).message);
}

TEST_F(InitialPackage, SendsProgressEveryHundredArchiveEntriesCountingSkippedOnes) {
    std::vector<FileEntry> files = {regular(executable_path, "x", true)};
    std::vector<ZipEntrySpec> entries = {file_entry(executable_path, "x", 0100755)};
    // Makes 250 archive entries, indexes 0 to 249, of which index 100 is the launcher entry: 249
    // manifest files.
    for (int i = 1; i < 250; ++i) {
        const std::string path = "Tessil.app/Contents/Resources/f" + std::to_string(i);
        if (i == 100) {
            // A skipped launcher entry at index 100 sends nothing; the count
            // stays within the 64 extra entries allowed.
            entries.push_back(file_entry("Ostmere/LEEME.txt", "léeme"));
            continue;
        }
        files.push_back(regular(path, std::to_string(i)));
        entries.push_back(file_entry(path, std::to_string(i)));
    }
    // Several workers, however many cores this machine has: every entry still
    // lands in its own slot.
    ASSERT_TRUE(test::write_zip(package_, entries).has_value());
    ASSERT_TRUE(install(files, 4).has_value());
    const std::uint64_t n = files.size();
    // The counts are archive indexes and the total is the number of manifest files, 249. Index 0
    // and 200 report; 100 is skipped and silent.
    EXPECT_EQ(sink_.sent, (std::vector<Progress>{{Phase::installing, "Verificando instalación inicial", 0, n},
                                                 {Phase::installing, "Verificando instalación inicial", 200, n}}));
    ASSERT_EQ(staged_count(), files.size());
    for (std::size_t i = 1; i < files.size(); ++i) {
        // From slot 100 on the manifest is one behind the archive, because index 100 had no file:
        // slot 99 holds "99", slot 100 holds "101" and slot 248 holds "249".
        EXPECT_EQ(read_text(slot(i)), std::to_string(i < 100 ? i : i + 1));
    }
}

// Archives made by the real tools from a folder with a link and an executable.
TEST_F(InitialPackage, InstallsArchivesMadeByInfoZipAndBsdtar) {
    SmallBuild build;
    const fs::path tree = root_ / "tree";
    const fs::path top = tree / "Ostmere";
    fs::create_directories((top / executable_path).parent_path());
    fs::create_directories((top / data_path).parent_path());
    fs::create_directories((top / library_path).parent_path());
    std::ofstream(top / executable_path, std::ios::binary) << build.executable;
    fs::permissions(top / executable_path, fs::perms(0755));
    std::ofstream(top / data_path, std::ios::binary) << build.data;
    std::ofstream(top / library_path, std::ios::binary) << build.library;
    // Its folder exists already, made for the library above. The relative target is the link text
    // that the manifest expects.
    fs::create_symlink("libx.1.dylib", top / link_path);
    std::ofstream(top / "LEEME.txt") << "léeme";

    // Folder entries would be refused, so both tools get the list of files only.
    const std::vector<std::string> commands = {
        "cd tree && find Ostmere ! -type d | zip -q -y ../package.zip -@",
        "cd tree && find Ostmere ! -type d | bsdtar --format zip -cf ../package.zip -n -T -",
    };
    for (const std::string& command : commands) {
        SCOPED_TRACE(command);
        // zip adds to an archive that already exists, so a leftover package would mix the output
        // of two commands.
        fs::remove(package_);
        fs::remove_all(slots());
        fs::create_directories(slots());
        ASSERT_TRUE(shell(command));
        auto result = install(build.files);
        ASSERT_TRUE(result.has_value()) << result.error().message;
        expect_staged(build);
    }
}

}  // namespace
}  // namespace ostmere
