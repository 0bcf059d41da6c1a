/*
 * Takes a manifest through reading, writing and validation. Reading turns JSON into a struct and
 * enforces shape and number ranges, but not sense: a hash of h passes there and fails in
 * validation. Two writers share one format, and the published form adds chunk lists, chunking and
 * patches, which the recorded form leaves out. Validation returns the first broken rule in a fixed
 * order, from the package through compatibility and the entries to chunks and, last, patches. So
 * the tables start from a valid manifest, change it in place and compare the exact message.
 */
#include "updater/manifest/manifest.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "support/manifest_builder.h"

namespace ostmere {
namespace {

using test::kPlatform;
using test::ManifestBuilder;

// Well-formed SHA-256 text, 64 lower-case hex digits, with no content behind it. That is enough,
// since reading and validating a regular file's entry do not see the file.
const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');
const std::string kHashC(64, 'c');

// Success becomes a fixed text, so that one string comparison covers accepted and refused input
// alike.
std::string read_error(std::string_view text) {
    auto read = read_manifest(text);
    return read ? std::string("(read)") : read.error().message;
}

std::string validation_error(const Manifest& manifest, std::string_view platform = kPlatform) {
    auto valid = validate_manifest(manifest, platform);
    return valid ? std::string("(valid)") : valid.error().message;
}

// --- reading ---------------------------------------------------------------------

TEST(Manifest, ReadsEveryKeyOfTheFormat) {
    // The hashes are spliced between raw strings, so the pieces must join into one JSON text. The
    // second entry has no executable key and must come out as false.
    auto read = read_manifest(
        R"({"schema_version":1,"platform":"macos-x86_64","version":"1.2",)"
        R"("files":[{"path":"Tessil.app/Contents/MacOS/Tessil","size":5,"sha256":")" +
        kHashA +
        R"(","executable":true,"link":null},)"
        R"({"path":"lib/a","size":1,"sha256":")" +
        kHashB +
        R"(","link":"b"}],)"
        R"("bootstrap":{"path":"packages/)" +
        kHashC + R"(.zip","size":9,"sha256":")" + kHashC + R"("}})");
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->schema_version, 1u);
    EXPECT_EQ(read->platform, "macos-x86_64");
    EXPECT_EQ(read->version, "1.2");
    ASSERT_EQ(read->files.size(), 2u);
    EXPECT_EQ(read->files[0], (FileEntry{"Tessil.app/Contents/MacOS/Tessil", 5, kHashA, true, std::nullopt}));
    EXPECT_EQ(read->files[1], (FileEntry{"lib/a", 1, kHashB, false, "b"}));
    ASSERT_TRUE(read->bootstrap);
    EXPECT_EQ(*read->bootstrap, (Package{"packages/" + kHashC + ".zip", 9, kHashC}));
}

TEST(Manifest, IgnoresUnknownKeysAndTreatsAbsentOrNullOptionalsAsNone) {
    // Ends the document once without a bootstrap key and once with null; both must read as no
    // package.
    for (std::string_view tail : {R"(})", R"(,"bootstrap":null})"}) {
        // Unknown keys stand before, inside and after the known ones, with nested values that have
        // to be skipped whole.
        auto read = read_manifest(R"({"x":{"y":[1,{}]},"schema_version":1,"platform":"p","version":"v","files":[)"
                                  R"({"path":"a","size":0,"sha256":"h","extra":[null],"link":null}],"z":"")" +
                                  std::string(tail));
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_FALSE(read->bootstrap);
        ASSERT_EQ(read->files.size(), 1u);
        EXPECT_FALSE(read->files[0].executable);
        EXPECT_FALSE(read->files[0].is_link());
    }
}

TEST(Manifest, ReportsReadingErrorsWithTheReadersText) {
    // The columns below count this text's 58 characters. A wrong value or a repeated key is
    // reported where it starts: -1 starts at the 20th character of its entry, hence 78. A missing
    // field shows when its object closes, so a missing size is reported at the closing brace, 58 +
    // 25 = 83.
    const std::string head = R"({"schema_version":1,"platform":"p","version":"v","files":[)";
    struct Case {
        std::string input, message;
    };
    // The order of the fields decides among several missing ones: with platform and version gone
    // too, schema_version is named. The last case gives the fields by position in an array, which
    // is accepted, as is white space at the end.
    for (const Case& c : std::vector<Case>{
             {R"({"files":[]})", "missing field `schema_version` at line 1 column 12"},
             {R"({"schema_version":1,"platform":"p","files":[]})", "missing field `version` at line 1 column 46"},
             {head + R"({"path":"a","sha256":"h"}]})", "missing field `size` at line 1 column 83"},
             {head + R"({"path":"a","size":1,"sha256":"h","executable":null}]})",
              "invalid type: null, expected a boolean at line 1 column 106"},
             {head + R"({"path":"a","size":-1,"sha256":"h"}]})",
              "invalid value: integer `-1`, expected u64 at line 1 column 78"},
             {R"({"schema_version":4294967296,"platform":"p","version":"v","files":[]})",
              "invalid value: integer `4294967296`, expected u32 at line 1 column 19"},
             {R"({"schema_version":1,"schema_version":1,"platform":"p","version":"v","files":[]})",
              "duplicate field `schema_version` at line 1 column 21"},
             {R"({"schema_version":1,"platform":"p","version":"v","files":{}})",
              "invalid type: map, expected a sequence at line 1 column 58"},
             {head + R"("a"]})", "invalid type: string, expected struct FileEntry at line 1 column 59"},
             {R"({"schema_version":1,"platform":"p","version":"v","files":[],"bootstrap":7})",
              "invalid type: integer `7`, expected struct Package at line 1 column 73"},
             {R"({"schema_version":1,"platform":"p","version":"v","files":[]} [])", "trailing characters at line 1 column 62"},
             {"[1,\"p\",\"v\",[]] ", "(read)"},
         }) {
        EXPECT_EQ(read_error(c.input), c.message) << c.input;
    }
}

