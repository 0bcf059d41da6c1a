/*
 * Refuses a manifest whose paths or links break the rules, naming the entries at fault. The paths
 * go into one tree, where names that differ only in letter case share a node, and each node notes
 * the entry that ends there. One pass fills the tree, a second looks for files used as folders,
 * and a third follows the links through that same tree. The first problem found ends the check.
 */
#include "build_rules.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.h"
#include "updater/manifest/client_path.h"
#include "updater/manifest/link_chains.h"
#include "updater/manifest/path_key_tree.h"

namespace ostmere {
namespace {

// The link rules' texts as the launcher shows them (updater/link_chains.h,
// updater/client_path.h); they tell which rule refused a link.
constexpr std::string_view launcher_invalid_link = "Enlace inválido";
constexpr std::string_view launcher_link_leaves = "El enlace sale de la carpeta del cliente";
constexpr std::string_view launcher_invalid_path = "Ruta de actualización inválida: ";

// Turns the launcher's message into one that names the link. Whole texts are compared, so the
// constants above must match the launcher's letter for letter. `link.link` must be set, as it is
// read unchecked.
std::unexpected<Error> link_refused(const FileEntry& link, const Error& error) {
    const std::string& text = *link.link;
    const std::string at = "link " + link.path;
    if (error.message == launcher_link_leaves) return fail(at + " points out of the build: " + text);
    // The empty path: the link, or a link it passes through, ends at the top.
    if (error.message == launcher_invalid_path) return fail(at + " points at the build folder itself: " + text);
    if (error.message == launcher_invalid_link) {
        // The text alone passes: the walk through other links failed.
        if (resolve_link_target(link.path, text)) {
            return fail(at + " leads through a cycle of links or more than " + std::to_string(LinkChains::max_links) +
                        " links: " + text);
        }
        return fail(at + " has a text the launcher refuses (empty, absolute, or holding \\, : or a control " +
                    "character): " + text);
    }
    // Any other message ends up here and is quoted in full, such as the invalid path text followed
    // by a path that is not empty.
    return fail(at + " leads to a path the launcher refuses: " + text + " (" + error.message + ")");
}

}  // namespace

Result<void> check_build_rules(const Manifest& manifest, const std::filesystem::path& build_folder) {
    if (manifest.files.empty()) return fail("the build folder holds no file: " + build_folder.string());
    if (!has_non_white_space(manifest.version)) return fail("the version must hold a visible character");
    const std::vector<FileEntry>& files = manifest.files;

    PathKeyTree tree;
    const std::vector<PathKeyTree::NodeId> nodes =
        tree.add_paths(files.size(), [&](std::size_t i) -> std::string_view { return files[i].path; });
    // All entries are placed before any folder is looked at, because a file may come after a path
    // below it. With "data/x" as entry 0 and "Data" as entry 1, a single pass would look at the
    // folder while its node still had no entry.
    for (std::uint32_t i = 0; i < files.size(); ++i) {
        PathKeyTree::Node& node = tree[nodes[i]];
        if (node.entry != PathKeyTree::none) {
            return fail("two paths differ only in letter case: " + files[node.entry].path + " and " + files[i].path);
        }
        node.entry = i;
        if (files[i].link) node.link = i;
    }
    for (std::uint32_t i = 0; i < files.size(); ++i) {
        // A folder already looked at had all its own ancestors looked at too.
        for (PathKeyTree::NodeId folder = tree[nodes[i]].parent;
             folder != PathKeyTree::root && !tree[folder].looked_at; folder = tree[folder].parent) {
            // The walk starts at the parent, so the path's own entry is not taken for a clash.
            if (const std::uint32_t file = tree[folder].entry; file != PathKeyTree::none) {
                return fail("a path is both a file and a folder, letter case aside: " + files[file].path + " and " +
                            files[i].path);
            }
            tree[folder].looked_at = true;
        }
    }

    const bool windows = manifest.platform.starts_with("windows-");
    // Built only now, when the tree holds every entry and link.
    LinkChains links(manifest, tree, nodes);
    for (std::uint32_t i = 0; i < files.size(); ++i) {
        if (!files[i].link) continue;
        if (windows) return fail("links cannot be published for a Windows platform: " + files[i].path);
        if (auto checked = links.check(i); !checked) return link_refused(files[i], checked.error());
    }
    return {};
}

}  // namespace ostmere
