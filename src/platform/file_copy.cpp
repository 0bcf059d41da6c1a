#include "platform/file_copy.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>

#include "platform/file_system.h"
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

Result<Outcome> copy_in_kernel(File& source, File& target, std::optional<std::uint64_t> known_length) {
    std::uint64_t left = known_length.value_or(std::numeric_limits<std::uint64_t>::max());
    bool first = true;
    while (left > 0) {
        const std::size_t chunk = left < (1u << 30) ? static_cast<std::size_t>(left) : std::size_t{1} << 30;
        const ssize_t copied = ::copy_file_range(source.descriptor(), nullptr, target.descriptor(), nullptr, chunk, 0);
        if (copied < 0) {
            if (errno == EINTR) continue;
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
        if (auto written = system.write_all(target, std::span<const std::byte>(buffer.get(), *read)); !written)
            return written;
    }
}

}  // namespace

Result<File> FileCopier::copy(const std::filesystem::path& from, const std::filesystem::path& to,
                              std::optional<std::uint64_t> known_length) {
    return current_file_system().copy_file(
        from, to, CopyOptions{.known_length = known_length, .clones_refused = &clones_refused_});
}

Result<File> SystemFileSystem::copy_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                         const CopyOptions& options) {
    // Only this file system's own calls below: the copy is one operation.
    auto source = open(from, OpenOptions{});
    if (!source) return std::unexpected(std::move(source.error()));
    auto target = open(to, OpenOptions{.access = OpenOptions::Access::write, .create = true, .truncate = true});
    if (!target) return std::unexpected(std::move(target.error()));
    if (options.known_length == 0) return std::move(*target);

    if (options.clones_refused == nullptr || !options.clones_refused->load(std::memory_order_relaxed)) {
        if (::ioctl(target->descriptor(), FICLONE, source->descriptor()) == 0) return std::move(*target);
        if (!unsupported(errno)) return std::unexpected(os_error(errno, to));
        if (options.clones_refused != nullptr) options.clones_refused->store(true, std::memory_order_relaxed);
    }

    auto in_kernel = copy_in_kernel(*source, *target, options.known_length);
    if (!in_kernel) return std::unexpected(std::move(in_kernel.error()));
    if (*in_kernel == Outcome::done) return std::move(*target);

    if (auto copied = copy_with_buffer(*this, *source, *target); !copied) {
        return std::unexpected(std::move(copied.error()));
    }
    return std::move(*target);
}

Result<File> copy_file_contents(const std::filesystem::path& from, const std::filesystem::path& to) {
    FileCopier copier;
    return copier.copy(from, to);
}

}  // namespace ostmere
