/*
 * Follows a link entry's text through the manifest's path tree, one component at a time, jumping
 * to the target of another link whenever the walk lands on one. Each check starts a recursive
 * resolve with a full link budget, and nested links receive what is left of it. Successful results
 * are kept per entry, so later checks reuse them.
 */
#include "updater/manifest/link_chains.h"

#include <string>
#include <string_view>

#include "updater/manifest/client_path.h"

namespace ostmere {

namespace {

constexpr std::string_view kInvalidLink = "Enlace inválido";
constexpr std::string_view kLeaves = "El enlace sale de la carpeta del cliente";
constexpr std::string_view kInvalidPath = "Ruta de actualización inválida: ";

}  // namespace

LinkChains::LinkChains(const Manifest& manifest, PathKeyTree& tree, std::span<const PathKeyTree::NodeId> entry_nodes)
    : manifest_(manifest), tree_(tree), entry_nodes_(entry_nodes) {}

Result<void> LinkChains::check(std::uint32_t index) {
    // Sized before resolve takes a reference into it, and not resized again, so those references
    // stay valid through the recursion.
    if (memo_.empty()) memo_.resize(manifest_.files.size());
    auto resolution = resolve(index, max_links);
    if (!resolution) return fail(std::move(resolution.error()));
    // The client folder itself, reached through another link: the empty path.
    if (resolution->node == PathKeyTree::root) return fail(std::string(kInvalidPath));
    return {};
}

Result<LinkChains::Resolution> LinkChains::resolve(std::uint32_t index, std::uint32_t budget) {
    Memo& memo = memo_[index];
    if (memo.state == State::resolved) {
        // A kept result can still be too long for this route: one that needs 30 links fails when
        // only 20 are left.
        if (memo.resolution.links > budget) return fail(std::string(kInvalidLink));
        return memo.resolution;
    }
    if (memo.state == State::resolving) return fail(std::string(kInvalidLink));  // a cycle
    // Set before the walk, so that coming back to this entry while it is still open shows up as a
    // cycle.
    memo.state = State::resolving;

    const FileEntry& entry = manifest_.files[index];
    // The textual rules first: a text they refuse is refused however the
    // links around it lead.
    if (auto textual = resolve_link_target(entry.path, *entry.link); !textual) return fail(std::move(textual.error()));

    // The key of a text is the keys of its components joined by `/`, and
    // "." and ".." are their own keys.
    const std::string key = PathKeyTree::key_of(*entry.link);
    const std::string_view text = key;
    // The walk begins in the folder that holds the link, with the link itself counted as 1.
    Resolution walked{tree_[entry_nodes_[index]].parent, 1};
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = text.find('/', start);
        const std::string_view component =
            text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (component == "..") {
            if (walked.node == PathKeyTree::root) return fail(std::string(kLeaves));
            walked.node = tree_[walked.node].parent;
        } else if (!component.empty() && component != ".") {
            walked.node = tree_.add_child(walked.node, component);
            if (const std::uint32_t link = tree_[walked.node].link; link != PathKeyTree::none) {
                // Also keeps the subtraction below from wrapping and leaves the nested link a
                // budget of at least 1.
                if (walked.links >= budget) return fail(std::string(kInvalidLink));
                auto next = resolve(link, budget - walked.links);
                if (!next) return next;
                // Later components go on from the target. If "d" links to "x/y", the text "d/../z"
                // leads to "x/z", not to "z".
                walked = Resolution{next->node, walked.links + next->links};
            }
        }
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }

    memo_[index] = Memo{State::resolved, walked};
    return walked;
}

}  // namespace ostmere
