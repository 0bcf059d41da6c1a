#pragma once
// The link entries of one manifest resolved as the file system will follow
// them once they are on disk: a link text that passes through another link
// entry of the manifest goes on from that link's own target, not from its
// name. Two links that each stay inside the client folder as text can
// otherwise lead out of it together.
// Owned by one thread, for the validation of one manifest.

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "updater/manifest/manifest.h"
#include "updater/manifest/path_key_tree.h"

namespace ostmere {

class LinkChains {
public:
    // Links followed in one resolution at most, the link itself counted, as a
    // file system bounds a lookup.
    static constexpr std::uint32_t max_links = 40;

    // `tree` holds the key of every entry's path: node `entry_nodes[i]` for
    // entry i, whose `link` field names the first link entry with that key.
    // All three must outlive this object; the tree gains the folders that
    // link texts walk through.
    LinkChains(const Manifest& manifest, PathKeyTree& tree, std::span<const PathKeyTree::NodeId> entry_nodes);

    // Checks link entry `index`: its text passes resolve_link_target, and the
    // walk from the link's folder along the text, continuing from a link's
    // own resolution wherever the path walked so far (folders and the last
    // component alike) has the key of a link entry, stays inside the client
    // folder. Errors: resolve_link_target's; "Enlace inválido" for a cycle or
    // more than `max_links` links; "El enlace sale de la carpeta del cliente"
    // when the walk climbs above the client folder; "Ruta de actualización
    // inválida: " when it ends at the client folder itself; or the error of a
    // link the walk passes through. Each link is walked once, however many
    // others pass through it, so checking every link is linear in the size of
    // the manifest.
    [[nodiscard]] Result<void> check(std::uint32_t index);

private:
    struct Resolution {
        PathKeyTree::NodeId node;  // where the link leads, no link on the way
        std::uint32_t links;       // links followed to get there, itself included
    };
    enum class State : std::uint8_t { unresolved, resolving, resolved };
    struct Memo {
        State state = State::unresolved;
        Resolution resolution{};
    };

    // Fails when the resolution needs more than `budget` links; a failure
    // ends the validation, so only successes are remembered. The recursion
    // is at most `max_links` deep.
    Result<Resolution> resolve(std::uint32_t index, std::uint32_t budget);

    const Manifest& manifest_;
    PathKeyTree& tree_;
    std::span<const PathKeyTree::NodeId> entry_nodes_;
    std::vector<Memo> memo_;  // by entry index; sized on first use
};

}  // namespace ostmere
