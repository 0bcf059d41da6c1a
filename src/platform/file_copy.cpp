/*
 * Copies whole files and byte ranges by trying the cheapest way first and falling back when the
 * system refuses it. FileCopier hands each request to the current file system together with the
 * address of its refusal flag, so a refusal met by one copy spares later ones the attempt.
 * Whole-file copies meet in copy_into and run on the files' own positions, so both must stand at
 * the start; range copies pass explicit offsets instead. A fallback is taken only while the
 * refused step has moved nothing, so no byte is skipped or written twice.
 */
#include "platform/file_copy.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <limits>
#include <memory>

#include "platform/file_system.h"
#include "platform/folder_handle.h"
#include "platform/os_error.h"

namespace ostmere {

namespace {

constexpr std::size_t block_bytes = 128 * 1024;

// Errors that only say "this file system (pair) cannot do that": try the next way.
bool unsupported(int error_number) {
    return error_number == EOPNOTSUPP || error_number == ENOTTY || error_number == EXDEV ||
           error_number == EINVAL || error_number == ENOSYS || error_number == EPERM;
}

enum class Outcome { done, unsupported };

// Null offsets make the kernel use and advance both files' own positions, so each round continues
// where the last one ended.
Result<Outcome> copy_in_kernel(File& source, File& target, std::optional<std::uint64_t> known_length) {
    // With an unknown length the count starts at the largest value, and the loop ends when the
    // kernel reports 0 bytes at the end of the source. A known length ends it without that extra
    // call.
    std::uint64_t left = known_length.value_or(std::numeric_limits<std::uint64_t>::max());
    bool first = true;
    while (left > 0) {
        // At most 1 GiB per call: 2.5 GiB left gives steps of 1, 1 and 0.5 GiB if each is copied
        // in full. A shorter copy is fine, since only the returned count is subtracted.
        const std::size_t chunk = left < (1u << 30) ? static_cast<std::size_t>(left) : std::size_t{1} << 30;
        const ssize_t copied = ::copy_file_range(source.descriptor(), nullptr, target.descriptor(), nullptr, chunk, 0);
        if (copied < 0) {
            if (errno == EINTR) continue;
            // Only the first transfer may report "unsupported": both positions are then untouched
            // and the buffer loop can start over from them. Once bytes have moved, the same error
            // fails the copy.
            if (first && unsupported(errno)) return Outcome::unsupported;
            return std::unexpected(os_error(errno, target.path()));
        }
        if (copied == 0) break;  // the end of the source
        left -= static_cast<std::uint64_t>(copied);
        first = false;
    }
    return Outcome::done;
}

Result<void> copy_with_buffer(SystemFileSystem& system, File& source, File& target) {
    auto buffer = std::make_unique<std::byte[]>(block_bytes);
    for (;;) {
        auto read = source.read(std::span(buffer.get(), block_bytes));
        if (!read) return std::unexpected(std::move(read.error()));
        if (*read == 0) return {};
        // A read may return less than a block, so just the bytes read are written.
        if (auto written = system.write_all(target, std::span<const std::byte>(buffer.get(), *read)); !written)
            return written;
    }
}

// Errors that say the clone cannot be had between these file systems at all;
// EINVAL only says this range does not suit one (its alignment).
bool clones_unsupported(int error_number) {
    return error_number != EINVAL && unsupported(error_number);
}

// Copies a range with offsets: in the kernel when it can, else through a buffer.
Result<std::uint64_t> copy_range_plain(SystemFileSystem& system, File& source, std::uint64_t from_offset,
                                       File& target, std::uint64_t to_offset, std::uint64_t length) {
    std::uint64_t done = 0;
    bool in_kernel = true;
    while (done < length && in_kernel) {
        const std::uint64_t left = length - done;
        const std::size_t step = left < (1u << 30) ? static_cast<std::size_t>(left) : std::size_t{1} << 30;
        // Set again each round from `done`, because the kernel advances these two variables and
        // not the files' positions.
        auto in = static_cast<off64_t>(from_offset + done);
        auto out = static_cast<off64_t>(to_offset + done);
        const ssize_t copied = ::copy_file_range(source.descriptor(), &in, target.descriptor(), &out, step, 0);
        if (copied < 0) {
            if (errno == EINTR) continue;
            if (done == 0 && unsupported(errno)) {
                in_kernel = false;
                break;
            }
            return std::unexpected(os_error(errno, target.path()));
        }
        if (copied == 0) return done;  // the end of the source
        done += static_cast<std::uint64_t>(copied);
    }
    // Still true when the loop ran to the full length, or never ran because the length is 0; a
    // refusal on the first call goes on to the buffer with `done` at 0.
    if (in_kernel) return done;

    auto buffer = std::make_unique<std::byte[]>(block_bytes);
    while (done < length) {
        // The last step is cut to the range, so bytes of the target beyond it stay as they are:
        // 300000 bytes take full reads of 131072, 131072 and 37856.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block_bytes, length - done));
        auto read = source.read_at(from_offset + done, std::span(buffer.get(), want));
        if (!read) return std::unexpected(std::move(read.error()));
        if (*read == 0) break;
        if (auto written = system.write_at(target, to_offset + done, std::span<const std::byte>(buffer.get(), *read));
            !written) {
            return std::unexpected(std::move(written.error()));
        }
        done += *read;
    }
    return done;
}

}  // namespace

Result<std::uint64_t> FileCopier::copy_range(File& from, std::uint64_t from_offset, File& to,
                                             std::uint64_t to_offset, std::uint64_t length) {
    return current_file_system().copy_range(from, from_offset, to, to_offset, length,
                                            CopyOptions{.clones_refused = &clones_refused_});
}

Result<std::uint64_t> SystemFileSystem::copy_range(File& from, std::uint64_t from_offset, File& to,
                                                   std::uint64_t to_offset, std::uint64_t length,
                                                   const CopyOptions& options) {
    // Only this file system's own calls below: the copy is one operation.
    std::uint64_t done = 0;
    // Without a flag the clone is tried on every call. Relaxed order is enough because the flag
    // guards no other data: a thread that reads an old value just makes one more refused request.
    if (options.clones_refused == nullptr || !options.clones_refused->load(std::memory_order_relaxed)) {
        struct stat target_status {};
        if (::fstat(to.descriptor(), &target_status) != 0) return std::unexpected(os_error(errno, to.path()));
        const std::uint64_t block = target_status.st_blksize > 0 ? static_cast<std::uint64_t>(target_status.st_blksize)
                                                                 : 4096;
        // Bytes up to the next block boundary, 0 when already on one. With 4096-byte blocks,
        // from_offset 5000 and to_offset 904 both lie 904 into a block, so head is 3192. A length
        // of 20000 then leaves 16808 bytes: four blocks (16384) to clone and a tail of 424 for the
        // plain copy.
        const std::uint64_t head = (block - from_offset % block) % block;
        if (from_offset % block == to_offset % block && head < length && (length - head) / block > 0) {
            // The unaligned head first, so the clone lands at the target's end.
            auto copied = copy_range_plain(*this, from, from_offset, to, to_offset, head);
            if (!copied) return copied;
            // The source ended inside the head, so there is nothing left to clone.
            if (*copied < head) return *copied;
            done = head;
            const std::uint64_t body = (length - head) / block * block;
            file_clone_range range{
                .src_fd = from.descriptor(),
                .src_offset = from_offset + done,
                .src_length = body,
                .dest_offset = to_offset + done,
            };
            if (::ioctl(to.descriptor(), FICLONERANGE, &range) == 0) {
                done += body;
            } else if (clones_unsupported(errno)) {
                if (options.clones_refused != nullptr) {
                    options.clones_refused->store(true, std::memory_order_relaxed);
                }
            } else if (errno != EINVAL) {
                return std::unexpected(os_error(errno, to.path()));
            }
        }
    }
    // Takes whatever was not cloned: the tail, everything after the head when the clone was
    // refused, or the whole range when none was tried.
    auto rest = copy_range_plain(*this, from, from_offset + done, to, to_offset + done, length - done);
    if (!rest) return rest;
    return done + *rest;
}

Result<File> FileCopier::copy(const std::filesystem::path& from, const std::filesystem::path& to,
                              std::optional<std::uint64_t> known_length) {
    return current_file_system().copy_file(
        from, to, CopyOptions{.known_length = known_length, .clones_refused = &clones_refused_});
}

namespace {

// The copy of an open `source` into a fresh `target`, as copy_file promises.
Result<File> copy_into(SystemFileSystem& system, File& source, File target, const CopyOptions& options) {
    // An unknown length does not compare equal to 0, so this returns early only for a source
    // vouched to be empty; the fresh target is already right.
    if (options.known_length == 0) return target;

    if (options.clones_refused == nullptr || !options.clones_refused->load(std::memory_order_relaxed)) {
        // Clones the whole source file, whatever its position or the known length.
        if (::ioctl(target.descriptor(), FICLONE, source.descriptor()) == 0) return target;
        if (!unsupported(errno)) return std::unexpected(os_error(errno, target.path()));
        if (options.clones_refused != nullptr) options.clones_refused->store(true, std::memory_order_relaxed);
    }

    auto in_kernel = copy_in_kernel(source, target, options.known_length);
    if (!in_kernel) return std::unexpected(std::move(in_kernel.error()));
    if (*in_kernel == Outcome::done) return target;

    // Reached only when the first in-kernel call was refused, so both positions are still where
    // they began.
    if (auto copied = copy_with_buffer(system, source, target); !copied) {
        return std::unexpected(std::move(copied.error()));
    }
    return target;
}

}  // namespace

Result<File> SystemFileSystem::copy_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                         const CopyOptions& options) {
    // Only this file system's own calls below: the copy is one operation.
    auto source = open(from, OpenOptions{});
    if (!source) return std::unexpected(std::move(source.error()));
    auto target = open(to, OpenOptions{.access = OpenOptions::Access::write, .create = true, .truncate = true});
    if (!target) return std::unexpected(std::move(target.error()));
    return copy_into(*this, *source, std::move(*target), options);
}

Result<File> SystemFileSystem::copy_file_beneath(File& from, const FolderHandle& folder,
                                                 const std::filesystem::path& relative, const CopyOptions& options) {
    auto target = open_beneath(folder, relative,
                               OpenOptions{.access = OpenOptions::Access::write, .create = true, .truncate = true});
    if (!target) return std::unexpected(std::move(target.error()));
    return copy_into(*this, from, std::move(*target), options);
}

Result<File> FileCopier::copy_beneath(File& from, const FolderHandle& folder,
                                      const std::filesystem::path& relative,
                                      std::optional<std::uint64_t> known_length) {
    return current_file_system().copy_file_beneath(
        from, folder, relative, CopyOptions{.known_length = known_length, .clones_refused = &clones_refused_});
}

// The refusal flag lives for this one call; use one FileCopier for many copies to keep what it
// learned.
Result<File> copy_file_contents(const std::filesystem::path& from, const std::filesystem::path& to) {
    FileCopier copier;
    return copier.copy(from, to);
}

}  // namespace ostmere
