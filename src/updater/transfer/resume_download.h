#pragma once
// Resumable download of one content-addressed file (an object, or the initial
// package) into the downloads folder. A partial file left by an interrupted
// attempt is resumed with a range request; the file never grows beyond the
// declared size, and it counts as downloaded only once the SHA-256 over all
// its bytes equals the expected one.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "platform/folder_handle.h"
#include "updater/transfer/http_client.h"
#include "updater/transfer/rate_limit.h"

namespace ostmere {

// Either flag set means stop. Read without locks; a set flag is seen at the
// next check (before each request and each block of at most 128 KiB).
struct StopFlags {
    const std::atomic<bool>& cancel_requested;
    const std::atomic<bool>* failed = nullptr;  // the transfer job's, on transfer threads

    [[nodiscard]] bool any() const {
        return cancel_requested.load(std::memory_order_relaxed) ||
               (failed != nullptr && failed->load(std::memory_order_relaxed));
    }
};

// Receives byte counts as bytes become done: the resumed length once its
// prefix is hashed, each written block, or the whole size when the local file
// turns out complete. For one successful download the counts add up to the
// declared size. Called on the downloading thread.
class DownloadReporter {
public:
    virtual ~DownloadReporter() = default;
    virtual void bytes_done(std::uint64_t count) = 0;
    // The counts of bytes already on disk (the resumed length, a file found
    // complete), kept apart for a reporter that measures a rate; otherwise
    // they are done bytes like any other.
    virtual void bytes_found(std::uint64_t count) { bytes_done(count); }
};

// Judges a download's bytes, fed in order from the first byte (a resumed
// prefix included). One instance per attempt, used on the downloading thread.
class BodyCheck {
public:
    virtual ~BodyCheck() = default;
    virtual void update(std::span<const std::byte> block) = 0;
    // After the last byte: whether the bytes fed are the expected content.
    [[nodiscard]] virtual bool matches() = 0;
};

// When the finished file reaches stable storage.
enum class Durability {
    // Before `resume_download` returns (a full sync of the file).
    synced,
    // Later, by the caller: transfer threads finish thousands of objects, and
    // one sync of the whole file system after the last one costs a single
    // journal commit where a sync per object costs one each. Write-back is
    // still started early, so the final sync has little left to do. Until
    // then a crash may lose the file's tail, which the next attempt finds by
    // its length or its hash and fetches again.
    deferred,
};

struct DownloadInputs {
    std::string url;
    std::filesystem::path local_path;  // in the downloads folder
    // The downloads folder held beneath the client folder: `local_path` (a
    // path below that folder's path) is then opened, looked at and removed
    // by its name relative to the held folder, so a folder swapped for a
    // link cannot carry the download outside. Absent: by its path.
    const FolderHandle* local_folder = nullptr;
    std::uint64_t size = 0;            // declared byte length
    std::string expected_sha256;       // 64 lower-case hex
    // Makes the check of the bytes, when their SHA-256 is not what decides
    // (a compressed chunk is judged by what it decompresses to); empty: the
    // SHA-256 over the bytes must be `expected_sha256`.
    std::function<std::unique_ptr<BodyCheck>()> make_check{};
    std::string label;                 // named in "Falló la verificación SHA-256: " + label
    StopFlags stop;
    DownloadReporter& reporter;
    Durability durability = Durability::synced;
    // The run's cap, shared with its other downloads; absent: no cap. Each
    // body block waits for it before it is written.
    RateLimit* rate_limit = nullptr;
    // Told how many leading bytes of the local file hold this download's
    // bytes, for a reader that follows the file while it grows: the kept
    // prefix once it is hashed, the new length after each block written, and
    // 0 before the file is cut to nothing or removed. Those bytes are not yet
    // checked: only a successful end vouches for them. Called on the
    // downloading thread; absent: nobody is told.
    std::function<void(std::uint64_t length)> on_file_length{};
    // How slow a source may be while another source remains for this
    // download (http_client.h): `download_from_sources` holds every source
    // but the last one it tries to it, and the last to the client's idle
    // limit alone. Below it the source has failed (DownloadFault::server).
    StallLimit stall_limit{};
    // Whether this attempt is held to `stall_limit`; set per attempt by
    // `download_from_sources`.
    bool fail_on_stall = false;
    // The file's last bytes, already at hand (the initial package's tail,
    // fetched before it), unchecked and shorter than `size`; they must
    // outlive the call. When bytes before them are missing, only those are
    // asked for and these are written after them; the check of the whole
    // file still decides. Empty: every missing byte is asked for.
    std::span<const std::byte> held_tail{};
};

// What a successful download leaves behind.
struct DownloadedFile {
    // The number of names of the local file (its link count): 1 unless
    // something else also links to it.
    std::uint64_t links = 1;
    // Its permission bits.
    std::uint32_t mode = 0;
};

// A server that sends the whole file to a request for part of it (200) has
// it written whole, the held tail unused.
// On success `local_path` holds exactly `size` bytes that pass the check
// (their SHA-256 is the expected one, unless `make_check` says otherwise), forced to stable storage unless the durability is deferred.
// A local file is never written while it has another name: unless it is
// already complete and verified, such a file loses this name and the download
// starts from byte 0 (the other name keeps its content).
// Errors (the local file is kept
// unless said otherwise):
//   "Archivo de descarga inválido": the local path is a folder or a link (untouched);
//   "Actualización cancelada": a stop flag was set;
//   the status error of a 400 to 599 answer (after one plain retry of a 416);
//   "El servidor devolvió un rango de descarga inválido": a 206 to a request
//     without a range, or a Content-Range other than "bytes <offset>-<last>/<size>"
//     (<last>: the byte before the held tail, or size-1);
//   "Respuesta de descarga inesperada": any other status below 400 but 200 and 206;
//   "Tamaño inválido": the length counter overflowed;
//   "La descarga excede el tamaño declarado": more bytes than `size` (file deleted);
//   "Descarga interrumpida; se reanudará al reintentar": the body ended short;
//   the client's errors, among them a source below the stall limit when
//     `fail_on_stall` is set;
//   "Falló la verificación SHA-256: " + label (file deleted);
//   the client's texts and the system's errors.
// Thread-safe for distinct local paths; the caller serialises downloads of one path.
[[nodiscard]] Result<DownloadedFile> resume_download(const HttpClient& client, const DownloadInputs& inputs);

// Where a failed download went wrong, for a caller that can ask another server.
enum class DownloadFault {
    // Here: the local file or the file system, or a stop flag. Another
    // server would fare no better.
    local,
    // The server or the connection: no connection, a time limit, an error
    // status, a bad range answer, an unexpected status, a body that ended
    // early. The local file keeps every byte that arrived.
    server,
    // The server answered that it has no such file (404 or 410). Otherwise
    // as `server`; a caller with another way to the same bytes may take it.
    missing,
    // The server's bytes were wrong: more than the declared size, or a hash
    // mismatch. The local file is gone.
    server_bytes,
};

struct DownloadFailure {
    Error error;
    DownloadFault fault = DownloadFault::local;
    // The length of the local file the attempt went on from; 0: from the first byte.
    std::uint64_t resumed_from = 0;
};

// `resume_download` telling where a failure came from. Same promises.
[[nodiscard]] std::expected<DownloadedFile, DownloadFailure> try_download(const HttpClient& client,
                                                                          const DownloadInputs& inputs);

}  // namespace ostmere
