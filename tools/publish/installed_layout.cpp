/*
 * Tells what a path would lead to in a client folder installed from a manifest, working from the
 * manifest's entries. Layout indexes the entries and the folders their paths imply, then walks a
 * path part by part, following links. installed_kind asks it one question, while
 * launcher_finds_client hands its lookup to client_present_in, so that check sees the manifest's
 * layout.
 */
#include "installed_layout.h"

#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "updater/install/client_folder.h"
#include "updater/manifest/client_path.h"

namespace ostmere {

namespace {

// As the kernel's limit on links followed in one lookup.
constexpr int max_links_followed = 40;

// Drops the empty part that a trailing slash leaves; "." and ".." stay as parts.
std::deque<std::string> components_of(const std::filesystem::path& path) {
    std::deque<std::string> parts;
    for (const auto& part : path) {
        if (!part.empty()) parts.push_back(part.string());
    }
    return parts;
}

class Layout {
public:
    // Keeps pointers into the manifest, which must outlive this object. Folders come only from
    // file paths: "a/b/c" adds "a" and "a/b".
    explicit Layout(const Manifest& manifest) {
        for (const FileEntry& entry : manifest.files) {
            entries_.emplace(entry.path, &entry);
            for (std::size_t slash = entry.path.find('/'); slash != std::string::npos;
                 slash = entry.path.find('/', slash + 1)) {
                folders_.insert(entry.path.substr(0, slash));
            }
        }
    }

    // Follows a link in the last place too. With a link "lib" to "lib-2", "lib/x" restarts as
    // "lib-2/x". An empty path is the client folder itself.
    std::optional<FileKind> kind(const std::filesystem::path& path) const {
        std::deque<std::string> pending = components_of(path);
        std::string current;  // resolved so far: the client folder, or a folder in it
        int links = 0;
        while (!pending.empty()) {
            const std::string candidate = current.empty() ? pending.front() : current + "/" + pending.front();
            pending.pop_front();
            if (const auto found = entries_.find(candidate); found != entries_.end()) {
                const FileEntry& entry = *found->second;
                if (!entry.is_link()) {
                    if (!pending.empty()) return std::nullopt;  // a file cannot hold anything
                    return FileKind::regular;
                }
                // Also ends loops, such as two links that name each other.
                if (++links > max_links_followed) return std::nullopt;
                // `current` holds no link, so the textual resolution is the one
                // the file system makes.
                auto target = resolve_link_target(candidate, *entry.link);
                if (!target) return std::nullopt;
                std::deque<std::string> resolved = components_of(*target);
                // What followed the link still has to be looked up below its target.
                resolved.insert(resolved.end(), pending.begin(), pending.end());
                pending = std::move(resolved);
                // The resolved target starts from the client folder, so the walk does too.
                current.clear();
                continue;
            }
            if (!folders_.contains(candidate)) return std::nullopt;
            current = candidate;
        }
        return FileKind::directory;
    }

private:
    std::unordered_map<std::string, const FileEntry*> entries_;
    std::unordered_set<std::string> folders_;
};

}  // namespace

std::optional<FileKind> installed_kind(const Manifest& manifest, const std::filesystem::path& path) {
    return Layout(manifest).kind(path);
}

bool launcher_finds_client(const Manifest& manifest) {
    const Layout layout(manifest);
    // The paths that kind takes are relative to the client folder, hence the empty folder here.
    return client_present_in({}, [&layout](const std::filesystem::path& path) { return layout.kind(path); });
}

}  // namespace ostmere
