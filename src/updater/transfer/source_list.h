#pragma once
// Where one run's downloads come from: the mirrors in their given order, then
// the update base URL. Objects and the package are content-addressed and
// verified by their hash, so any source may serve them; the manifest comes
// from the update base URL alone and never passes through this list.
//
// A source that fails a download moves to the end of the order, so that the
// other downloads of the run try it last; a download that fails at one
// source goes on at the first source of the current order it has not tried.
//
// Thread contract: one list is shared by the run's thread (the package) and
// its transfer threads; every member may be called from several threads at
// once. The sources themselves never change.

#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include "updater/settings.h"

namespace ostmere {

class SourceList {
public:
    // The mirrors in order, then `update_base_url`. A source listed twice
    // (the update base URL among the mirrors included) keeps its first place.
    SourceList(std::vector<UpdateBaseUrl> mirrors, UpdateBaseUrl update_base_url);
    SourceList(const SourceList&) = delete;
    SourceList& operator=(const SourceList&) = delete;

    std::size_t size() const { return sources_.size(); }
    // The source of a stable index: its place in the list as built.
    const UpdateBaseUrl& source(std::size_t index) const { return sources_[index]; }

    // The first source of the current order whose index `tried` does not
    // mark (`tried` has one flag per source); absent once every one is marked.
    [[nodiscard]] std::optional<std::size_t> next_untried(const std::vector<bool>& tried) const;

    // Moves `index` to the end of the order, behind every other source.
    void move_last(std::size_t index);

private:
    std::vector<UpdateBaseUrl> sources_;
    mutable std::mutex lock_;
    std::vector<std::size_t> order_;  // a permutation of the indexes of sources_
};

}  // namespace ostmere