// --- writing ---------------------------------------------------------------------

TEST(Manifest, WritesTheCompactFormByteForByte) {
    Manifest manifest{1, "macos-x86_64", "2.0 \"beta\"\n",
                      {FileEntry{"Tessil.app/Contents/MacOS/Tessil", 3, kHashA, true, std::nullopt},
                       FileEntry{"lib/l", 1, kHashB, false, "x"}},
                      Package{"packages/" + kHashC + ".zip", 9, kHashC}};
    const std::string files =
        R"("files":[{"path":"Tessil.app/Contents/MacOS/Tessil","size":3,"sha256":")" + kHashA +
        R"(","executable":true,"link":null},{"path":"lib/l","size":1,"sha256":")" + kHashB +
        R"(","executable":false,"link":"x"}])";
    // Fixed keys in a fixed order and no spaces: executable and link are written out even as false
    // and null, while an absent package leaves out its key altogether.
    EXPECT_EQ(write_manifest(manifest),
              R"({"schema_version":1,"platform":"macos-x86_64","version":"2.0 \"beta\"\n",)" + files +
                  R"(,"bootstrap":{"path":"packages/)" + kHashC + R"(.zip","size":9,"sha256":")" + kHashC + R"("}})");

    manifest.bootstrap.reset();
    EXPECT_EQ(write_manifest(manifest),
              R"({"schema_version":1,"platform":"macos-x86_64","version":"2.0 \"beta\"\n",)" + files + "}");
}

TEST(Manifest, ReadsBackWhatItWrote) {
    // The third manifest would fail validation; it stands for the edges of the format: the largest
    // 32-bit schema number, control characters that JSON must escape and an empty version.
    for (const Manifest& manifest :
         {ManifestBuilder().client().file("Data/\xC3\xA9t\xC3\xA9.bin", std::string(1000, 'x')).build(),
          ManifestBuilder().client().link("lib/libx.dylib", "libx.1.dylib").bootstrap("PK...").build(),
          Manifest{std::uint32_t{4294967295u}, "\x01\x1f", "", {}, std::nullopt}}) {
        auto read = read_manifest(write_manifest(manifest));
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(*read, manifest);
    }
}

TEST(Manifest, ReadsChunkListsAndChunkingAndPublishesThemButNeverRecordsThem) {
    // The second chunk has its keys in another order and an unknown one among them; its stored
    // size of 9 exceeds its 2 bytes, which reading accepts.
    const std::string json = R"({"schema_version":1,"platform":"p","version":"v","files":[)"
                             R"({"path":"a","size":5,"sha256":")" + kHashA +
                             R"(","chunks":[{"sha256":")" + kHashB + R"(","size":3,"stored":2},)"
                             R"({"stored":9,"size":2,"sha256":")" + kHashC + R"(","x":0}]}],)"
                             R"("chunking":{"min":64,"avg":128,"max":512}})";
    auto read = read_manifest(json);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->files[0].chunks, (std::vector<ChunkRef>{{kHashB, 3, 2}, {kHashC, 2, 9}}));
    EXPECT_EQ(read->chunking, (Chunking{64, 128, 512}));

    auto published = read_manifest(write_published_manifest(*read));
    ASSERT_TRUE(published) << published.error().message;
    EXPECT_EQ(*published, *read);

    auto recorded = read_manifest(write_manifest(*read));
    ASSERT_TRUE(recorded) << recorded.error().message;
    EXPECT_TRUE(recorded->files[0].chunks.empty());
    EXPECT_FALSE(recorded->chunking);
    // With chunks and chunking gone the two writers have nothing left to differ in, so their bytes
    // must be the same.
    EXPECT_EQ(write_published_manifest(*recorded), write_manifest(*read));
}

TEST(Manifest, ReadsChunkKeysAsStrictlyAsTheRest) {
    const std::string head = R"({"schema_version":1,"platform":"p","version":"v","files":[{"path":"a","size":1,"sha256":"h",)";
    // null is refused for chunks, although it means none for link and bootstrap. The last text has
    // a well-formed empty list but a chunking without max.
    for (const std::string& bad : {head + R"("chunks":null}]})", head + R"("chunks":[{"sha256":"h","size":1}]}]})",
                                   head + R"("chunks":[{"sha256":"h","size":1,"stored":-1}]}]})",
                                   head + R"("chunks":[]}],"chunking":{"min":1,"avg":2}})"}) {
        EXPECT_NE(read_error(bad), "(read)") << bad;
    }
}

