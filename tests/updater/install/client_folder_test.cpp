/*
 * Exercises how the client folder is chosen, recognised, created and guarded against unsafe paths.
 * Each test builds real files, folders and links below its own temporary folder, except the last,
 * which uses the running test program. Choosing works on plain inputs, so each rule can be reached
 * without touching the environment. Path resolving takes a set of folders already examined, which
 * the caller owns: a test passes a fresh set for independent answers, or shares one to see that
 * folders are remembered. Refusals are compared with their exact Spanish messages, so rewording a
 * message breaks these tests.
 */
#include "updater/install/client_folder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/canonical_path.h"
#include "platform/executable_path.h"
#include "support/temp_folder.h"

namespace ostmere {
namespace {

namespace fs = std::filesystem;

// Expected both for a link and for a regular file standing where a folder is needed: the two cases
// share one message.
const std::string folder_refused = "Una carpeta del cliente es un enlace o no es un directorio";

// Creates missing parents first, because an ofstream does not. The stream is a temporary that
// closes at the end of its statement, so the content is written out before the next step looks at
// the file.
void write_file(const fs::path& path, const std::string& content = "x") {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << content;
}

// A complete client bundle inside `folder` (or `folder` itself when it is a ".app").
void make_client(const fs::path& bundle) {
    // The program is an ordinary one-byte file with no execute permission set, and Data stays
    // empty; client_present accepts that much.
    write_file(bundle / "Contents/MacOS/Tessil");
    fs::create_directories(bundle / "Contents/Resources/Data");
}

TEST(ClientFolder, ChoosesTheFolderInOrder) {
    test::TempFolder temp;
    const fs::path root = temp.path();
    // A launcher beside the client.
    make_client(root / "beside/Tessil.app");
    write_file(root / "beside/launcher");
    // A launcher inside its own bundle that lies beside the client.
    make_client(root / "bundled/Tessil.app");
    write_file(root / "bundled/Launcher.app/Contents/MacOS/launcher");
    // Only the first ".app" ancestor is tried.
    make_client(root / "nested/Tessil.app");
    write_file(root / "nested/Outer.app/Inner.app/Contents/MacOS/launcher");
    // No client anywhere near.
    write_file(root / "alone/bin/launcher");

    struct Case {
        const char* why;
        ClientFolderInputs inputs;
        fs::path folder;
        ClientFolderRule rule;
    };
    // Fields left out of a row keep their defaults, which is how a row says "no variable" or "no
    // HOME". In the nested row the nearest bundle above the launcher is Inner.app, whose parent
    // Outer.app holds no client; root/nested does hold one, but it is a level too far, so the
    // choice falls through to HOME.
    const std::vector<Case> cases = {
        {"the variable, unchanged even when missing",
         {.game_dir = "/does/not/exist/", .executable_path = root / "beside/launcher", .home = "/home/u"},
         "/does/not/exist/", ClientFolderRule::game_dir},
        {"an empty variable is ignored",
         {.game_dir = "", .executable_path = root / "beside/launcher", .home = "/home/u"},
         root / "beside", ClientFolderRule::executable_folder},
        {"the executable's folder",
         {.executable_path = root / "beside/launcher", .home = "/home/u"},
         root / "beside", ClientFolderRule::executable_folder},
        {"the folder holding the launcher's bundle",
         {.executable_path = root / "bundled/Launcher.app/Contents/MacOS/launcher", .home = "/home/u"},
         root / "bundled", ClientFolderRule::beside_app_bundle},
        {"only the first bundle ancestor",
         {.executable_path = root / "nested/Outer.app/Inner.app/Contents/MacOS/launcher", .home = "/home/u"},
         "/home/u/Library/Application Support/Ostmere/client", ClientFolderRule::home_default},
        {"HOME",
         {.executable_path = root / "alone/bin/launcher", .home = "/home/u"},
         "/home/u/Library/Application Support/Ostmere/client", ClientFolderRule::home_default},
        {"no HOME",
         {.executable_path = root / "alone/bin/launcher"},
         root / "alone/bin/client", ClientFolderRule::executable_default},
        {"no executable path and no HOME", {}, "./client", ClientFolderRule::executable_default},
    };
    for (const Case& c : cases) {
        const ClientFolderChoice choice = choose_client_folder(c.inputs);
        // Path equality compares element by element, so "/does/not/exist/" differs from the same
        // path without its last slash. The first row therefore also fails if the variable's value
        // is tidied up.
        EXPECT_EQ(choice.folder, c.folder) << c.why;
        EXPECT_EQ(choice.rule, c.rule) << c.why;
        EXPECT_EQ(resolve_client_folder(c.inputs), c.folder) << c.why;
    }
}

TEST(ClientFolder, TellsWhetherTheClientIsPresent) {
    test::TempFolder temp;
    const fs::path root = temp.path();
    make_client(root / "complete/Tessil.app");
    make_client(root / "Bundle.app");
    write_file(root / "no-data/Tessil.app/Contents/MacOS/Tessil");
    // A folder takes the place of the program while Data is present, so only the kind of the entry
    // can make the answer false.
    fs::create_directories(root / "folder-executable/Tessil.app/Contents/MacOS/Tessil");
    fs::create_directories(root / "folder-executable/Tessil.app/Contents/Resources/Data");
    make_client(root / "real/Tessil.app");
    fs::create_directories(root / "linked");
    fs::create_directory_symlink(root / "real/Tessil.app", root / "linked/Tessil.app");

    EXPECT_TRUE(client_present(root / "complete"));
    EXPECT_TRUE(client_present(root / "Bundle.app"));
    EXPECT_TRUE(client_present(root / "linked"));  // status follows links
    EXPECT_FALSE(client_present(root / "no-data"));
    EXPECT_FALSE(client_present(root / "folder-executable"));
    EXPECT_FALSE(client_present(root / "missing"));
}

TEST(ClientFolder, PreparesTheFolderAndRefusesALink) {
    test::TempFolder temp;
    // Neither a nor a/b exists yet, so success needs the whole chain to be created.
    const fs::path folder = temp / "a/b/client";
    ASSERT_TRUE(prepare_client_folder(folder).has_value());
    EXPECT_TRUE(fs::is_directory(folder));
    ASSERT_TRUE(prepare_client_folder(folder).has_value());  // existing is fine

    // The link leads to a folder just accepted, so the refusal can only come from its being a
    // link.
    fs::create_directory_symlink(folder, temp / "link");
    auto linked = prepare_client_folder(temp / "link");
    ASSERT_FALSE(linked.has_value());
    EXPECT_EQ(linked.error().message, "La carpeta del cliente no puede ser un enlace");

    write_file(temp / "file");
    auto file = prepare_client_folder(temp / "file");
    ASSERT_FALSE(file.has_value());
    // Only the marker of a system error is looked for; the rest of the text is left free.
    EXPECT_NE(file.error().message.find("(os error"), std::string::npos) << file.error().message;
}

TEST(ClientFolder, ResolvesPathsThroughRealOrMissingFolders) {
    test::TempFolder temp;
    const fs::path client = temp / "client";
    fs::create_directories(client / "Tessil.app/Contents");
    fs::create_directories(temp / "outside");
    // The target exists, so "Linked/x" would resolve if the link were followed.
    fs::create_directory_symlink(temp / "outside", client / "Linked");
    write_file(client / "file");

    struct Case {
        std::string relative;
        std::string error;  // empty: accepted
    };
    // Missing folders are accepted, since an update may have to create them. "Tessil.app/../x"
    // would still land inside the client, yet it is refused for its text alone.
    const std::vector<Case> cases = {
        {"Tessil.app/Contents/MacOS/Tessil", ""},
        {"Missing/deeper/name", ""},
        {"top-level", ""},
        {".ostmere-installed.json", ""},
        {"Linked/x", folder_refused},
        {"file/x", folder_refused},
        {"Tessil.app/../x", "Ruta de actualización inválida: Tessil.app/../x"},
        {".ostmere.lock", "Ruta de actualización inválida: .ostmere.lock"},
    };
    for (const Case& c : cases) {
        // A new set for each row, so a folder accepted earlier cannot hide a refusal later. The
        // nullopt leaves out the launcher comparison.
        VisitedFolders visited;
        auto resolved = resolve_client_path(client, c.relative, visited, std::nullopt);
        if (c.error.empty()) {
            ASSERT_TRUE(resolved.has_value()) << c.relative << ": " << resolved.error().message;
            EXPECT_EQ(*resolved, client / c.relative);
        } else {
            ASSERT_FALSE(resolved.has_value()) << c.relative;
            EXPECT_EQ(resolved.error().message, c.error) << c.relative;
        }
    }
}

TEST(ClientFolder, ExaminesEachFolderOnceWithASharedSet) {
    test::TempFolder temp;
    const fs::path client = temp / "client";
    fs::create_directories(client / "Data/Sub");

    VisitedFolders visited;
    ASSERT_TRUE(resolve_client_path(client, "Data/Sub/a", visited, std::nullopt).has_value());
    // The set holds the folders on the way, as native strings: neither the client folder nor the
    // final name "a" enters it.
    EXPECT_EQ(visited, (VisitedFolders{(client / "Data").native(), (client / "Data/Sub").native()}));
    ASSERT_TRUE(resolve_client_path(client, "Data/b", visited, std::nullopt).has_value());
    EXPECT_EQ(visited.size(), 2u);

    // A folder already in the set is not queried again: swapping it for a link
    // goes unseen by this pass, while a fresh pass refuses it.
    fs::rename(client / "Data", temp / "moved");
    // Data/Sub is still reachable through the link, so the fresh pass below refuses the link
    // itself and not a missing folder.
    fs::create_directory_symlink(temp / "moved", client / "Data");
    EXPECT_TRUE(resolve_client_path(client, "Data/Sub/c", visited, std::nullopt).has_value());
    VisitedFolders fresh;
    auto refused = resolve_client_path(client, "Data/Sub/c", fresh, std::nullopt);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, folder_refused);
    // Data is the first folder examined, and a refused folder is not remembered.
    EXPECT_TRUE(fresh.empty());
}

TEST(ClientFolder, RefusesAPathThatIsTheLauncherItself) {
    test::TempFolder temp;
    const fs::path client = temp / "client";
    write_file(client / "Bin/Launcher");
    write_file(client / "Other/Launcher");
    // Needs a file system that tells upper from lower case: Other/Launcher already exists, and
    // creating this link would otherwise throw.
    fs::create_symlink(client / "Bin/Launcher", client / "Other/LAUNCHER");
    fs::create_symlink(client / "Bin/Launcher", client / "Other/alias");
    auto launcher = canonical_path(client / "Bin/Launcher");
    ASSERT_TRUE(launcher.has_value());

    struct Case {
        std::string relative;
        bool refused;
    };
    // A refusal takes both conditions: the name matches the launcher's regardless of case, and the
    // path leads to the launcher's file. The accepted rows each fail at least one of them.
    const std::vector<Case> cases = {
        {"Bin/Launcher", true},
        {"Other/LAUNCHER", true},   // another case of the name, leading to the launcher
        {"Other/Launcher", false},  // same name, another file
        {"Other/alias", false},     // leads to the launcher under another name
        {"Bin/launcher2", false},
    };
    for (const Case& c : cases) {
        VisitedFolders visited;
        auto resolved = resolve_client_path(client, c.relative, visited, *launcher);
        if (c.refused) {
            ASSERT_FALSE(resolved.has_value()) << c.relative;
            EXPECT_EQ(resolved.error().message, "El updater no puede reemplazar el launcher");
        } else {
            EXPECT_TRUE(resolved.has_value()) << c.relative << ": " << resolved.error().message;
        }
    }
}

TEST(ClientFolder, GuardsTheRunningExecutableByDefault) {
    const auto& self = running_executable_path();
    ASSERT_TRUE(self.has_value());
    VisitedFolders visited;
    // The launcher argument is left out, so its default is what is tested. The program's own
    // folder plays the client folder, and a bare file name has no folder on the way to examine.
    auto resolved = resolve_client_path(self->parent_path(), self->filename().native(), visited);
    ASSERT_FALSE(resolved.has_value());
    EXPECT_EQ(resolved.error().message, "El updater no puede reemplazar el launcher");
}

}  // namespace
}  // namespace ostmere
