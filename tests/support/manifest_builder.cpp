/*
 * Gathers one manifest step by step: the setters change `manifest_` and return the builder, so
 * calls chain, and `json` writes out what has been gathered. `file` also keeps its content in
 * `objects_` under the SHA-256, and `chunked` reads it back from there, so `chunked` belongs right
 * after the `file` or `client` call it cuts up. Nothing is validated on the way.
 */
#include "support/manifest_builder.h"

#include "base/sha256.h"

namespace ostmere::test {

ManifestBuilder::ManifestBuilder() {
    manifest_.schema_version = 1;
    manifest_.platform = std::string(kPlatform);
    manifest_.version = "1.0.0";
}

ManifestBuilder& ManifestBuilder::version(std::string version) {
    manifest_.version = std::move(version);
    return *this;
}

ManifestBuilder& ManifestBuilder::platform(std::string platform) {
    manifest_.platform = std::move(platform);
    return *this;
}

ManifestBuilder& ManifestBuilder::schema_version(std::uint32_t schema_version) {
    manifest_.schema_version = schema_version;
    return *this;
}

ManifestBuilder& ManifestBuilder::file(std::string path, std::string_view content, bool executable) {
    FileEntry entry;
    entry.path = std::move(path);
    entry.size = content.size();
    entry.sha256 = sha256_hex(content);
    entry.executable = executable;
    // Two files with the same content share one object, as `emplace` keeps the first. The entry is
    // moved away only afterwards, since its hash is the key here.
    objects_.emplace(entry.sha256, std::string(content));
    manifest_.files.push_back(std::move(entry));
    return *this;
}

ManifestBuilder& ManifestBuilder::client(std::string_view content) {
    return file(std::string(kClientExecutable), content, true);
}

ManifestBuilder& ManifestBuilder::link(std::string path, std::string target) {
    FileEntry entry;
    entry.path = std::move(path);
    // A link's content is its target text: "MacOS" gives size 5 and the hash of those five bytes.
    entry.size = target.size();
    entry.sha256 = sha256_hex(target);
    entry.link = std::move(target);
    manifest_.files.push_back(std::move(entry));
    return *this;
}

ManifestBuilder& ManifestBuilder::entry(FileEntry entry) {
    manifest_.files.push_back(std::move(entry));
    return *this;
}

ManifestBuilder& ManifestBuilder::chunked(const std::vector<std::uint64_t>& lengths) {
    FileEntry& entry = manifest_.files.back();
    // `at` throws when no content is stored under the entry's hash, as for a link whose text no
    // file holds.
    const std::string_view content = objects_.at(entry.sha256);
    std::uint64_t offset = 0;
    for (const std::uint64_t length : lengths) {
        // Lengths 4 and 6 over ten bytes give the pieces [0, 4) and [4, 10).
        const std::string_view piece = content.substr(offset, length);
        entry.chunks.push_back(ChunkRef{.sha256 = sha256_hex(piece), .size = piece.size(), .stored = piece.size()});
        offset += length;
    }
    if (!manifest_.chunking) manifest_.chunking = kTestChunking;
    return *this;
}

ManifestBuilder& ManifestBuilder::chunking(Chunking chunking) {
    manifest_.chunking = chunking;
    return *this;
}

ManifestBuilder& ManifestBuilder::bootstrap(std::string_view archive) {
    Package package;
    package.sha256 = sha256_hex(archive);
    package.path = "packages/" + package.sha256 + ".zip";
    package.size = archive.size();
    manifest_.bootstrap = std::move(package);
    return *this;
}

std::string ManifestBuilder::json() const { return write_manifest(manifest_); }

}  // namespace ostmere::test
