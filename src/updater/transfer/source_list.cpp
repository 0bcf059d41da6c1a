/*
 * Sources stay where the constructor put them and only their indexes are reordered, so a caller's
 * index or tried flag keeps its meaning after a move.
 */
#include "updater/transfer/source_list.h"

#include <algorithm>
#include <numeric>

namespace ostmere {

SourceList::SourceList(std::vector<UpdateBaseUrl> mirrors, UpdateBaseUrl update_base_url) {
    mirrors.push_back(std::move(update_base_url));
    for (UpdateBaseUrl& source : mirrors) {
        if (std::ranges::find(sources_, source) == sources_.end()) sources_.push_back(std::move(source));
    }
    order_.resize(sources_.size());
    std::iota(order_.begin(), order_.end(), std::size_t{0});
}

std::optional<std::size_t> SourceList::next_untried(const std::vector<bool>& tried) const {
    std::lock_guard guard(lock_);
    for (const std::size_t index : order_) {
        // Unchecked access: a shorter vector would be read out of bounds.
        if (!tried[index]) return index;
    }
    return std::nullopt;
}

void SourceList::move_last(std::size_t index) {
    std::lock_guard guard(lock_);
    const auto found = std::ranges::find(order_, index);
    if (found == order_.end()) return;
    // The others keep their relative order: moving 0 in 0, 1, 2 gives 1, 2, 0.
    std::rotate(found, found + 1, order_.end());
}

}  // namespace ostmere
