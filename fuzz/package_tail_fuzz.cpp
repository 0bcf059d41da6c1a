// Bytes no hash has vouched for reach the parsers before the package's own
// check: the tail a mirror sends is read by libzip, and the entries unpacked
// while the package downloads are read through the gate, their local
// headers by libzip and their DEFLATE streams by the ISA-L inflater. This
// target feeds them arbitrary tails and partial packages along the package
// step's own path: the tail reader as fetch_package_tail calls it, then the
// overlapped unpack while a simulated download writes the package file,
// restarts it with other early bytes, or fails.
//
// Input: a byte of choices, two bytes for where the tail begins, then the
// package. Whatever the bytes, nothing may crash, and an unpack that reports
// success must have read the tail the finished file ends with.
//
// libzip looks for the end records in the last 64 KiB and a little more, and
// reads from the first byte when the package is shorter: packages worth a
// tail are longer than that, and so are the seeds.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/sha256.h"
#include "platform/file.h"
#include "updater/bootstrap/overlapped_unpack.h"
#include "updater/bootstrap/package_tail.h"

namespace {

namespace fs = std::filesystem;

// The choices of the input's first byte.
constexpr std::uint8_t restart_with_other_early_bytes = 1;  // the download starts over, from other bytes
constexpr std::uint8_t download_fails = 2;                  // the download ends without the package
constexpr std::uint8_t other_end_on_file = 4;               // the finished file ends with other bytes
// As fetch_package_tail: libzip may ask for bytes further back this often.
constexpr int most_tail_reads = 3;
// The download's blocks: the gate opens in small steps.
constexpr std::size_t block = 4096;

ostmere::FileEntry file(std::string path, std::string content, bool executable = false) {
    return {std::move(path), content.size(), ostmere::sha256_hex(content), executable, std::nullopt};
}

// A small build whose data file, 140000 letters of a fixed sequence, deflates
// in several blocks and keeps a package above libzip's 64 KiB; the seeds in
// fuzz/corpus/package_tail are packages of it.
const std::vector<ostmere::FileEntry>& build_files() {
    static const std::vector<ostmere::FileEntry> files = [] {
        std::string data(140000, '\0');
        std::uint32_t state = 1;
        for (char& letter : data) {
            state = (state * 1103515245u + 12345u) & 0x7fffffffu;
            letter = static_cast<char>('a' + (state >> 16) % 26);
        }
        std::vector<ostmere::FileEntry> made{
            file("Tessil.app/Contents/MacOS/Tessil", "#!/bin/sh\n", true),
            file("Tessil.app/Contents/Resources/Data/a.dat", data),
        };
        made.push_back({"Tessil.app/Contents/Resources/Data/current", 5, ostmere::sha256_hex("a.dat"), false,
                        std::string("a.dat")});
        return made;
    }();
    return files;
}

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "package_tail_fuzz: %s\n", what);
    std::abort();
}

std::span<const std::byte> bytes_of(const std::vector<std::byte>& bytes, std::size_t from, std::size_t to) {
    return std::span<const std::byte>(bytes).subspan(from, to - from);
}

// The tail libzip accepts, asked for again from further back as the package
// step would: absent when libzip refuses it.
std::optional<ostmere::PackageTail> tail_of(const std::vector<std::byte>& package, std::uint64_t offset) {
    for (int read = 0; read < most_tail_reads; ++read) {
        ostmere::PackageTail tail{.offset = offset,
                                  .bytes = std::vector<std::byte>(package.begin() + static_cast<std::ptrdiff_t>(offset),
                                                                  package.end())};
        const ostmere::TailReading reading = ostmere::read_package_tail(tail, package.size());
        if (reading.opened) return tail;
        if (!reading.lowest_miss || *reading.lowest_miss == 0 || *reading.lowest_miss >= offset) return std::nullopt;
        offset = *reading.lowest_miss;
    }
    return std::nullopt;
}

// Writes `bytes` [from, to) into the package file block by block, telling
// the unpack each new length, as the download does.
void write_blocks(ostmere::File& package_file, ostmere::OverlappedUnpack& unpack, const std::vector<std::byte>& bytes,
                  std::size_t from, std::size_t to) {
    for (std::size_t at = from; at < to; at += block) {
        const std::size_t end = std::min(to, at + block);
        if (!package_file.write_at(at, bytes_of(bytes, at, end))) die("cannot write the package file");
        unpack.file_length(end);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::uint8_t choices = data[0];
    const std::size_t offset_choice = data[1] | static_cast<std::size_t>(data[2]) << 8;
    std::vector<std::byte> package(reinterpret_cast<const std::byte*>(data + 3),
                                   reinterpret_cast<const std::byte*>(data + size));
    if (package.size() < 2) return 0;
    // Never the whole package: the first byte is not part of a tail.
    const std::size_t tail_offset = 1 + offset_choice % (package.size() - 1);
    const std::optional<ostmere::PackageTail> tail = tail_of(package, tail_offset);
    if (!tail) return 0;

    // One scratch folder per process, emptied before each input and removed
    // when the fuzzer exits.
    struct Scratch {
        fs::path path = fs::temp_directory_path() / ("ostmere-tail-fuzz-" + std::to_string(::getpid()));
        Scratch() { fs::create_directories(path); }
        ~Scratch() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    };
    static const Scratch scratch;
    for (const auto& entry : fs::directory_iterator(scratch.path)) fs::remove_all(entry.path());
    const fs::path package_path = scratch.path / "package.zip";
    const fs::path staging = scratch.path / "client/.ostmere-update";
    fs::create_directories(staging / "files");

    std::atomic<bool> cancel{false};
    auto unpack = ostmere::OverlappedUnpack::start({.package_file = package_path,
                                                    .package_size = package.size(),
                                                    .staging_folder = staging,
                                                    .files = build_files(),
                                                    .cancel_requested = cancel},
                                                   *tail);
    if (!unpack) die("cannot start the unpack's thread");
    auto package_file = ostmere::File::open_read_write_create(package_path);
    if (!package_file) die("cannot create the package file");

    const std::size_t head_end = tail->offset;
    if ((choices & restart_with_other_early_bytes) != 0) {
        // A first source's early bytes, then a restart from the first byte.
        std::vector<std::byte> other = package;
        for (std::size_t i = 0; i < head_end / 2; ++i) other[i] ^= std::byte{0x5a};
        write_blocks(*package_file, **unpack, other, 0, head_end / 2);
        (*unpack)->file_length(0);
        if (!package_file->set_length(0)) die("cannot cut the package file");
    }
    write_blocks(*package_file, **unpack, package, 0, head_end);
    if ((choices & download_fails) != 0) {
        (*unpack)->abandon();
        return 0;
    }
    // The held tail completes the file, or the download took another end
    // from a source that sent the whole file.
    std::vector<std::byte> end(tail->bytes);
    if ((choices & other_end_on_file) != 0) end.back() ^= std::byte{0x01};
    if (!package_file->write_at(head_end, end)) die("cannot write the package's end");
    if (!package_file->close()) die("cannot close the package file");
    ostmere::NullProgressSink progress;
    const auto finished = (*unpack)->finish(progress);
    if (finished && (choices & other_end_on_file) != 0) die("an unpack of another tail was taken");
    return 0;
}
