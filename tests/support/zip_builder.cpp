/*
 * Turns a list of entry descriptions into a zip archive through libzip, and can then overwrite
 * header fields in a finished one-entry archive. Each entry is registered with its source, method,
 * attributes and optional password, but libzip compresses and writes only at zip_close, so the
 * descriptions must stay alive until then. Patching works on the closed file: it reads the whole
 * archive into memory, finds both headers by signature and writes the same value into each.
 * Failures come back as Result errors.
 */
#include "support/zip_builder.h"

#include <zip.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "updater/zip_error.h"

namespace ostmere::test {
namespace {

Error archive_error(zip_t* archive) { return zip_error_text(zip_get_error(archive)); }

Result<void> add_entry(zip_t* archive, const ZipEntrySpec& spec) {
    zip_int64_t index;
    const zip_flags_t name_flags = spec.name_is_cp437 ? ZIP_FL_ENC_CP437 : ZIP_FL_ENC_UTF_8;
    if (spec.folder) {
        index = zip_dir_add(archive, spec.name.c_str(), name_flags);
    } else {
        // The content lives in `spec` until the archive is closed by write_zip.
        zip_source_t* source = zip_source_buffer(archive, spec.content.data(), spec.content.size(), 0);
        if (source == nullptr) return fail(archive_error(archive));
        // With ZIP_FL_OVERWRITE a later spec of the same name replaces the earlier entry instead
        // of failing, so a list with duplicate names gives a single entry.
        index = zip_file_add(archive, spec.name.c_str(), source, name_flags | ZIP_FL_OVERWRITE);
        if (index < 0) {
            // libzip takes over the source only when zip_file_add succeeds; after a failure it
            // still belongs to this function.
            zip_source_free(source);
            return fail(archive_error(archive));
        }
    }
    if (index < 0) return fail(archive_error(archive));
    const auto entry = static_cast<zip_uint64_t>(index);
    if (!spec.folder) {
        // bzip2 wins over deflate, which is true by default: setting only `bzip2` is enough.
        const zip_int32_t method = spec.bzip2 ? ZIP_CM_BZIP2 : spec.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE;
        if (zip_set_file_compression(archive, entry, method, 0) != 0) return fail(archive_error(archive));
    }
    // Without a mode the entry is marked as made on MS-DOS with no attributes,
    // so nothing about a Unix type can be read from it.
    const zip_uint8_t system = spec.unix_mode ? ZIP_OPSYS_UNIX : ZIP_OPSYS_DOS;
    // The Unix mode sits in the upper 16 bits of the attributes: 0100755 is 0x81ed and becomes
    // 0x81ed0000.
    const zip_uint32_t attributes = spec.unix_mode ? (*spec.unix_mode << 16) : 0;
    if (zip_file_set_external_attributes(archive, entry, 0, system, attributes) != 0) {
        return fail(archive_error(archive));
    }
    if (spec.password &&
        zip_file_set_encryption(archive, entry, ZIP_EM_TRAD_PKWARE, spec.password->c_str()) != 0) {
        return fail(archive_error(archive));
    }
    return {};
}

// Zip fields are little-endian, so the loop starts at the last byte: 50 4b 03 04 gives 0x04034b50.
// The caller keeps `at + width` within the string.
std::uint32_t read_field(const std::string& bytes, std::size_t at, std::size_t width) {
    std::uint32_t value = 0;
    for (std::size_t i = width; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// Overwrites in place, low byte first, so no offset moves. A width of 2 keeps only the low 16 bits
// of `value`.
void write_field(std::string& bytes, std::size_t at, std::size_t width, std::uint32_t value) {
    for (std::size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

}  // namespace

ZipEntrySpec file_entry(std::string name, std::string content, std::uint32_t mode) {
    return ZipEntrySpec{.name = std::move(name), .content = std::move(content), .unix_mode = mode};
}

ZipEntrySpec link_entry(std::string name, std::string target) {
    return ZipEntrySpec{.name = std::move(name), .content = std::move(target), .unix_mode = 0120777, .deflate = false};
}

Result<void> write_zip(const std::filesystem::path& path, const std::vector<ZipEntrySpec>& entries) {
    int code = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (archive == nullptr) return fail(zip_error_text(code));
    for (const ZipEntrySpec& spec : entries) {
        if (auto added = add_entry(archive, spec); !added) {
            // Drops the handle without writing anything to `path`.
            zip_discard(archive);
            return added;
        }
    }
    if (zip_close(archive) != 0) {
        // A failed zip_close leaves the handle open, and the error belongs to it, so it is read
        // before the discard.
        Error result = archive_error(archive);
        zip_discard(archive);
        return fail(std::move(result));
    }
    return {};
}

Result<void> patch_single_entry(const std::filesystem::path& path, ZipHeaderField field, std::uint32_t value) {
    std::string bytes;
    {
        // The inner scope closes the input before the same path is truncated for writing.
        std::ifstream in(path, std::ios::binary);
        if (!in) return fail("cannot read " + path.string());
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    // Local header: CRC at 14, uncompressed size at 22; central header: at 16 and 24.
    const std::size_t local = bytes.find(std::string("PK\x03\x04", 4));
    const std::size_t central = bytes.find(std::string("PK\x01\x02", 4));
    // A second central signature means a second entry. Stored content that happens to hold those
    // four bytes is refused too.
    if (local == std::string::npos || central == std::string::npos ||
        bytes.find(std::string("PK\x01\x02", 4), central + 4) != std::string::npos) {
        return fail("not a single-entry archive: " + path.string());
    }
    struct Layout {
        std::size_t local_offset;
        std::size_t central_offset;
        std::size_t width;
    };
    // The flags are the two-byte case, at 6 in the local header and 8 in the central one.
    const Layout layout = field == ZipHeaderField::crc32               ? Layout{14, 16, 4}
                          : field == ZipHeaderField::uncompressed_size ? Layout{22, 24, 4}
                                                                       : Layout{6, 8, 2};
    // All ones in a size field says that the real value is in the ZIP64 extra field, which this
    // function does not touch.
    if (layout.width == 4 && read_field(bytes, local + layout.local_offset, 4) == 0xffffffff) {
        return fail("ZIP64 entries are not patched");
    }
    write_field(bytes, local + layout.local_offset, layout.width, value);
    write_field(bytes, central + layout.central_offset, layout.width, value);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) return fail("cannot write " + path.string());
    return {};
}

}  // namespace ostmere::test
