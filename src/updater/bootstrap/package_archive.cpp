/*
 * Opens a zip package through libzip over a custom byte source and answers questions about its
 * entries by index. Facts come from the central directory, while entry content is handed out as
 * raw stored bytes wrapped in a PackageEntry that decodes and checks them. All entries share one
 * source and one inflate scratch, so an entry must be done with before the next is opened.
 */
#include "updater/bootstrap/package_archive.h"

#include <utility>

#include "updater/zip_error.h"

namespace ostmere {

PackageArchive::~PackageArchive() = default;

Result<std::unique_ptr<PackageArchive>> PackageArchive::open(const std::filesystem::path& path) {
    auto file = File::open_read(path);
    if (!file) return fail(file.error());
    auto size = file->size();
    if (!size) return fail(size.error());
    return open(std::make_unique<FilePackageBytes>(std::move(*file)), *size);
}

Result<std::unique_ptr<PackageArchive>> PackageArchive::open(std::unique_ptr<PackageBytes> bytes, std::uint64_t size) {
    // Allocated before libzip sees it: the source callback keeps the address of source_, which
    // must stay put as long as the archive is open.
    std::unique_ptr<PackageArchive> package(new PackageArchive(std::move(bytes), size));

    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_function_create(&PackageSource::callback, &package->source_, &error);
    if (source == nullptr) {
        Error result = reader_error(&error, package->source_);
        zip_error_fini(&error);
        return fail(std::move(result));
    }
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (archive == nullptr) {
        // libzip takes over the source only when opening succeeds, so it is freed here on failure.
        // source_ is still alive then, as the package owns it.
        zip_source_free(source);
        Error result = reader_error(&error, package->source_);
        zip_error_fini(&error);
        return fail(std::move(result));
    }
    zip_error_fini(&error);
    package->archive_.reset(archive);
    return package;
}

std::uint64_t PackageArchive::entry_count() const {
    return static_cast<std::uint64_t>(zip_get_num_entries(archive_.get(), 0));
}

Result<zip_stat_t> PackageArchive::readable_stat(std::uint64_t index) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive_.get(), index, 0, &stat) != 0) return fail(archive_error());
    // A stat field means something only when its valid bit is set. An entry without a recorded
    // method passes here and is refused by open_entry.
    if ((stat.valid & ZIP_STAT_COMP_METHOD) != 0 && stat.comp_method != ZIP_CM_STORE &&
        stat.comp_method != ZIP_CM_DEFLATE) {
        return fail(zip_error_text(ZIP_ER_COMPNOTSUPP));
    }
    if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && stat.encryption_method != ZIP_EM_NONE) {
        return fail(zip_error_text(ZIP_ER_NOPASSWD));
    }
    return stat;
}

Result<void> PackageArchive::check_method(std::uint64_t index) {
    if (auto stat = readable_stat(index); !stat) return fail(stat.error());
    return {};
}

Result<PackageEntry> PackageArchive::open_entry(std::uint64_t index) {
    auto stat = readable_stat(index);
    if (!stat) return fail(stat.error());
    // Without the method the reader could not choose between copying and inflating, and without
    // the CRC-32 it would have nothing to compare the content with.
    if ((stat->valid & ZIP_STAT_CRC) == 0 || (stat->valid & ZIP_STAT_COMP_METHOD) == 0) {
        return fail(zip_error_text(ZIP_ER_INCONS));
    }
    // The stored bytes only: decoding and the CRC-32 are the entry reader's.
    zip_file_t* raw = zip_fopen_index(archive_.get(), index, ZIP_FL_COMPRESSED);
    if (raw == nullptr) return fail(archive_error());
    // Kept for later entries, so an archive used only for names, sizes and modes does not allocate
    // it.
    if (!scratch_) scratch_ = std::make_unique<InflateScratch>();
    return PackageEntry(raw, EntryFormat{.deflated = stat->comp_method == ZIP_CM_DEFLATE, .crc32 = stat->crc},
                        *scratch_, source_);
}

Result<std::string> PackageArchive::name(std::uint64_t index) {
    const char* name = zip_get_name(archive_.get(), index, ZIP_FL_ENC_GUESS);
    if (name == nullptr) return fail(archive_error());
    // Copied, because the returned pointer refers to memory that libzip owns.
    return std::string(name);
}

Result<std::uint64_t> PackageArchive::declared_size(std::uint64_t index) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive_.get(), index, 0, &stat) != 0) return fail(archive_error());
    // A size that was not recorded is an error rather than 0, which would look like an empty
    // entry.
    if ((stat.valid & ZIP_STAT_SIZE) == 0) return fail(zip_error_text(ZIP_ER_INCONS));
    return stat.size;
}

Result<std::optional<std::uint32_t>> PackageArchive::unix_mode(std::uint64_t index) {
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive_.get(), index, 0, &system, &attributes) != 0) {
        return fail(archive_error());
    }
    if (system != ZIP_OPSYS_UNIX || attributes == 0) return std::optional<std::uint32_t>();
    // Unix zip tools keep the mode in the upper 16 bits: 0x81ED0000 gives 0x81ED, octal 100755, a
    // regular file with permissions 0755.
    return std::optional<std::uint32_t>(attributes >> 16);
}

Error PackageArchive::archive_error() { return reader_error(zip_get_error(archive_.get()), source_); }

}  // namespace ostmere
