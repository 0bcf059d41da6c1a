/*
 * Lets readers use a package file that is still being written. The download reports its length to
 * the gate, readers sleep there until their range is covered, and ranges from the tail's offset on
 * bypass the gate and come from memory. A final comparison tells whether the finished file really
 * ends with that tail.
 */
#include "updater/bootstrap/package_gate.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

namespace ostmere {

namespace {

constexpr std::size_t compare_block = 128 * 1024;

}  // namespace

void PackageGate::set_length(std::uint64_t length) {
    bool wake = false;
    {
        std::lock_guard guard(lock_);
        length_ = length;
        // With readers needing 500 and 800, awaited_ is 500. A length of 600 wakes both; the
        // second finds its bytes missing and sets awaited_ to 800.
        if (length_ >= awaited_) {
            wake = true;
            awaited_ = std::numeric_limits<std::uint64_t>::max();  // each waiter still short says so again
        }
    }
    if (wake) changed_.notify_all();
}

void PackageGate::open_fully() {
    {
        std::lock_guard guard(lock_);
        // A closed gate stays closed.
        if (state_ == State::downloading) state_ = State::complete;
    }
    changed_.notify_all();
}

void PackageGate::close() {
    {
        std::lock_guard guard(lock_);
        state_ = State::closed;
    }
    changed_.notify_all();
}

bool PackageGate::wait_for(std::uint64_t end) {
    std::unique_lock guard(lock_);
    while (state_ == State::downloading && length_ < end) {
        awaited_ = std::min(awaited_, end);
        changed_.wait(guard);
    }
    // Once complete, the length is no longer compared, so a range past the last reported length
    // passes too.
    return state_ != State::closed;
}

Result<std::size_t> GatedPackageBytes::read_at(std::uint64_t offset, std::span<std::byte> buffer) {
    if (offset >= tail_.offset) return tail_.copy(offset, buffer);
    // The whole read at once, in one wake-up rather than one per block the
    // download writes. Never across the tail's start: the rest comes from memory.
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), tail_.offset - offset));
    if (!gate_.wait_for(offset + count)) return fail("the package download ended without these bytes");
    // Opened only after the wait, when the download has created the file, then kept for later
    // reads.
    if (!file_) {
        auto file = File::open_read(package_file_);
        if (!file) return fail(file.error());
        file_ = std::move(*file);
    }
    return file_->read_at(offset, buffer.first(count));
}

Result<bool> file_ends_with(const std::filesystem::path& package_file, const PackageTail& tail) {
    auto file = File::open_read(package_file);
    if (!file) return fail(file.error());
    auto size = file->size();
    if (!size) return fail(size.error());
    if (*size != tail.offset + tail.bytes.size()) return false;
    auto buffer = std::make_unique_for_overwrite<std::byte[]>(compare_block);
    std::size_t at = 0;
    while (at < tail.bytes.size()) {
        const std::size_t wanted = std::min(compare_block, tail.bytes.size() - at);
        auto count = file->read_at(tail.offset + at, std::span(buffer.get(), wanted));
        if (!count) return fail(count.error());
        // A count of 0 means the file became shorter after its size was taken, which counts as a
        // mismatch and also keeps the loop from spinning.
        if (*count == 0 || std::memcmp(buffer.get(), tail.bytes.data() + at, *count) != 0) return false;
        at += *count;
    }
    return true;
}

}  // namespace ostmere
