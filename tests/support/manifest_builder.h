#pragma once
// Builds valid manifests for tests: sizes and hashes are computed from the
// contents given, so a built manifest passes validation as long as its paths
// do and it holds the client executable (add it with client()).
//
//   Manifest m = ManifestBuilder().client().file("Tessil.app/Contents/Info.plist", "<plist/>")
//                    .link("Tessil.app/Contents/Current", "MacOS").build();

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "updater/manifest/manifest.h"

namespace ostmere::test {

inline constexpr std::string_view kPlatform = "macos-x86_64";
inline constexpr std::string_view kClientExecutable = "Tessil.app/Contents/MacOS/Tessil";
inline constexpr Chunking kTestChunking{.min = 1024, .avg = 4096, .max = 16384};

class ManifestBuilder {
public:
    // schema_version 1, platform "macos-x86_64", version "1.0.0", no files, no package.
    ManifestBuilder();

    ManifestBuilder& version(std::string version);
    ManifestBuilder& platform(std::string platform);
    ManifestBuilder& schema_version(std::uint32_t schema_version);
    // A regular file with this content.
    ManifestBuilder& file(std::string path, std::string_view content, bool executable = false);
    // The client executable at "Tessil.app/Contents/MacOS/Tessil", executable.
    ManifestBuilder& client(std::string_view content = "#!/bin/sh\nexit 0\n");
    // A symbolic link whose text is `target`.
    ManifestBuilder& link(std::string path, std::string target);
    // Any entry exactly as given (for invalid ones).
    ManifestBuilder& entry(FileEntry entry);
    // Gives the last entry added a chunk list that cuts its content into pieces
    // of these lengths (they must add up to its size), and sets `chunking` to
    // kTestChunking unless one was set. Each chunk is compressed as the
    // publisher does (chunk_frames), and `stored` is its frame's size.
    ManifestBuilder& chunked(const std::vector<std::uint64_t>& lengths);
    ManifestBuilder& chunking(Chunking chunking);
    // The initial package: path "packages/<sha256>.zip", size and hash of these bytes.
    ManifestBuilder& bootstrap(std::string_view archive);

    Manifest build() const { return manifest_; }
    // write_manifest of build().
    std::string json() const;
    // The content of every regular file, keyed by its SHA-256 (the server's object names).
    const std::map<std::string, std::string>& objects() const { return objects_; }
    // The zstd frame of every listed chunk, keyed by the chunk's SHA-256 (the server's chunk names).
    const std::map<std::string, std::string>& chunk_frames() const { return chunk_frames_; }

private:
    Manifest manifest_;
    std::map<std::string, std::string> objects_;
    std::map<std::string, std::string> chunk_frames_;
};

}  // namespace ostmere::test
