#pragma once
// The initial package unpacked while it downloads: install_initial_package
// on a thread of its own, reading the package through a gate that the
// download opens as it writes (package_gate.h), with the package's tail,
// central directory included, fetched before the download (package_tail.h).
//
// Nothing here vouches for the result: the download still checks the whole
// package, and every staged entry is checked against the manifest. An
// unpack that failed only tells the caller to unpack the finished file again.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/error.h"
#include "updater/bootstrap/package_gate.h"
#include "updater/bootstrap/package_tail.h"
#include "updater/manifest/manifest.h"
#include "updater/progress.h"

namespace ostmere {

struct OverlappedUnpackInputs {
    std::filesystem::path package_file;  // where the download writes the package
    std::uint64_t package_size = 0;      // its declared size
    std::filesystem::path staging_folder;  // as install_initial_package's
    const std::vector<FileEntry>& files;
    // The user's cancel, read by the unpack as install_initial_package reads it.
    const std::atomic<bool>& cancel_requested;
};

// Thread contract: made, told and ended on one thread (the update run's);
// the unpack runs on a thread of its own and on its work pool, and every one
// of those threads has ended when `finish` or `abandon` returns, or when the
// object is destroyed.
class OverlappedUnpack {
public:
    // Starts the unpack at once on a thread of its own; it waits at the gate
    // for the bytes it needs. `tail` must outlive the object. Errors: the
    // system's refusal to start a thread (platform/thread_start.h); the
    // package is then unpacked once it has downloaded, as without a tail.
    [[nodiscard]] static Result<std::unique_ptr<OverlappedUnpack>> start(const OverlappedUnpackInputs& inputs,
                                                                         const PackageTail& tail);
    // Abandons the unpack unless it was finished.
    ~OverlappedUnpack();
    OverlappedUnpack(const OverlappedUnpack&) = delete;
    OverlappedUnpack& operator=(const OverlappedUnpack&) = delete;

    // The download's `on_file_length`.
    void file_length(std::uint64_t length) { gate_.set_length(length); }

    // After the download succeeded: lets every read through, and sends the
    // unpack's progress to `progress` on the calling thread (first the latest
    // message held while the download ran, then each one as it comes) until
    // the unpack ends. Its result: success means every manifest entry is
    // staged and checked, and the package file ends with the tail that the
    // unpack read; an error means the staged files must be cleared and the
    // package unpacked again.
    [[nodiscard]] Result<void> finish(ProgressSink& progress);

    // The download failed: every read fails from now on, the unpack stops,
    // and its progress is dropped. Returns once its threads have ended.
    void abandon();

private:
    // The unpack's progress: while the download runs only the latest message
    // is kept (the page shows the download then), afterwards each one is
    // queued for the run's thread to send. Thread-safe.
    class HeldProgress final : public ProgressSink {
    public:
        void send(Progress progress) override;
        // Queues every later message instead of keeping the latest only.
        void release();
        // Marks the unpack's end; nothing is sent after it.
        void end();
        // Waits for queued messages or the end; the messages, and whether the
        // unpack has ended (with nothing queued after it).
        std::pair<std::vector<Progress>, bool> wait();

    private:
        std::mutex lock_;
        std::condition_variable changed_;
        std::deque<Progress> queued_;  // guarded by lock_
        bool released_ = false;        // guarded by lock_
        bool ended_ = false;           // guarded by lock_
    };

    OverlappedUnpack(const OverlappedUnpackInputs& inputs, const PackageTail& tail)
        : inputs_(inputs), tail_(tail) {}

    void unpack();
    void join();

    const OverlappedUnpackInputs inputs_;
    const PackageTail& tail_;
    PackageGate gate_;
    HeldProgress progress_;
    std::optional<Result<void>> result_;  // written by the unpack thread before it ends
    std::jthread thread_;  // last: started once everything it reads exists
};

}  // namespace ostmere
