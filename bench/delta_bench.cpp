// Makes the game-like pair of pack files that bench/delta.sh updates between.
//
//   delta_bench generate [--align <bytes>] <old pack> <new pack> <size> [<seed>]
//       writes <old pack>: assets of 1 KiB to 8 MiB (sizes spread evenly on
//       a log scale) adding up to <size> bytes, concatenated, followed by a
//       table of contents; half of the assets are text-like (compressible
//       about threefold), half random bytes. <new pack> is the next version
//       of it: 2 % of the assets rewritten (new content, size within 10 %),
//       1 % new ones inserted and 1 % removed, each set spread over the
//       whole pack, and the table of contents rewritten to match. Prints
//       what changed. The same seed (default 1) always gives the same bytes.
//       With --align, as packs laid out for a file system's blocks: every
//       asset (and the table of contents) starts at a multiple of <bytes>,
//       zeros filling the gap after the one before, in both packs; so an
//       asset kept from the old pack lands at the same offset modulo
//       <bytes> in the new one. The sizes add up to <size> without the gaps.
//   delta_bench plan <old file> <new file> <avg>...
//       for each average chunk size (min avg/4, max avg×4): cuts both files
//       with the chunker and prints one line
//         "plan <avg> <chunks> <new bytes> <missing chunks> <missing bytes>
//          <missing stored bytes> <chunk list bytes>"
//       where the missing chunks are the new file's chunks (each counted
//       once) that the old file lacks, stored as the publisher stores them
//       (one zstd frame at the default level), and the chunk list bytes are
//       what the new file's chunk list adds to a manifest. This is the least
//       an update by chunks must fetch at that size, without running one.
//
// Not a Google Benchmark: the programs it is compared with are whole
// programs, so bench/delta.sh times them all as such.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "updater/chunks/chunker.h"
#include "updater/chunks/zstd_frame.h"
#include "updater/manifest/manifest.h"

namespace {

constexpr std::uint64_t min_asset = 1024;
constexpr std::uint64_t max_asset = 8 * 1024 * 1024;
constexpr std::size_t block = 1 << 20;

struct Asset {
    std::uint64_t id = 0;
    std::uint64_t seed = 0;  // the content's own seed: equal seeds, equal bytes
    std::uint64_t size = 0;
    bool compressible = false;
};

int usage() {
    std::cerr << "usage: delta_bench generate [--align <bytes>] <old pack> <new pack> <size> [<seed>]\n"
                 "       delta_bench plan <old file> <new file> <avg>...\n";
    return 2;
}

// A uniform number in [0, 1) from the top 53 bits of one draw.
double unit(std::mt19937_64& random) { return static_cast<double>(random() >> 11) * 0x1p-53; }

std::uint64_t asset_size(std::mt19937_64& random) {
    const double low = std::log(static_cast<double>(min_asset));
    const double high = std::log(static_cast<double>(max_asset));
    return static_cast<std::uint64_t>(std::exp(low + unit(random) * (high - low)));
}

// The words that text-like assets are made of: one vocabulary for the whole
// pack, as a game's scripts, levels and tables share their names.
std::vector<std::string> make_vocabulary(std::uint64_t seed) {
    std::mt19937_64 random(seed ^ 0x766f636162756c61ULL);
    std::vector<std::string> words(4096);
    for (auto& word : words) {
        const std::size_t length = 2 + random() % 11;
        for (std::size_t i = 0; i < length; ++i) word.push_back(static_cast<char>('a' + random() % 26));
    }
    return words;
}

// Writes assets into one file. An asset's bytes depend on its seed and size
// only, never on where it lands in the pack: it is made in pieces counted from
// its own start.
class PackWriter {
public:
    PackWriter(const std::string& path, const std::vector<std::string>& vocabulary)
        : out_(path, std::ios::binary | std::ios::trunc), vocabulary_(vocabulary) {}

    bool good() const { return out_.good(); }

    void asset(const Asset& asset) {
        std::mt19937_64 random(asset.seed);
        std::string carry;  // text made past the end of the previous piece
        std::uint64_t left = asset.size;
        while (left > 0) {
            const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(left, block));
            piece_.clear();
            if (asset.compressible) {
                text(random, take, carry);
            } else {
                noise(random, take);
            }
            bytes(piece_);
            left -= take;
        }
    }

    void bytes(std::string_view data) {
        out_.write(data.data(), static_cast<std::streamsize>(data.size()));
        written_ += data.size();
    }

    // Zeros up to the next multiple of `align` (1: none).
    void pad_to(std::uint64_t align) {
        const std::uint64_t gap = (align - written_ % align) % align;
        bytes(std::string(static_cast<std::size_t>(gap), '\0'));
    }

    std::uint64_t offset() const { return written_; }

    bool close() {
        out_.close();
        return !out_.fail();
    }

private:
    // Every piece but an asset's last is a whole number of draws long.
    void noise(std::mt19937_64& random, std::size_t count) {
        for (std::size_t done = 0; done < count; done += 8) {
            const std::uint64_t value = random();
            char bytes[8];
            for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
            piece_.append(bytes, std::min<std::size_t>(8, count - done));
        }
    }

