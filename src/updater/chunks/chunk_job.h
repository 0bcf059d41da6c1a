#pragma once
// What the transfer threads of one run share about the chunk route: the plan,
// the seed files, and the state of each chunk download. Built with the
// transfer job, before any thread starts.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>

#include "platform/file_copy.h"
#include "updater/chunks/chunk_plan.h"

namespace ostmere {

struct ChunkJob {
    enum class State : unsigned char {
        pending,  // not downloaded in this job yet
        ready,    // in the chunks folder and verified
        refused,  // the servers lack it or their bytes failed its check: its entries take the whole object
    };

    // No route: no entry is built from chunks.
    ChunkJob(const ChunkRoute* route, std::span<const std::filesystem::path> seed_files);
    ChunkJob(const ChunkJob&) = delete;
    ChunkJob& operator=(const ChunkJob&) = delete;

    const ChunkRoute* route;
    std::span<const std::filesystem::path> seed_files;  // position i: seed i's file, empty when it has none
    // Per download of the route: its lock, held while it downloads, and its
    // state, read and written under that lock.
    std::unique_ptr<std::mutex[]> locks;
    std::unique_ptr<State[]> states;
    FileCopier copier;  // seed ranges into staging files

    std::size_t download_count() const { return route == nullptr ? 0 : route->downloads.size(); }
    // The pieces of fetch-list position `index`; null for an entry fetched whole.
    const std::vector<ChunkPiece>* pieces(std::size_t index) const {
        if (route == nullptr || !route->entries[index]) return nullptr;
        return &*route->entries[index];
    }
};

}  // namespace ostmere
