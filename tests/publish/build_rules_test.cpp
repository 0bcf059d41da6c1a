/*
 * Compares the publisher's check of a build with the launcher's own validation of the same
 * manifest. Manifests are put together in memory, then given to check_build_rules and
 * validate_manifest. For the table of bad builds both must refuse, each with its own exact
 * message, and for a good build both must accept. A rule changed on one side alone therefore shows
 * up here.
 */
#include "build_rules.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/manifest_builder.h"

namespace ostmere {
namespace {

using test::ManifestBuilder;

const std::string resources = "Tessil.app/Contents/Resources/";

// Each refused build is refused by the launcher's rules too, which name no
// path; the publisher's message names them.
TEST(BuildRules, NameThePathsOfWhatTheLauncherWouldRefuse) {
    // "add" puts the fault into an otherwise acceptable manifest, "message" is what the publisher
    // must say, and "launcher_message" is what the launcher must say about the same manifest.
    struct Case {
        std::string name;
        std::function<void(ManifestBuilder&)> add;
        std::string message;
        std::string launcher_message;
    };
    // Links are judged by where they really lead. As text, c/d/l2 folds to "a", which is inside.
    // Followed step by step, a/l1 leads to "b", the first ".." after it reaches the build folder
    // and the second leaves it. In the plain case the link lies three folders deep and climbs
    // four. In the cycle, "a" needs "b", which leads back to "a".
    const std::vector<Case> cases = {
        {"two paths that differ only in letter case",
         [](ManifestBuilder& b) { b.file(resources + "Data/a.bin", "x").file(resources + "data/A.BIN", "y"); },
         "two paths differ only in letter case: " + resources + "Data/a.bin and " + resources + "data/A.BIN",
         "Hash inválido o ruta duplicada en el manifiesto"},
        {"a file and a folder of one path, letter case aside",
         [](ManifestBuilder& b) { b.file(resources + "Data", "x").file(resources + "data/x.bin", "y"); },
         "a path is both a file and a folder, letter case aside: " + resources + "Data and " + resources +
             "data/x.bin",
         "Una ruta es archivo y directorio a la vez"},
        {"a link out of the build", [](ManifestBuilder& b) { b.link(resources + "out", "../../../../etc"); },
         "link " + resources + "out points out of the build: ../../../../etc",
         "El enlace sale de la carpeta del cliente"},
        {"a link out of the build through another link, each inside as text",
         [](ManifestBuilder& b) { b.link("a/l1", "../b").link("c/d/l2", "../../a/l1/../../a"); },
         "link c/d/l2 points out of the build: ../../a/l1/../../a", "El enlace sale de la carpeta del cliente"},
        {"a link to the build folder itself", [](ManifestBuilder& b) { b.link("Tessil.app/top", ".."); },
         "link Tessil.app/top points at the build folder itself: ..", "Ruta de actualización inválida: "},
        {"an absolute link", [](ManifestBuilder& b) { b.link(resources + "abs", "/etc/passwd"); },
         "link " + resources +
             "abs has a text the launcher refuses (empty, absolute, or holding \\, : or a control character): "
             "/etc/passwd",
         "Enlace inválido"},
        {"a cycle of links", [](ManifestBuilder& b) { b.link("a", "b/x").link("b", "a"); },
         "link a leads through a cycle of links or more than 40 links: b/x", "Enlace inválido"},
        {"a link to a path the launcher refuses", [](ManifestBuilder& b) { b.link(resources + "dev", "CON"); },
         "link " + resources + "dev leads to a path the launcher refuses: CON (Ruta de actualización inválida: " +
             resources + "CON)",
         "Ruta de actualización inválida: " + resources + "CON"},
        {"a blank version", [](ManifestBuilder& b) { b.version(" "); }, "the version must hold a visible character",
         "Manifiesto incompatible o vacío"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManifestBuilder builder;
        // The same base passes both checks in the test below, so a refusal comes from what the
        // case adds. The addition comes second, which lets the blank version replace the one set
        // before.
        builder.client();
        c.add(builder);
        const Manifest manifest = builder.build();
        // The folder is given as text for messages, as the empty build below shows. The files
        // themselves exist only in the builder.
        auto checked = check_build_rules(manifest, "/builds/tessil");
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error().message, c.message);
        // The manifest's own platform is passed, so a platform mismatch cannot be the reason for
        // the refusal.
        auto launcher = validate_manifest(manifest, manifest.platform);
        ASSERT_FALSE(launcher.has_value());
        EXPECT_EQ(launcher.error().message, c.launcher_message);
    }

    // The empty build and the Windows build stand outside the table because they must not start
    // from client(), and only the publisher's message is checked for them.
    auto empty = check_build_rules(ManifestBuilder().build(), "/builds/tessil");
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().message, "the build folder holds no file: /builds/tessil");
    // The link is relative and points at a file of the build, so the platform is the only thing
    // left to object to.
    auto windows = check_build_rules(
        ManifestBuilder().platform("windows-x86_64").file("Tessil.exe", "x").link("current", "Tessil.exe").build(),
        "/builds/tessil");
    ASSERT_FALSE(windows.has_value());
    EXPECT_EQ(windows.error().message, "links cannot be published for a Windows platform: current");
}

TEST(BuildRules, PassWhatTheLauncherAccepts) {
    // The links are chained on purpose. Tessil.app/via goes through Contents/Res, itself a link to
    // Resources, and so reaches Contents/Resources/Data/b.bin, which the builder added. A check
    // that looked for the literal path Contents/Res/Data/b.bin among the files would wrongly
    // refuse it.
    const Manifest manifest = ManifestBuilder()
                                  .client()
                                  .file(resources + "Data/a.bin", "a")
                                  .file(resources + "Data/b.bin", "b")
                                  .link(resources + "current", "Data/a.bin")
                                  .link("Tessil.app/Contents/Res", "Resources")
                                  .link("Tessil.app/via", "Contents/Res/Data/b.bin")
                                  .build();
    ASSERT_TRUE(validate_manifest(manifest, manifest.platform).has_value());
    auto checked = check_build_rules(manifest, "/builds/tessil");
    EXPECT_TRUE(checked.has_value()) << checked.error().message;
}

}  // namespace
}  // namespace ostmere
