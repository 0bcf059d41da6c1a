/*
 * Checks a server folder held in memory for files its manifests refer to but that are absent, and
 * for names that disagree with their content. files_missing takes manifest texts from the image,
 * directly or through released_manifest for a release, and needs_of turns each into a list of
 * paths looked up in the same image. names_not_holding_their_content walks the image independently
 * and hashes what it finds. It relies on unpacked, which needs no expected length, while the
 * manifest path decompresses against the sizes its references give.
 */
#include "support/served_layout.h"

#include <zstd.h>

#include <filesystem>
#include <memory>
#include <string_view>

#include "base/sha256.h"
#include "support/stored_frames.h"
#include "updater/chunks/chunk_list.h"
#include "updater/manifest/manifest.h"
#include "updater/manifest/release.h"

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
    // Everything before the first dash must be a digit, and there must be at least eight of them.
    // Without a dash this is false, so the sums on the next line are never relied on.
    const bool digits = first != std::string::npos && first >= 8 &&
                        name.find_first_not_of("0123456789") == first;
    // Positions alone fix the rest: 16 characters between the dashes, then 16 more and the 5 of
    // ".json". With an 8-digit sequence, first is 8, second must be 25 and the whole name 47
    // characters long. The characters of the time and of the hex part are not checked.
    return digits && second == first + 17 && name.size() == second + 1 + 16 + 5;
}

// The store files `text` needs; "(unreadable)" when it is no manifest.
std::vector<std::string> needs_of(const DiskImage& image, std::string_view text) {
    auto manifest = read_manifest(text);
    // An entry in parentheses is a message, not a path; files_missing tells the two apart by the
    // opening parenthesis.
    if (!manifest) return {"(unreadable)"};
    // Duplicates are kept: two files with the same content name the same object twice, and
    // files_missing then reports it twice if it is absent.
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
            // The list is present but does not decode, so its chunks cannot be named; this message
            // stands in for them.
            needs.push_back("(a readable " + list_path + ")");
            continue;
        }
        for (const ChunkRef& chunk : *chunks) needs.push_back("chunks/" + chunk.sha256);
    }
    if (manifest->bootstrap) needs.push_back(manifest->bootstrap->path);
    return needs;
}

// The content of the one zstd frame `frame`, whatever its length; absent
// when it is not exactly one whole frame.
std::optional<std::string> unpacked(const std::string& frame) {
    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context(ZSTD_createDCtx(), &ZSTD_freeDCtx);
    std::string out;
    std::string buffer(ZSTD_DStreamOutSize(), '\0');
    ZSTD_inBuffer input{frame.data(), frame.size(), 0};
    for (;;) {
        // Each pass offers the whole buffer again, while input.pos carries on from where the last
        // pass stopped. A full buffer with no input left is not an error yet, since the decoder
        // may still hold output for another pass.
        ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
        const std::size_t left = ZSTD_decompressStream(context.get(), &output, &input);
        if (ZSTD_isError(left)) return std::nullopt;
        out.append(buffer.data(), output.pos);
        if (left == 0) break;  // the frame ended
        // No input left and room to spare: the frame is cut short.
        if (input.pos == input.size && output.pos < output.size) return std::nullopt;
    }
    if (input.pos != input.size) return std::nullopt;  // bytes after the frame
    return out;
}

}  // namespace

std::vector<std::string> names_not_holding_their_content(const DiskImage& image) {
    std::vector<std::string> wrong;
    for (const auto& [path, entry] : image) {
        const std::filesystem::path parts(path);
        const std::string folder = parts.parent_path().string();
        std::string name = parts.filename().string();
        if (entry.kind != 'f') continue;
        // Cutting the four characters of ".zip" leaves the bare hash for the check below. In other
        // folders the suffix stays, so such a name is skipped as not being a hash.
        if (folder == "packages" && name.ends_with(".zip")) name.resize(name.size() - 4);
        if (!is_sha256_hex(name)) continue;
        std::optional<std::string> content;
        if (folder == "objects" || folder == "packages") {
            content = entry.content;
        } else if (folder == "chunks" || folder == std::string(chunk_lists_folder_name) ||
                   folder == std::string(manifests_folder_name)) {
            // These folders are named by the hash of the decompressed bytes, so the stored frame
            // itself must not be hashed.
            content = unpacked(entry.content);
        } else {
            continue;
        }
        // Absent content means the frame could not be unpacked, which counts as a wrong name;
        // testing it first keeps the dereference valid.
        if (!content || sha256_hex(*content) != name) wrong.push_back(path);
    }
    return wrong;
}

std::optional<std::string> released_manifest(const DiskImage& image, const std::string& release_path) {
    auto file = image.find(release_path);
    if (file == image.end()) return std::nullopt;
    auto release = read_release(file->second.content);
    if (!release) return std::nullopt;
    auto frame = image.find(packed_manifest_path(release->manifest.sha256));
    // The stored length is compared before decompressing, then the unpacked length and finally the
    // hash, so text is returned only when all three agree with the release.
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
            // needs_of does not list the packed manifest, so its absence or damage shows up here,
            // as an unreadable release.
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
                // The bare marker loses its parentheses to match the wording used for a release;
                // the longer message about a chunk list keeps them.
                missing.push_back(path + ": " + (file == "(unreadable)" ? "unreadable" : file));
            } else if (!image.contains(file)) {
                missing.push_back(path + ": " + file);
            }
        }
    }
    return missing;
}

}  // namespace ostmere::test
