#pragma once
// Reading the initial package while it downloads: the gate tells readers how
// much of the package file the download has written, and each reader waits
// at it for the bytes it needs. The tail, fetched before the download,
// serves the end of the package from memory.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <span>

#include "base/error.h"
#include "platform/file.h"
#include "updater/bootstrap/package_source.h"
#include "updater/bootstrap/package_tail.h"

namespace ostmere {

// "The package file holds bytes [0, length) of the download's current
// attempt", until the download ends. Bytes it lets through are whatever the
// download wrote, unchecked: a later attempt may cut the file and write other
// bytes. Thread-safe; one download tells it, any number of readers wait.
class PackageGate {
public:
    // From the download's `on_file_length`.
    void set_length(std::uint64_t length);
    // The download succeeded: every byte is in the file, no read waits again.
    void open_fully();
    // The download failed, or its result no longer matters: every waiting and
    // later read fails at once. Final.
    void close();

    // Blocks until the file holds [0, end), or the download succeeded, or
    // the gate is closed. Whether [0, end) can be read from the file.
    [[nodiscard]] bool wait_for(std::uint64_t end);

private:
    enum class State { downloading, complete, closed };
    std::mutex lock_;
    std::condition_variable changed_;
    std::uint64_t length_ = 0;          // guarded by lock_
    State state_ = State::downloading;  // guarded by lock_
    // The least length a waiting reader needs (the largest value when none
    // waits): the download writes many small blocks, and a reader is woken
    // only once its whole read is there. Guarded by lock_.
    std::uint64_t awaited_ = std::numeric_limits<std::uint64_t>::max();
};

// One reader's view of a package that is still downloading: bytes from the
// tail's offset on come from the tail, earlier ones from the package file
// once the gate lets them through. The file is opened at the first read it
// serves (the download creates it). One thread at a time; the tail and the
// gate must outlive it.
class GatedPackageBytes final : public PackageBytes {
public:
    GatedPackageBytes(std::filesystem::path package_file, const PackageTail& tail, PackageGate& gate)
        : package_file_(std::move(package_file)), tail_(tail), gate_(gate) {}

    // Errors: the system's, or "the package download ended without these
    // bytes" once the gate is closed.
    [[nodiscard]] Result<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buffer) override;

private:
    std::filesystem::path package_file_;
    const PackageTail& tail_;
    PackageGate& gate_;
    std::optional<File> file_;
};

// Whether the package file's bytes from the tail's offset to its end are the
// tail's. Errors are the system's.
[[nodiscard]] Result<bool> file_ends_with(const std::filesystem::path& package_file, const PackageTail& tail);

}  // namespace ostmere
