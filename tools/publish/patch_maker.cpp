/*
 * Makes a zstd patch by compressing the new file with the old one as prefix. The two sizes alone
 * decide the window and the level, through patch_settings_for, and parameters_for turns these into
 * table sizes. Both the memory estimate and the real compression go through parameters_for, so a
 * change to the tables reaches both. make_patch_file maps the two files, sets up a context and
 * streams the frame to disk.
 */
#include "patch_maker.h"

// ZSTD_getCParams and the estimates are in libzstd's advanced API.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <memory>
#include <string>

#include "platform/file.h"
#include "platform/mapped_file.h"

namespace ostmere {

namespace {

// Must run from the highest level down: patch_settings_for returns the first one that fits.
constexpr int kLevels[] = {19, 17, 15, 12, 9, 6, 3, 1};
constexpr std::uint64_t kLeastBudget = 64ull << 20;
constexpr int kLeastWindowLog = 10;
constexpr int kMostWindowLog = 31;

std::unexpected<Error> zstd_failure(std::size_t code) {
    return fail(Error::with_cause("No se pudo crear el parche", "zstd: " + std::string(ZSTD_getErrorName(code))));
}

// The smallest power of two that covers both files, as a logarithm. Sizes 3000 and 2000 reach 5000
// bytes; bit_width(4999) is 13, a window of 8192. Taking 1 off first keeps exact powers exact:
// 4096 gives 12, not 13. The max with 1 stops two empty files from wrapping below zero, and the
// clamp then lifts their 0 to 10.
int window_log_for(std::uint64_t old_size, std::uint64_t new_size) {
    const std::uint64_t reach = std::max<std::uint64_t>(old_size + new_size, 1);
    const int log = static_cast<int>(std::bit_width(reach - 1));
    return std::clamp(log, kLeastWindowLog, kMostWindowLog);
}

struct CompressContextDeleter {
    void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};

// The parameters a context gets for these settings; the tables are those
// libzstd picks for the level at this source and prefix size.
ZSTD_compressionParameters parameters_for(const PatchSettings& settings, std::uint64_t old_size,
                                          std::uint64_t new_size) {
    ZSTD_compressionParameters parameters = ZSTD_getCParams(settings.level, new_size, old_size);
    parameters.windowLog = static_cast<unsigned>(settings.window_log);
    // A chain longer than the window only costs memory.
    parameters.chainLog = std::min(parameters.chainLog, parameters.windowLog + 1);
    // The same cap as for the chain: a window log of 13 allows at most 14, or 16384 entries.
    parameters.hashLog = std::min(parameters.hashLog, parameters.windowLog + 1);
    return parameters;
}

}  // namespace

std::uint64_t patch_state_bytes(const PatchSettings& settings, std::uint64_t old_size, std::uint64_t new_size) {
    // This estimate is for one-shot compression and leaves out the input buffer that streaming
    // normally adds; ZSTD_c_stableInBuffer in make_patch_file is what avoids that buffer.
    return ZSTD_estimateCCtxSize_usingCParams(parameters_for(settings, old_size, new_size));
}

PatchSettings patch_settings_for(std::uint64_t old_size, std::uint64_t new_size) {
    const int window_log = window_log_for(old_size, new_size);
    // Files of 40 and 50 MiB get 100 MiB; two of 10 MiB would get 20 and are raised to 64.
    const std::uint64_t budget = std::max(2 * std::max(old_size, new_size), kLeastBudget);
    for (const int level : kLevels) {
        const PatchSettings settings{.level = level, .window_log = window_log};
        if (patch_state_bytes(settings, old_size, new_size) <= budget) return settings;
    }
    // Reached when even level 1 is over the budget, so there is a result for any pair of sizes,
    // though not always one within the budget.
    return PatchSettings{.level = 1, .window_log = window_log};
}

std::uint64_t patch_job_bytes(std::uint64_t old_size, std::uint64_t new_size) {
    return patch_state_bytes(patch_settings_for(old_size, new_size), old_size, new_size) + old_size + new_size;
}

Result<std::uint64_t> make_patch_file(const std::filesystem::path& old_file, const std::filesystem::path& new_file,
                                      const std::filesystem::path& patch_file) {
    auto old_bytes = MappedFile::open_read_only(old_file);
    if (!old_bytes) return std::unexpected(std::move(old_bytes.error()));
    auto new_bytes = MappedFile::open_read_only(new_file);
    if (!new_bytes) return std::unexpected(std::move(new_bytes.error()));
    const std::span<const std::byte> from = old_bytes->bytes();
    const std::span<const std::byte> to = new_bytes->bytes();
    const PatchSettings settings = patch_settings_for(from.size(), to.size());
    const ZSTD_compressionParameters parameters = parameters_for(settings, from.size(), to.size());

    std::unique_ptr<ZSTD_CCtx, CompressContextDeleter> context(ZSTD_createCCtx());
    // Running out of memory is thrown, not returned as an Error like the other failures here.
    if (!context) throw std::bad_alloc();
    const std::pair<ZSTD_cParameter, int> values[] = {
        {ZSTD_c_compressionLevel, settings.level},
        {ZSTD_c_windowLog, static_cast<int>(parameters.windowLog)},
        {ZSTD_c_chainLog, static_cast<int>(parameters.chainLog)},
        {ZSTD_c_hashLog, static_cast<int>(parameters.hashLog)},
        {ZSTD_c_checksumFlag, 1},
        {ZSTD_c_contentSizeFlag, 1},
        // The whole new file is one mapped input that never moves: libzstd
        // reads it in place instead of copying a window's worth of it.
        {ZSTD_c_stableInBuffer, 1},
    };
    for (const auto& [parameter, value] : values) {
        if (const std::size_t set = ZSTD_CCtx_setParameter(context.get(), parameter, value); ZSTD_isError(set)) {
            return zstd_failure(set);
        }
    }
    // Must precede the first compress call. zstd reports an error if the input turns out to have
    // another length.
    if (const std::size_t set = ZSTD_CCtx_setPledgedSrcSize(context.get(), to.size()); ZSTD_isError(set)) {
        return zstd_failure(set);
    }
    // Only references the old bytes, so their mapping must stay open until the frame is finished.
    // The prefix holds for the next frame only.
    if (const std::size_t set = ZSTD_CCtx_refPrefix(context.get(), from.data(), from.size()); ZSTD_isError(set)) {
        return zstd_failure(set);
    }

    // Created only after the set-up has succeeded, so a refused parameter leaves an existing
    // patch_file as it was.
    auto out = File::create_truncate(patch_file, 0644);
    if (!out) return std::unexpected(std::move(out.error()));
    const std::size_t out_size = ZSTD_CStreamOutSize();
    auto buffer = std::make_unique_for_overwrite<std::byte[]>(out_size);
    ZSTD_inBuffer input{to.data(), to.size(), 0};
    std::uint64_t written = 0;
    for (;;) {
        ZSTD_outBuffer output{buffer.get(), out_size, 0};
        // Each call passes the same input, as a stable buffer requires, and zstd advances its
        // position. The result is 0 once the frame is ended and fully flushed. An empty new file
        // still takes one round and yields a frame.
        const std::size_t left = ZSTD_compressStream2(context.get(), &output, &input, ZSTD_e_end);
        if (ZSTD_isError(left)) return zstd_failure(left);
        // Written before `left` is tested, because the call that returns 0 can also have produced
        // bytes.
        if (auto put = out->write_all(std::span<const std::byte>(buffer.get(), output.pos)); !put) {
            return std::unexpected(std::move(put.error()));
        }
        written += output.pos;
        if (left == 0) break;
    }
    if (auto synced = out->sync(); !synced) return std::unexpected(std::move(synced.error()));
    if (auto closed = out->close(); !closed) return std::unexpected(std::move(closed.error()));
    return written;
}

}  // namespace ostmere
