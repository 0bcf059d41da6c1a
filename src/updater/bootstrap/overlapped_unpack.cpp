/*
 * Runs install_initial_package on a thread of its own while the package is still being written,
 * with reads held back by the gate and progress held in a locked queue. The caller's thread either
 * finishes, which opens the gate, forwards progress until the end mark and takes the result after
 * joining, or abandons, which closes the gate and joins.
 */
#include "updater/bootstrap/overlapped_unpack.h"

#include <memory>
#include <utility>

#include "platform/thread_start.h"
#include "updater/bootstrap/initial_package.h"

namespace ostmere {

void OverlappedUnpack::HeldProgress::send(Progress progress) {
    {
        std::lock_guard guard(lock_);
        // Before release the queue holds one message at most: after 0, 100, 200, release and 300,
        // wait() hands over 200 and 300.
        if (!released_) queued_.clear();
        queued_.push_back(std::move(progress));
    }
    changed_.notify_all();
}

void OverlappedUnpack::HeldProgress::release() {
    std::lock_guard guard(lock_);
    released_ = true;
}

void OverlappedUnpack::HeldProgress::end() {
    {
        std::lock_guard guard(lock_);
        ended_ = true;
    }
    changed_.notify_all();
}

std::pair<std::vector<Progress>, bool> OverlappedUnpack::HeldProgress::wait() {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return !queued_.empty() || ended_; });
    std::vector<Progress> messages(std::make_move_iterator(queued_.begin()), std::make_move_iterator(queued_.end()));
    queued_.clear();
    // The flag is read under the lock that emptied the queue, so true means no message is left
    // behind.
    return {std::move(messages), ended_};
}

Result<std::unique_ptr<OverlappedUnpack>> OverlappedUnpack::start(const OverlappedUnpackInputs& inputs,
                                                                  const PackageTail& tail) {
    std::unique_ptr<OverlappedUnpack> overlap(new OverlappedUnpack(inputs, tail));
    auto started = start_thread([raw = overlap.get()] { raw->unpack(); });
    if (!started) return fail(std::move(started.error()));
    overlap->thread_ = std::move(*started);
    return overlap;
}

OverlappedUnpack::~OverlappedUnpack() { abandon(); }

void OverlappedUnpack::unpack() {
    result_ = install_initial_package(InitialPackageOptions{
        .package_file = inputs_.package_file,
        .staging_folder = inputs_.staging_folder,
        .files = inputs_.files,
        .cancel_requested = inputs_.cancel_requested,
        .progress = progress_,
        .open_package = [this]() {
            // Each reader gets its own file position. The declared size is passed because the file
            // on disk may still be growing.
            return PackageArchive::open(std::make_unique<GatedPackageBytes>(inputs_.package_file, tail_, gate_),
                                        inputs_.package_size);
        },
    });
    progress_.end();
}

void OverlappedUnpack::join() {
    if (thread_.joinable()) thread_.join();
}

Result<void> OverlappedUnpack::finish(ProgressSink& progress) {
    // The gate opens before the loop below, which would otherwise wait for an unpack that is
    // itself waiting for bytes.
    gate_.open_fully();
    progress_.release();
    for (;;) {
        auto [messages, ended] = progress_.wait();
        for (Progress& message : messages) progress.send(std::move(message));
        if (ended) break;
    }
    // Joining first makes the unpack thread's write of result_ visible here.
    join();
    if (!*result_) return fail(std::move(result_->error()));
    // The unpack read the central directory from the tail; the download
    // checked the file. Only when they agree did it unpack the package that
    // was checked.
    auto same = file_ends_with(inputs_.package_file, tail_);
    if (!same) return fail(same.error());
    if (!*same) return fail("the package's end differs from the tail fetched before it");
    return {};
}

void OverlappedUnpack::abandon() {
    // Closing comes first: a reader blocked at the gate would keep the join waiting forever. After
    // finish() the join does nothing.
    gate_.close();
    join();
}

}  // namespace ostmere
