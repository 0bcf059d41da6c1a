#include "platform/file_copy.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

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

Result<Outcome> copy_in_kernel(File& source, File& target) {
    bool first = true;
    for (;;) {
        const ssize_t copied =
            ::copy_file_range(source.descriptor(), nullptr, target.descriptor(), nullptr, 1u << 30, 0);
        if (copied < 0) {
            if (errno == EINTR) continue;
            if (first && unsupported(errno)) return Outcome::unsupported;
            return std::unexpected(os_error(errno, target.path()));
        }
        if (copied == 0) return Outcome::done;
        first = false;
    }
}

Result<void> copy_with_buffer(File& source, File& target) {
    auto buffer = std::make_unique<std::byte[]>(block_bytes);
    for (;;) {
        auto read = source.read(std::span(buffer.get(), block_bytes));
        if (!read) return std::unexpected(std::move(read.error()));
        if (*read == 0) return {};
        if (auto written = target.write_all(std::span<const std::byte>(buffer.get(), *read)); !written)
            return written;
    }
}

}  // namespace

Result<File> copy_file_contents(const std::filesystem::path& from, const std::filesystem::path& to) {
    auto source = File::open_read(from);
    if (!source) return std::unexpected(std::move(source.error()));
    auto target = File::create_truncate(to);
    if (!target) return std::unexpected(std::move(target.error()));

    if (::ioctl(target->descriptor(), FICLONE, source->descriptor()) == 0) return std::move(*target);
    if (!unsupported(errno)) return std::unexpected(os_error(errno, to));

    auto in_kernel = copy_in_kernel(*source, *target);
    if (!in_kernel) return std::unexpected(std::move(in_kernel.error()));
    if (*in_kernel == Outcome::done) return std::move(*target);

    if (auto copied = copy_with_buffer(*source, *target); !copied) return std::unexpected(std::move(copied.error()));
    return std::move(*target);
}

}  // namespace ostmere