    // Lines of words, common words far more often than rare ones, with a
    // number now and then: about what zstd makes a third of.
    void text(std::mt19937_64& random, std::size_t count, std::string& carry) {
        piece_.swap(carry);
        while (piece_.size() < count) {
            const std::uint64_t value = random();
            const std::size_t index = ((value & 0xfff) * ((value >> 12) & 0xfff)) >> 12;
            piece_.append(vocabulary_[index]);
            const std::uint64_t pick = (value >> 24) & 0xff;
            if (pick < 24) {
                piece_.append(" = ").append(std::to_string((value >> 32) & 0xfffff));
                piece_.push_back('\n');
            } else {
                piece_.push_back(pick < 40 ? '\n' : ' ');
            }
        }
        carry.assign(piece_, count);
        piece_.resize(count);
    }

    std::ofstream out_;
    const std::vector<std::string>& vocabulary_;
    std::string piece_;
    std::uint64_t written_ = 0;
};

void put_u64(std::string& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// The assets one after the other, then the table of contents (id, offset and
// size of each asset, then their count and a magic): a loader's index that
// any insertion or removal rewrites from that asset on. Each asset and the
// table start at a multiple of `align`.
bool write_pack(const std::string& path, const std::vector<Asset>& assets,
                const std::vector<std::string>& vocabulary, std::uint64_t align) {
    PackWriter writer(path, vocabulary);
    if (!writer.good()) return false;
    std::string contents;
    for (const auto& asset : assets) {
        writer.pad_to(align);
        put_u64(contents, asset.id);
        put_u64(contents, writer.offset());
        put_u64(contents, asset.size);
        writer.asset(asset);
    }
    put_u64(contents, assets.size());
    contents.append("TSLPACK1");
    writer.pad_to(align);
    writer.bytes(contents);
    return writer.close();
}

// k distinct indices below n, one in each of k equal stretches (moved on to
// the next free index when taken), so that changes cover the whole pack.
std::vector<std::size_t> spread(std::size_t k, std::size_t n, std::vector<bool>& taken, std::mt19937_64& random) {
    std::vector<std::size_t> picked;
    for (std::size_t j = 0; j < k; ++j) {
        auto index = static_cast<std::size_t>((static_cast<double>(j) + unit(random)) * static_cast<double>(n) /
                                              static_cast<double>(k));
        index = std::min(index, n - 1);
        while (taken[index]) index = (index + 1) % n;
        taken[index] = true;
        picked.push_back(index);
    }
    return picked;
}

std::size_t share(std::size_t n, double fraction) {
    return std::max<std::size_t>(1, static_cast<std::size_t>(std::llround(static_cast<double>(n) * fraction)));
}

std::uint64_t total(const std::vector<Asset>& assets) {
    std::uint64_t sum = 0;
    for (const auto& asset : assets) sum += asset.size;
    return sum;
}

int generate(const std::string& old_path, const std::string& new_path, std::uint64_t size, std::uint64_t seed,
             std::uint64_t align) {
    if (size < 2 * max_asset) {
        std::cerr << "delta_bench: the size must be at least " << 2 * max_asset << " bytes\n";
        return 2;
    }
    std::mt19937_64 random(seed);
    std::uint64_t next_id = 1;
    auto fresh = [&] {
        Asset asset{next_id++, random(), asset_size(random), false};
        asset.compressible = (random() & 1) != 0;
        return asset;
    };

    std::vector<Asset> old_assets;
    std::uint64_t filled = 0;
    while (filled < size) {
        Asset asset = fresh();
        asset.size = std::min(asset.size, size - filled);
        filled += asset.size;
        old_assets.push_back(asset);
    }

    const std::size_t n = old_assets.size();
    std::vector<bool> taken(n, false);
    std::vector<bool> rewritten(n, false), removed(n, false);
    for (auto i : spread(share(n, 0.02), n, taken, random)) rewritten[i] = true;
    for (auto i : spread(share(n, 0.01), n, taken, random)) removed[i] = true;
    std::vector<std::size_t> inserts(share(n, 0.01));
    for (std::size_t j = 0; j < inserts.size(); ++j)  // gaps 0..n, one per stretch
        inserts[j] = std::min(n, static_cast<std::size_t>((static_cast<double>(j) + unit(random)) *
                                                          static_cast<double>(n + 1) /
                                                          static_cast<double>(inserts.size())));

    std::vector<Asset> new_assets, rewrites, insertions, removals;
    std::size_t next_insert = 0;
    for (std::size_t i = 0; i <= n; ++i) {
        while (next_insert < inserts.size() && inserts[next_insert] == i) {
            insertions.push_back(fresh());
            new_assets.push_back(insertions.back());
            ++next_insert;
        }
        if (i == n) break;
        Asset asset = old_assets[i];
        if (removed[i]) {
            removals.push_back(asset);
            continue;
        }
        if (rewritten[i]) {
            asset.seed = random();
            asset.size = std::max<std::uint64_t>(
                1, static_cast<std::uint64_t>(static_cast<double>(asset.size) * (0.9 + 0.2 * unit(random))));
            rewrites.push_back(asset);
        }
        new_assets.push_back(asset);
    }

    const auto vocabulary = make_vocabulary(seed);
    if (!write_pack(old_path, old_assets, vocabulary, align) ||
        !write_pack(new_path, new_assets, vocabulary, align)) {
        std::cerr << "delta_bench: cannot write the packs\n";
        return 1;
    }
    std::printf("old pack: %zu assets, %llu bytes\n", old_assets.size(),
                static_cast<unsigned long long>(total(old_assets)));
    std::printf("new pack: %zu assets, %llu bytes\n", new_assets.size(),
                static_cast<unsigned long long>(total(new_assets)));
    std::printf("rewritten %zu assets (%llu bytes), inserted %zu (%llu bytes), removed %zu (%llu bytes)\n",
                rewrites.size(), static_cast<unsigned long long>(total(rewrites)), insertions.size(),
                static_cast<unsigned long long>(total(insertions)), removals.size(),
                static_cast<unsigned long long>(total(removals)));
    std::printf("new content: %llu bytes\n", static_cast<unsigned long long>(total(rewrites) + total(insertions)));
    return 0;
}

struct Plan {
    std::uint64_t chunks = 0;
    std::uint64_t bytes = 0;
    std::uint64_t missing_chunks = 0;
    std::uint64_t missing_bytes = 0;
    std::uint64_t missing_stored = 0;
    std::uint64_t list_bytes = 0;
};

ostmere::Result<Plan> plan(const std::string& old_path, const std::string& new_path, std::uint64_t avg) {
    const ostmere::Chunking chunking{avg / 4, avg, avg * 4};
    std::unordered_set<std::string> held;
    auto old_cut = ostmere::cut_file(old_path, chunking, [&](const ostmere::ChunkSpan& chunk) -> ostmere::Result<void> {
        held.insert(chunk.sha256);
        return {};
    });
    if (!old_cut) return std::unexpected(old_cut.error());
    Plan result;
    auto new_cut = ostmere::cut_file_bytes(
        new_path, chunking,
        [&](const ostmere::ChunkSpan& chunk, std::span<const std::uint8_t> bytes) -> ostmere::Result<void> {
            auto frame = ostmere::compress_chunk(bytes, ostmere::default_zstd_level);
            if (!frame) return std::unexpected(frame.error());
            ++result.chunks;
            result.bytes += chunk.size;
            // As the manifest writes it: {"sha256":"…","size":N,"stored":M} and a comma.
            result.list_bytes += 32 + chunk.sha256.size() + std::to_string(chunk.size).size() +
                                 std::to_string(frame->size()).size();
            if (held.insert(chunk.sha256).second) {
                ++result.missing_chunks;
                result.missing_bytes += chunk.size;
                result.missing_stored += frame->size();
            }
            return {};
        });
    if (!new_cut) return std::unexpected(new_cut.error());
    return result;
}

int plan_all(const std::string& old_path, const std::string& new_path, const std::vector<std::string>& sizes) {
    for (const auto& text : sizes) {
        const std::uint64_t avg = std::stoull(text);
        if (avg < 256 || (avg & (avg - 1)) != 0 || avg > 16 * 1024 * 1024) {
            std::cerr << "delta_bench: the average chunk size must be a power of two from 256 to 16 MiB\n";
            return 2;
        }
        auto result = plan(old_path, new_path, avg);
        if (!result) {
            std::cerr << "delta_bench: " << result.error().message << " (" << result.error().cause << ")\n";
            return 1;
        }
        std::printf("plan %llu %llu %llu %llu %llu %llu %llu\n", static_cast<unsigned long long>(avg),
                    static_cast<unsigned long long>(result->chunks), static_cast<unsigned long long>(result->bytes),
                    static_cast<unsigned long long>(result->missing_chunks),
                    static_cast<unsigned long long>(result->missing_bytes),
                    static_cast<unsigned long long>(result->missing_stored),
                    static_cast<unsigned long long>(result->list_bytes));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "generate") {
        std::uint64_t align = 1;
        if (args.size() >= 3 && args[1] == "--align") {
            align = std::stoull(args[2]);
            if (align == 0 || align > max_asset) {
                std::cerr << "delta_bench: the alignment must be from 1 to " << max_asset << " bytes\n";
                return 2;
            }
            args.erase(args.begin() + 1, args.begin() + 3);
        }
        if (args.size() == 4 || args.size() == 5)
            return generate(args[1], args[2], std::stoull(args[3]), args.size() == 5 ? std::stoull(args[4]) : 1,
                            align);
        return usage();
    }
    if (args.size() >= 4 && args[0] == "plan") return plan_all(args[1], args[2], {args.begin() + 3, args.end()});
    return usage();
}