TEST(Manifest, ReadsAChunkListOutOfLineAndTellsAnEmptyChunksKeyFromNone) {
    const std::string sha = sha256_hex("");
    const std::string document = R"({"schema_version":1,"platform":"macos-x86_64","version":"v","files":[)"
                                 R"({"path":"Tessil.app/Contents/MacOS/Tessil","size":0,"sha256":")" + sha + R"("},)"
                                 R"({"path":"e","size":0,"sha256":")" + sha + R"(","chunks":[]},)"
                                 R"({"path":"big","size":9000,"sha256":")" + sha + R"(","chunk_list":{"sha256":")" +
                                 sha + R"(","count":3,"stored":120}}],"chunking":{"min":1024,"avg":4096,"max":16384}})";
    auto read = read_manifest(document);
    ASSERT_TRUE(read) << read.error().message;
    // chunks_key records that the key was there, which the empty list alone cannot tell. It
    // matters below: entry e is an empty file, and a chunks key on it, even without a chunk, is
    // refused; with that entry erased the rest is valid.
    EXPECT_FALSE(read->files[0].chunks_key);
    EXPECT_TRUE(read->files[1].chunks_key);
    EXPECT_EQ(read->files[2].chunk_list, (ChunkListRef{sha, 3, 120}));
    EXPECT_EQ(validation_error(*read), "Lista de fragmentos inválida");
    read->files.erase(read->files.begin() + 1);
    // The list of big passes unread: its count of 3 lies between the one chunk that 9000 bytes
    // need at a maximum of 16384 and the 9000 that one byte each would make.
    EXPECT_EQ(validation_error(*read), "(valid)");
    auto again = read_manifest(write_published_manifest(*read));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *read);
    EXPECT_EQ(write_manifest(*read).find("chunk_list"), std::string::npos);
}

TEST(Manifest, WritingGrowsTheSmallestDocumentByExactlyItsBound) {
    const std::string sha = sha256_hex("");
    const std::string entry = R"(["a",0,")" + sha + R"("])";
    // One path letter, a one-digit size and the hash in quotation marks come to 74 bytes as an
    // array; the comma to the next entry makes 75.
    EXPECT_EQ(entry.size() + 1, manifest_entry_min_bytes);
    // Every record in its array form, with only its required fields.
    const std::string document = R"([1,"macos-x86_64","v",[["Tessil.app/Contents/MacOS/Tessil",0,")" + sha +
                                 R"("],)" + entry + R"(],["packages/)" + sha + R"(.zip",1,")" + sha + R"("]])";
    auto read = read_manifest(document);
    ASSERT_TRUE(read) << read.error().message;
    ASSERT_EQ(validation_error(*read), "(valid)");
    const std::string written = write_manifest(*read);
    // Written out as an object, an entry gains its three key names, executable as false and link
    // as null: 54 bytes. With two entries and the key names of the manifest and its package, 2 *
    // 54 + 81 = 189 bytes are added.
    EXPECT_EQ(written.size() - document.size(), 2 * manifest_entry_growth_bytes + manifest_top_level_growth_bytes);
    EXPECT_LE(written.size(), written_manifest_max_bytes(document.size()));
}

// --- validation ------------------------------------------------------------------

FileEntry regular(std::string path, std::string_view content = "x") {
    return FileEntry{std::move(path), content.size(), sha256_hex(content), false, std::nullopt};
}

// Size and hash of a link describe its target text, not the file it leads to. They are passed in,
// not derived, so that a case can make one of them wrong.
FileEntry link_entry(std::string path, std::string target, std::uint64_t size, std::string sha256) {
    return FileEntry{std::move(path), size, std::move(sha256), false, std::move(target)};
}

TEST(Manifest, AcceptsAValidManifest) {
    // The version may have blanks around it as long as something else is there. The link in lib
    // leads to a file that no call here adds; a dangling target is accepted.
    Manifest manifest = ManifestBuilder()
                            .client()
                            .file("Tessil.app/Contents/Resources/empty", "")
                            .file("Tessil.app/Contents/Resources/Data/\xC3\x84rger.bin", "data")
                            .link("lib/libx.dylib", "libx.1.dylib")
                            .link("Tessil.app/Contents/Frameworks/Current", "../Resources")
                            .bootstrap("archive")
                            .version(" 1 ")
                            .build();
    EXPECT_EQ(validation_error(manifest), "(valid)");
}

// change works in place on a fresh valid manifest. platform stays last with a default, so cases
// for the usual system can leave it out.
struct ValidationCase {
    std::string name;
    std::function<void(Manifest&)> change;
    std::string message;
    std::string platform = std::string(kPlatform);
};

