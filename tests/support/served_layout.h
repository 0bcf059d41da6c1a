#pragma once
// What a launcher can read from a server folder held as a DiskImage (as the
// power-loss double gives them): each manifest there, and whether every
// store file it needs is there too. For tests of the publisher and of gc.

#include <optional>
#include <string>
#include <vector>

#include "support/power_loss_file_system.h"

namespace ostmere::test {

// Every store file a manifest in `image` needs but `image` lacks, as
// "<manifest path>: <file>": each v1/<platform>/manifest.json and history
// entry, and the manifest each v1/<platform>/release.json names (which needs
// its packed form manifests/<sha256> too, whole and with its hash). A
// manifest needs the objects of its files, its package, its chunks inline,
// its chunk lists, and the chunks those lists in `image` name. A manifest or
// release that cannot be read shows as "<path>: unreadable".
[[nodiscard]] std::vector<std::string> files_missing(const DiskImage& image);

// Every file of the store in `image` whose name is not its content's hash, as
// its path: objects/<sha256> and packages/<sha256>.zip by their bytes,
// chunks/, chunk-lists/ and manifests/<sha256> by the bytes their one zstd
// frame holds (a frame that does not decompress counts too). Temporaries
// ("….partial") and other names are not looked at.
[[nodiscard]] std::vector<std::string> names_not_holding_their_content(const DiskImage& image);

// The manifest JSON that `release_path` (a release in `image`) names, read
// from its packed form; absent when either cannot be read.
[[nodiscard]] std::optional<std::string> released_manifest(const DiskImage& image, const std::string& release_path);

}  // namespace ostmere::test
