#include "support/served_layout.h"

#include <filesystem>
#include <string_view>

#include "base/sha256.h"
#include "support/stored_frames.h"
#include "updater/chunks/chunk_list.h"
#include "updater/manifest.h"
#include "updater/release.h"

namespace ostmere::test {
namespace {

// A history entry: v1/<platform>/history/<sequence>-<UTC time>-<16 hex>.json
// (tools/publish/history.h); the shape of its name is enough here.
bool is_history_entry(const std::string& path) {
    const std::filesystem::path parts(path);
    const std::string name = parts.filename().string();
    if (parts.parent_path().filename() != "history" || !name.ends_with(".json")) return false;
    const std::size_t first = name.find('-');
    const std::size_t second = name.find('-', first == std::string::npos ? first : first + 1);
    const bool digits = first != std::string::npos && first >= 8 &&
                        name.find_first_not_of("0123456789") == first;
    return digits && second == first + 17 && name.size() == second + 1 + 16 + 5;
}

// The store files `text` needs; "(unreadable)" when it is no manifest.
std::vector<std::string> needs_of(const DiskImage& image, std::string_view text) {
    auto manifest = read_manifest(text);
    if (!manifest) return {"(unreadable)"};
    std::vector<std::string> needs;
    for (const FileEntry& entry : manifest->files) {
        if (!entry.is_link()) needs.push_back("objects/" + entry.sha256);
        for (const ChunkRef& chunk : entry.chunks) needs.push_back("chunks/" + chunk.sha256);
        if (!entry.chunk_list) continue;
        const std::string list_path = std::string(chunk_lists_folder_name) + "/" + entry.chunk_list->sha256;
        needs.push_back(list_path);
        auto list = image.find(list_path);
        if (list == image.end()) continue;  // missing: named above
        auto chunks = decoded_chunk_list(list->second.content, *entry.chunk_list);
        if (!chunks) {
            needs.push_back("(a readable " + list_path + ")");
            continue;
        }
        for (const ChunkRef& chunk : *chunks) needs.push_back("chunks/" + chunk.sha256);
    }
    if (manifest->bootstrap) needs.push_back(manifest->bootstrap->path);
    return needs;
}

}  // namespace

std::optional<std::string> released_manifest(const DiskImage& image, const std::string& release_path) {
    auto file = image.find(release_path);
    if (file == image.end()) return std::nullopt;
    auto release = read_release(file->second.content);
    if (!release) return std::nullopt;
    auto frame = image.find(packed_manifest_path(release->manifest.sha256));
    if (frame == image.end() || frame->second.content.size() != release->manifest.stored) return std::nullopt;
    auto text = decompressed_frame(frame->second.content, release->manifest.size);
    if (!text || sha256_hex(*text) != release->manifest.sha256) return std::nullopt;
    return *text;
}

std::vector<std::string> files_missing(const DiskImage& image) {
    std::vector<std::string> missing;
    for (const auto& [path, entry] : image) {
        if (!path.starts_with("v1/") || entry.kind != 'f') continue;
        const std::string name = std::filesystem::path(path).filename().string();
        std::string text;
        if (name == "manifest.json" || is_history_entry(path)) {
            text = entry.content;
        } else if (name == "release.json") {
            auto released = released_manifest(image, path);
            if (!released) {
                missing.push_back(path + ": unreadable");
                continue;
            }
            text = std::move(*released);
        } else {
            continue;
        }
        for (const std::string& file : needs_of(image, text)) {
            if (file.starts_with("(")) {
                missing.push_back(path + ": " + (file == "(unreadable)" ? "unreadable" : file));
            } else if (!image.contains(file)) {
                missing.push_back(path + ": " + file);
            }
        }
    }
    return missing;
}

}  // namespace ostmere::test