TEST(Manifest, ReportsTheFirstRuleThatFails) {
    const std::string bad_path = "Ruta de actualización inválida: ";
    const std::string incompatible = "Manifiesto incompatible o vacío";
    const std::string package = "Paquete inicial inválido";
    const std::string hash_or_duplicate = "Hash inválido o ruta duplicada en el manifiesto";
    const std::string link_hash = "Hash de enlace inválido";
    const std::string clash = "Una ruta es archivo y directorio a la vez";
    const std::string no_client = "El manifiesto no contiene el ejecutable de Tessil";
    // 12 bytes long, the right size for a link to it; the cases below use 13 with the right hash,
    // then 12 with the hash of other bytes, to break one thing at a time.
    const std::string link12 = "libx.1.dylib";

    std::vector<ValidationCase> cases = {
        {"package size 0", [](Manifest& m) { m.bootstrap->size = 0; }, package},
        {"package hash upper case",
         [](Manifest& m) {
             // toupper is undefined for a negative char, hence the cast to unsigned char first.
             for (char& c : m.bootstrap->sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             // The path is rebuilt from the changed hash, so the two agree and the letter case
             // alone is left to refuse.
             m.bootstrap->path = "packages/" + m.bootstrap->sha256 + ".zip";
         },
         package},
        {"package path .ZIP",
         [](Manifest& m) { m.bootstrap->path = "packages/" + m.bootstrap->sha256 + ".ZIP"; }, package},
        {"package path of another hash", [](Manifest& m) { m.bootstrap->path = "packages/" + kHashA + ".zip"; },
         package},
        {"package before compatibility",
         [](Manifest& m) {
             // Three rules are broken at once; the package message shows that the package is
             // looked at first.
             m.bootstrap->size = 0;
             m.schema_version = 2;
             m.files.clear();
         },
         package},
        {"schema 2", [](Manifest& m) { m.schema_version = 2; }, incompatible},
        {"other processor", [](Manifest& m) { m.platform = "macos-arm64"; }, incompatible},
        {"blank version", [](Manifest& m) { m.version = "   "; }, incompatible},
        {"Unicode blank version", [](Manifest& m) { m.version = "\xE3\x80\x80\t"; }, incompatible},
        {"no files", [](Manifest& m) { m.files.clear(); }, incompatible},
        {"compatibility before entries",
         [](Manifest& m) {
             m.version = "";
             m.files.push_back(regular("../x"));
         },
         incompatible},
        {"climbing path", [](Manifest& m) { m.files.push_back(regular("a/../x")); }, bad_path + "a/../x"},
        {"bookkeeping path", [](Manifest& m) { m.files.push_back(regular(".Ostmere-x")); }, bad_path + ".Ostmere-x"},
        {"path before hash",
         [](Manifest& m) {
             // This entry has a bad path and a bad hash; the path is reported.
             m.files.push_back(regular("/abs"));
             m.files.back().sha256 = "X";
         },
         bad_path + "/abs"},
        {"upper-case hash",
         [](Manifest& m) {
             FileEntry e = regular("a");
             for (char& c : e.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             m.files.push_back(e);
         },
         hash_or_duplicate},
        {"short hash",
         [](Manifest& m) {
             m.files.push_back(regular("a"));
             m.files.back().sha256.pop_back();
         },
         hash_or_duplicate},
        {"duplicate ignoring case",
         [](Manifest& m) {
             // These two would be one file on a disk that ignores letter case, so one would
             // overwrite the other.
             m.files.push_back(regular("Data/a.bin"));
             m.files.push_back(regular("data/A.BIN"));
         },
         hash_or_duplicate},
        {"duplicate ignoring Unicode case",
         [](Manifest& m) {
             m.files.push_back(regular("\xC3\x84.bin"));   // Ä
             m.files.push_back(regular("\xC3\xA4.BIN"));   // ä
         },
         hash_or_duplicate},
        {"duplicate ignoring normalisation",
         [](Manifest& m) {
             // Both names display as the same text but differ in bytes, so they must be brought to
             // one normal form before they are compared.
             m.files.push_back(regular("Data/caf\xC3\xA9.bin"));  // é as one code point
             m.files.push_back(regular("Data/cafe\xCC\x81.bin"));  // e and U+0301
         },
         hash_or_duplicate},
        {"duplicate ignoring case and normalisation",
         [](Manifest& m) {
             m.files.push_back(regular("Data/\xC3\x89t\xC3\xA9"));        // Été
             m.files.push_back(regular("Data/e\xCC\x81te\xCC\x81"));      // été decomposed
         },
         hash_or_duplicate},
        {"exact duplicate of the client",
         [](Manifest& m) { m.files.push_back(regular(std::string(test::kClientExecutable))); }, hash_or_duplicate},
        {"empty link", [](Manifest& m) { m.files.push_back(link_entry("l", "", 0, sha256_hex(""))); },
         "Enlace inválido"},
        {"absolute link", [](Manifest& m) { m.files.push_back(link_entry("l", "/etc", 4, sha256_hex("/etc"))); },
         "Enlace inválido"},
        {"link leaving the folder",
         [](Manifest& m) { m.files.push_back(link_entry("a/b", "../../x", 7, sha256_hex("../../x"))); },
         "El enlace sale de la carpeta del cliente"},
        {"link to the folder itself", [](Manifest& m) { m.files.push_back(link_entry("l", ".", 1, sha256_hex("."))); },
         bad_path},
        {"link to bookkeeping",
         [](Manifest& m) { m.files.push_back(link_entry("l", ".ostmere.lock", 13, sha256_hex(".ostmere.lock"))); },
         bad_path + ".ostmere.lock"},
        {"link size off by one",
         [&](Manifest& m) { m.files.push_back(link_entry("lib/libx.dylib", link12, 13, sha256_hex(link12))); },
         link_hash},
        {"link hash of other bytes",
         [&](Manifest& m) { m.files.push_back(link_entry("lib/libx.dylib", link12, 12, sha256_hex("libx"))); },
         link_hash},
        {"file below a file", [](Manifest& m) {
             // Data would have to be a file and a folder at once. The next case lists the inner
             // file first, so the check cannot depend on the order of entries.
             m.files.push_back(regular("Data"));
             m.files.push_back(regular("data/x.bin"));
         },
         clash},
        {"file below a file, listed first", [](Manifest& m) {
             m.files.insert(m.files.begin(), regular("A/b"));
             m.files.push_back(regular("a"));
         },
         clash},
        {"file below a link", [](Manifest& m) {
             m.files.push_back(link_entry("lib", "x", 1, sha256_hex("x")));
             m.files.push_back(regular("Lib/deep/er/f"));
         },
         clash},
        {"file below a file in another normalisation", [](Manifest& m) {
             m.files.push_back(regular("Data/Caf\xC3\xA9"));
             m.files.push_back(regular("data/cafe\xCC\x81/x.bin"));
         },
         clash},
        {"duplicate reported before clash", [](Manifest& m) {
             // a/b already clashes with a before A is reached, yet the duplicate is what is
             // reported: a duplicate anywhere in the list goes before a clash.
             m.files.push_back(regular("a"));
             m.files.push_back(regular("a/b"));
             m.files.push_back(regular("A"));
         },
         hash_or_duplicate},
        {"client only as a link",
         [](Manifest& m) {
             // The link itself is well formed, with the right size and hash, so what is missing is
             // a regular file at the client's path.
             m.files = {link_entry(std::string(test::kClientExecutable), "x", 1, sha256_hex("x"))};
         },
         no_client},
        {"client in other letter case",
         [](Manifest& m) { m.files = {regular("tessil.app/Contents/MacOS/Tessil")}; }, no_client},
        {"client not flagged executable", [](Manifest& m) { m.files[0].executable = false; }, "(valid)"},
        {"empty regular file", [](Manifest& m) { m.files.push_back(regular("empty", "")); }, "(valid)"},
        {"link on Windows",
         [](Manifest& m) {
             // The macOS client is still listed and counts as one more file; Tessil.exe satisfies
             // Windows, and the link has the right size of 10. That leaves the platform as the one
             // reason to refuse.
             m.platform = "windows-x86_64";
             m.files.push_back(regular("Tessil.exe"));
             m.files.push_back(link_entry("l", "Tessil.exe", 10, sha256_hex("Tessil.exe")));
         },
         "Enlace no permitido en Windows", "windows-x86_64"},
        {"Windows client path",
         [](Manifest& m) {
             m.platform = "windows-x86_64";
             m.files.push_back(regular("Tessil.exe"));
         },
         "(valid)", "windows-x86_64"},
        {"other system's client path", [](Manifest& m) { m.platform = "linux-x86_64"; }, no_client, "linux-x86_64"},
        {"other system's client present",
         [](Manifest& m) {
             // Without this file, the case before fails: the client's path depends on the
             // platform, and here it is Tessil.x86_64.
             m.platform = "linux-x86_64";
             m.files.push_back(regular("Tessil.x86_64"));
         },
         "(valid)", "linux-x86_64"},
    };
    for (const ValidationCase& c : cases) {
        // Built anew for each case, so changes do not add up. client() comes first, which is why
        // files[0] is the client.
        Manifest manifest = ManifestBuilder().client().bootstrap("archive").build();
        c.change(manifest);
        EXPECT_EQ(validation_error(manifest, c.platform), c.message) << c.name;
    }
}

TEST(Manifest, RefusesChunkListsThatBreakAnyRuleOnlyAfterEveryOtherRule) {
    const std::string bad_chunks = "Lista de fragmentos inválida";
    // Cut below into two chunks of 5000 for files[1]; files[2] takes the first 7000 bytes as 1024
    // + 5976. files[0] is the client.
    const std::string data(10'000, 'd');
    // A chunking needs 64 <= min < avg < max <= 64 MiB with avg a power of two. The case that
    // lowers max to 4999 keeps it above the avg of 4096, so the chunk of 5000 is what breaks the
    // rule.
    std::vector<ValidationCase> cases = {
        {"as built", [](Manifest&) {}, "(valid)"},
        {"chunking without any list",
         [](Manifest& m) {
             m.files[1].chunks.clear();
             m.files[2].chunks.clear();
         },
         "(valid)"},
        {"the largest bounds", [](Manifest& m) { m.chunking = Chunking{64, 1 << 25, 1 << 26}; }, "(valid)"},
        {"avg not a power of two", [](Manifest& m) { m.chunking->avg = 3000; }, bad_chunks},
        {"min below 64", [](Manifest& m) { m.chunking->min = 63; }, bad_chunks},
        {"min equal to avg", [](Manifest& m) { m.chunking->min = 4096; }, bad_chunks},
        {"max equal to avg", [](Manifest& m) { m.chunking->max = 4096; }, bad_chunks},
        {"max above 64 MiB", [](Manifest& m) { m.chunking->max = (1 << 26) + 1; }, bad_chunks},
        {"bad chunking without any list",
         [](Manifest& m) {
             // Without lists a good chunking passes, as above, but a bad one is refused even
             // though nothing uses it.
             m.files[1].chunks.clear();
             m.files[2].chunks.clear();
             m.chunking->avg = 3000;
         },
         bad_chunks},
        {"lists without chunking", [](Manifest& m) { m.chunking.reset(); }, bad_chunks},
        {"chunk larger than max", [](Manifest& m) { m.chunking->max = 4999; }, bad_chunks},
        {"chunk of size 0",
         [](Manifest& m) { m.files[1].chunks.push_back(ChunkRef{kHashA, 0, 1}); }, bad_chunks},
        {"chunk stored in 0 bytes", [](Manifest& m) { m.files[1].chunks[0].stored = 0; }, bad_chunks},
        {"chunk hash in upper case", [](Manifest& m) { m.files[1].chunks[0].sha256 = std::string(64, 'A'); },
         bad_chunks},
        {"chunk hash too short", [](Manifest& m) { m.files[1].chunks[0].sha256.pop_back(); }, bad_chunks},
        {"sizes short of the file", [](Manifest& m) { m.files[1].chunks.pop_back(); }, bad_chunks},
        {"sizes beyond the file", [](Manifest& m) { m.files[2].size -= 1; }, bad_chunks},
        {"a list on an empty file",
         [](Manifest& m) {
             m.files.push_back(regular("empty", ""));
             m.files.back().chunks = {ChunkRef{kHashA, 1, 1}};
         },
         bad_chunks},
        {"a list on a link",
         [](Manifest& m) {
             // The chunk's one byte equals the link's size, so the sums agree and the entry being
             // a link is what refuses it.
             m.files.push_back(link_entry("l", "a", 1, sha256_hex("a")));
             m.files.back().chunks = {ChunkRef{kHashA, 1, 1}};
         },
         bad_chunks},
        {"a list out of line",
         [](Manifest& m) {
             // Cleared first, because an entry may give its chunks in place or by reference to a
             // list, not both.
             m.files[1].chunks.clear();
             m.files[1].chunk_list = ChunkListRef{kHashA, 2, 90};
         },
         "(valid)"},
        {"lists out of line without chunking",
         [](Manifest& m) {
             m.files[1].chunks.clear();
             m.files[2].chunks.clear();
             m.files[1].chunk_list = ChunkListRef{kHashA, 2, 90};
             m.chunking.reset();
         },
         bad_chunks},
        {"a list out of line beside the chunks",
         [](Manifest& m) {
             m.files[1].chunks_key = true;
             m.files[1].chunk_list = ChunkListRef{kHashA, 2, 90};
         },
         bad_chunks},
        {"a list out of line beside an empty chunks key",
         [](Manifest& m) {
             // The key's presence counts, not its content: empty chunks beside a list out of line
             // are still two answers.
             m.files[1].chunks.clear();
             m.files[1].chunks_key = true;
             m.files[1].chunk_list = ChunkListRef{kHashA, 2, 90};
         },
         bad_chunks},
        {"as few chunks out of line as the largest chunk allows",
         [](Manifest& m) {
             // The list itself is not at hand, so its count is held to what the sizes allow:
             // 10,000 bytes in chunks of at most 5000 need 2 or more. files[2] loses its chunks
             // too, since its 5976 would break the new max.
             m.files[1].chunks.clear();
             m.files[2].chunks.clear();
             m.chunking->max = 5000;
             m.files[1].chunk_list = ChunkListRef{kHashA, 2, 90};
         },
         "(valid)"},
        {"fewer chunks out of line than the largest chunk allows",
         [](Manifest& m) {
             m.files[1].chunks.clear();
             m.files[2].chunks.clear();
             m.chunking->max = 5000;
             m.files[1].chunk_list = ChunkListRef{kHashA, 1, 90};
         },
         bad_chunks},
        {"as many chunks out of line as bytes",
         [](Manifest& m) {
             m.files[1].chunks.clear();
             // A chunk holds at least one byte, so 10,000 bytes allow 10,000 chunks and no more;
             // min plays no part in this bound.
             m.files[1].chunk_list = ChunkListRef{kHashA, 10'000, 90};
         },
         "(valid)"},
        {"more chunks out of line than bytes",
         [](Manifest& m) {
             m.files[1].chunks.clear();
             m.files[1].chunk_list = ChunkListRef{kHashA, 10'001, 90};
         },
         bad_chunks},
        {"a list out of line stored in 0 bytes",
         [](Manifest& m) {
             m.files[1].chunks.clear();
             m.files[1].chunk_list = ChunkListRef{kHashA, 2, 0};
         },
         bad_chunks},
        {"a list out of line named in upper case",
         [](Manifest& m) {
             m.files[1].chunks.clear();
             m.files[1].chunk_list = ChunkListRef{std::string(64, 'A'), 2, 90};
         },
         bad_chunks},
        {"a list out of line on an empty file",
         [](Manifest& m) {
             m.files.push_back(regular("empty", ""));
             // A count of 0 fits the size of 0, but an empty file may have no list at all.
             m.files.back().chunk_list = ChunkListRef{kHashA, 0, 1};
         },
         bad_chunks},
        {"an empty chunks key on an empty file",
         [](Manifest& m) {
             m.files.push_back(regular("empty", ""));
             m.files.back().chunks_key = true;
         },
         bad_chunks},
        {"a list out of line on a link",
         [](Manifest& m) {
             m.files.push_back(link_entry("l", "a", 1, sha256_hex("a")));
             m.files.back().chunk_list = ChunkListRef{kHashA, 1, 1};
         },
         bad_chunks},
        {"another rule first",
         [](Manifest& m) {
             // The missing chunking would be refused too; the duplicate path wins, which places
             // the chunk rules after the rules for entries.
             m.chunking.reset();
             m.files.push_back(regular("data/a.bin"));
         },
         "Hash inválido o ruta duplicada en el manifiesto"},
    };
    for (const ValidationCase& c : cases) {
        Manifest manifest = ManifestBuilder()
                                .client()
                                .file("data/a.bin", data)
                                .chunked({5000, 5000})
                                .file("data/b.bin", data.substr(0, 7000))
                                .chunked({1024, 5976})
                                .build();
        c.change(manifest);
        EXPECT_EQ(validation_error(manifest), c.message) << c.name;
    }
}

TEST(Manifest, RefusesPatchListsThatBreakAnyRuleOnlyAfterEveryOtherRule) {
    const std::string bad_patches = "Lista de parches inválida";
    // Names the old content by hash and size, then the bytes the patch takes as stored. The old
    // size need not be the new one: 9000 here against 10,000.
    const PatchRef good{kHashA, 9000, 120};
    // 2'147'483'648 is 2^31, the largest old size accepted; the case after it goes one beyond.
    std::vector<ValidationCase> cases = {
        {"as built", [](Manifest&) {}, "(valid)"},
        {"two patches from different contents",
         [&](Manifest& m) { m.files[1].patches.push_back(PatchRef{kHashB, 1, 1}); }, "(valid)"},
        {"an empty list on an empty file",
         [](Manifest& m) { m.files.push_back(regular("empty", "")); }, "(valid)"},
        {"a patch from the largest file a window holds",
         [](Manifest& m) { m.files[1].patches[0].from_size = 2'147'483'648; }, "(valid)"},
        {"a patch from a larger file",
         [](Manifest& m) { m.files[1].patches[0].from_size = 2'147'483'649; }, bad_patches},
        {"a patch from an empty file", [](Manifest& m) { m.files[1].patches[0].from_size = 0; }, bad_patches},
        {"a patch stored in 0 bytes", [](Manifest& m) { m.files[1].patches[0].stored = 0; }, bad_patches},
        {"a patch from a hash in upper case",
         [](Manifest& m) { m.files[1].patches[0].from = std::string(64, 'A'); }, bad_patches},
        {"a patch from a hash too short", [](Manifest& m) { m.files[1].patches[0].from.pop_back(); },
         bad_patches},
        {"two patches from the same content",
         [&](Manifest& m) {
             // The patch from kHashB stands between the two from kHashA, so a check of neighbours
             // alone would miss the repetition.
             m.files[1].patches.push_back(PatchRef{kHashB, 1, 1});
             m.files[1].patches.push_back(PatchRef{kHashA, 7, 7});
         },
         bad_patches},
        {"a patch from the entry's own content",
         [](Manifest& m) { m.files[1].patches[0].from = m.files[1].sha256; }, bad_patches},
        {"a patch on an empty file",
         [&](Manifest& m) {
             m.files.push_back(regular("empty", ""));
             m.files.back().patches = {good};
         },
         bad_patches},
        {"a patch on a link",
         [&](Manifest& m) {
             m.files.push_back(link_entry("l", "a", 1, sha256_hex("a")));
             m.files.back().patches = {good};
         },
         bad_patches},
        {"a chunk rule first",
         [](Manifest& m) {
             // A broken patch and a missing chunking together: the chunk message comes first. The
             // next case does the same with a duplicate path, so patches are judged last.
             m.files[1].patches[0].stored = 0;
             m.chunking.reset();
         },
         "Lista de fragmentos inválida"},
        {"a plain rule first",
         [](Manifest& m) {
             m.files[1].patches[0].stored = 0;
             m.files.push_back(regular("data/a.bin"));
         },
         "Hash inválido o ruta duplicada en el manifiesto"},
    };
    for (const ValidationCase& c : cases) {
        Manifest manifest = ManifestBuilder().client().file("data/a.bin", std::string(10'000, 'd')).chunked({5000, 5000}).build();
        manifest.files[1].patches = {good};
        c.change(manifest);
        EXPECT_EQ(validation_error(manifest), c.message) << c.name;
    }
}

TEST(Manifest, ReadsPatchesAndPublishesThemButNeverRecordsThem) {
    const std::string sha = sha256_hex("x");
    // The manifest has patches and no chunking and is still valid: patches do not depend on it.
    const std::string document = R"({"schema_version":1,"platform":"macos-x86_64","version":"v","files":[)"
                                 R"({"path":"Tessil.app/Contents/MacOS/Tessil","size":1,"sha256":")" + sha +
                                 R"(","patches":[{"from":")" + kHashA + R"(","from_size":18446112,"stored":402113}]}]})";
    auto read = read_manifest(document);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->files[0].patches, (std::vector<PatchRef>{{kHashA, 18446112, 402113}}));
    EXPECT_EQ(validation_error(*read), "(valid)");
    auto again = read_manifest(write_published_manifest(*read));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *read);
    EXPECT_EQ(write_manifest(*read).find("patches"), std::string::npos);
    // Refused in reading: null for a list, a missing stored and a negative size. The message is
    // not compared, just that there is one.
    for (const std::string_view bad : {R"("patches":null)", R"("patches":[{"from":"h","from_size":1}])",
                                   R"("patches":[{"from":"h","from_size":-1,"stored":1}])"}) {
        const std::string text = R"({"schema_version":1,"platform":"p","version":"v","files":[{"path":"a","size":1,"sha256":"h",)" + std::string(bad) + "}]}";
        EXPECT_NE(read_error(text), "(read)") << bad;
    }
}

TEST(Manifest, FollowsLinksThroughLinksAsTheFileSystemDoes) {
    const std::string leaves = "El enlace sale de la carpeta del cliente";
    // Six folders deep, so the link up in it climbs six levels to reach Tessil.app. k then goes
    // through up: as text alone, its climbs cancel the seven names of deep/up and end inside, at
    // etc/hostname. Followed as a link, up is already at Tessil.app, one level down, so the second
    // .. leaves the client folder.
    const std::string deep = "d0/d1/d2/d3/d4/d5";
    struct Link {
        std::string path, target;
    };
    struct Case {
        std::string name;
        std::vector<Link> links;
        std::string message;
    };
    // A link met on the way is followed before the next .. is applied. So x/y/top/.. is not x/y:
    // top leads to Data, and .. from there gives the client folder itself, whose path is empty.
    // Names are looked up without regard to letter case and normalisation, and the order of the
    // entries makes no difference.
    const std::vector<Case> cases = {
        {"a framework's chain that stays inside",
         {{"Fw/Kit.framework/Versions/Current", "A"}, {"Fw/Kit.framework/Kit", "Versions/Current/Kit"}},
         "(valid)"},
        {"a chain whose last link is dangling", {{"a", "b/c"}, {"b", "x/y"}}, "(valid)"},
        {"a second link climbing out through the first",
         {{deep + "/up", "../../../../../../Tessil.app"},
          {"Tessil.app/Contents/Resources/Data/k",
           "../../../../" + deep + "/up/../../../../../../../etc/hostname"}},
         leaves},
        {"the same, listed the other way round",
         {{"Tessil.app/Contents/Resources/Data/k",
           "../../../../" + deep + "/up/../../../../../../../etc/hostname"},
          {deep + "/up", "../../../../../../Tessil.app"}},
         leaves},
        {"a link found in another letter case and normalisation",
         {{"d/Caf\xC3\xA9/up", "../../Data"}, {"k", "D/CAFE\xCC\x81/UP/../../x"}},
         leaves},
        {"a link through a link to the client folder itself",
         {{"x/y/top", "../../Data"}, {"q/r", "../x/y/top/.."}},
         "Ruta de actualización inválida: "},
        {"two links naming each other", {{"a", "b"}, {"b", "a"}}, "Enlace inválido"},
        {"a link through itself", {{"l", "l/x"}}, "Enlace inválido"},
        {"a chain through an invalid link text",
         {{"k", "bad/x"}, {"bad", std::string("..\0/../z", 8)}},
         "Enlace inválido"},
    };
    for (const Case& c : cases) {
        ManifestBuilder builder;
        // The file at the end of the framework's chain: Kit leads to Versions/Current/Kit, and
        // Current to A.
        builder.client().file("Fw/Kit.framework/Versions/A/Kit", "kit");
        for (const Link& link : c.links) builder.link(link.path, link.target);
        EXPECT_EQ(validation_error(builder.build()), c.message) << c.name;
    }
}

TEST(Manifest, FollowsAtMostFortyLinksInOneResolution) {
    // l1 -> l2 -> ... -> l<n> -> target
    const auto chain = [](int links) {
        ManifestBuilder builder;
        builder.client();
        // The last link names target, which no call here adds, so what is tested is the length of
        // the chain.
        for (int i = 1; i <= links; ++i) {
            builder.link("l" + std::to_string(i), i == links ? "target" : "l" + std::to_string(i + 1));
        }
        return builder.build();
    };
    // Resolving l1 follows all the links of the chain, l1 included, so 40 is the last length that
    // passes.
    EXPECT_EQ(validation_error(chain(40)), "(valid)");
    EXPECT_EQ(validation_error(chain(41)), "Enlace inválido");

    // Followed twice through one link of a chain of 20: 41 links in all.
    Manifest twice = chain(20);
    // k counts 1, the first l1 leads through 20, .. returns to the client folder, and the second
    // l1 counts 20 again: 41. There is no cycle, so links are counted by how often they are
    // followed, not by how many differ.
    twice.files.push_back(link_entry("k", "l1/../l1", 8, sha256_hex("l1/../l1")));
    EXPECT_EQ(validation_error(twice), "Enlace inválido");
}

TEST(Manifest, FindsDuplicatesAndClashesAtAnyDepth) {
    std::string ascii;
    std::string accented;
    // 5000 folders deep, 10,000 bytes of path in ascii and 15,000 in accented; a check that called
    // itself once per folder would go as deep.
    for (int i = 0; i < 5'000; ++i) {
        ascii += "a/";
        accented += "\xC3\x89/";  // É
    }
    struct Case {
        std::string name;
        std::vector<std::string> paths;
        std::string message;
    };
    // The last case puts the clash at the other end: e with U+0301 is the first folder É in
    // another letter case and normalisation.
    const std::vector<Case> cases = {
        {"deep paths side by side", {ascii + "x", ascii + "y", accented + "x", accented + "y"}, "(valid)"},
        {"a deep duplicate", {ascii + "x", ascii + "X"}, "Hash inválido o ruta duplicada en el manifiesto"},
        {"a deep file below a file", {ascii + "x/y", ascii + "x"}, "Una ruta es archivo y directorio a la vez"},
        {"a file at the top of a deep path", {accented + "x", "e\xCC\x81"}, "Una ruta es archivo y directorio a la vez"},
    };
    for (const Case& c : cases) {
        ManifestBuilder builder;
        builder.client();
        for (const std::string& path : c.paths) builder.file(path, "x");
        EXPECT_EQ(validation_error(builder.build()), c.message) << c.name;
    }
}

TEST(Manifest, ValidatesLinkSizeAndHashAgainstTheLinkText) {
    Manifest manifest = ManifestBuilder().client().build();
    // 12 is the length of the target text libx.1.dylib. The file it names is not added to the
    // manifest here, so size and hash cannot be meant for that file's content.
    manifest.files.push_back(link_entry("lib/libx.dylib", "libx.1.dylib", 12, sha256_hex("libx.1.dylib")));
    EXPECT_EQ(validation_error(manifest), "(valid)");
}

}  // namespace
}  // namespace ostmere
