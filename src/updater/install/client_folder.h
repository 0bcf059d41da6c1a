#pragma once
// The client folder: where it is, whether it holds the client, its
// bookkeeping names, and the mapping of client paths to full paths with the
// folder checks that every reader and writer of client files goes through.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/error.h"
#include "base/function_ref.h"
#include "platform/file_status.h"
#include "platform/folder_handle.h"

namespace ostmere {

// The client bundle inside the client folder, and what makes it complete.
inline constexpr std::string_view client_bundle_name = "Tessil.app";
inline constexpr std::string_view client_executable_path = "Contents/MacOS/Tessil";
inline constexpr std::string_view client_data_path = "Contents/Resources/Data";

// Bookkeeping names directly in the client folder.
inline constexpr std::string_view lock_file_name = ".ostmere.lock";
inline constexpr std::string_view installed_record_name = ".ostmere-installed.json";
inline constexpr std::string_view verification_cache_name = ".ostmere-verified.json";
inline constexpr std::string_view verification_cache_temporary_name = ".ostmere-verified.tmp";
inline constexpr std::string_view downloads_folder_name = ".ostmere-downloads";
inline constexpr std::string_view staging_folder_name = ".ostmere-update";
inline constexpr std::string_view signed_record_name = ".ostmere-signed.json";
inline constexpr std::string_view signed_record_temporary_name = ".ostmere-signed.tmp";
inline constexpr std::string_view release_record_name = ".ostmere-release.json";
inline constexpr std::string_view release_record_temporary_name = ".ostmere-release.tmp";
inline constexpr std::string_view check_snapshot_name = ".ostmere-snapshot.bin";
inline constexpr std::string_view check_snapshot_temporary_name = ".ostmere-snapshot.tmp";

// What the client-folder choice depends on, for a choice without reading the
// process's environment.
struct ClientFolderInputs {
    std::optional<std::string> game_dir{};                   // OSTMERE_GAME_DIR
    std::optional<std::filesystem::path> executable_path{};  // the running executable
    std::optional<std::string> home{};                       // HOME
};

// Which rule of the client-folder choice gave the folder, first that applies.
enum class ClientFolderRule {
    game_dir,             // OSTMERE_GAME_DIR, set and not empty
    executable_folder,    // the executable's folder, which holds the client
    beside_app_bundle,    // the parent of the executable's first ".app" ancestor, which holds the client
    home_default,         // HOME + "Library/Application Support/Ostmere/client"
    executable_default,   // no HOME: the executable's folder (or ".") + "client"
};

struct ClientFolderChoice {
    std::filesystem::path folder;
    ClientFolderRule rule = ClientFolderRule::game_dir;
};

// The client folder: OSTMERE_GAME_DIR when set and not empty (unchanged);
// else the executable's folder when it holds the client; else the parent of
// the executable's first ".app" ancestor when that holds the client; else
// HOME + "Library/Application Support/Ostmere/client", or without HOME the
// executable's folder (or ".") + "client". Never fails; changes nothing on
// disk. The versions without inputs read the environment: call them on the
// main thread before workers start.
[[nodiscard]] ClientFolderChoice choose_client_folder();
[[nodiscard]] ClientFolderChoice choose_client_folder(const ClientFolderInputs& inputs);
// The folder of choose_client_folder alone.
[[nodiscard]] std::filesystem::path resolve_client_folder();
[[nodiscard]] std::filesystem::path resolve_client_folder(const ClientFolderInputs& inputs);

// True when `folder`'s own name, as given, has the extension "app": the folder
// is then itself the client bundle, for `client_present` and for starting the
// client alike. Otherwise the bundle is folder + "Tessil.app". Thread-safe.
[[nodiscard]] bool is_client_bundle_folder(const std::filesystem::path& folder);

// True when the bundle (the folder itself if its extension is "app", else
// folder + "Tessil.app") has a regular file at "Contents/MacOS/Tessil" and a
// directory at "Contents/Resources/Data" (status following links). Any status
// error gives false. Thread-safe.
[[nodiscard]] bool client_present(const std::filesystem::path& folder);

// The kind of the item at a path, symbolic links followed; absent when
// nothing is there (or the question cannot be answered).
using PathKindQuery = FunctionRef<std::optional<FileKind>(const std::filesystem::path&)>;
// client_present's rule asked of another view of a folder than the disk (the
// publisher asks it of a build as the launcher would install it). `folder`
// may be empty: the paths asked are then relative ("Tessil.app/...").
[[nodiscard]] bool client_present_in(const std::filesystem::path& folder, PathKindQuery kind_following);

// Creates the folder with all missing parents (0777 before the umask) and
// refuses a symbolic link with "La carpeta del cliente no puede ser un enlace".
// Other errors are the operating system's.
[[nodiscard]] Result<void> prepare_client_folder(const std::filesystem::path& client_folder);

// The message of a client path with a link or a non-folder on its way, from
// the textual check below and from the kernel's rule alike.
inline constexpr std::string_view client_folder_refusal = "Una carpeta del cliente es un enlace o no es un directorio";
// Said once per run when the kernel cannot resolve beneath the folder.
inline constexpr std::string_view step_by_step_resolution_warning =
    "El sistema no resuelve rutas bajo la carpeta del cliente con openat2; se comprueban paso a paso";

// The client folder held open for a run: every change below it goes through
// its handle, each path resolved beneath the folder by the kernel with no link
// and no escape on the way (platform/folder_handle.h), so that a folder
// swapped for a link after the textual checks of resolve_client_path cannot
// carry a write, a rename or a removal outside. The textual checks stay in
// front: they give the exact messages; the kernel's rule is the second wall,
// and its refusals carry `client_folder_refusal` too. Move-only; may be used
// from several threads at once (see FolderHandle).
class ClientFolder {
public:
    ClientFolder() = default;
    // prepare_client_folder, then holds the folder. Errors: prepare_client_folder's;
    // `client_folder_refusal` when a link took the folder's name in between.
    [[nodiscard]] static Result<ClientFolder> open(const std::filesystem::path& client_folder);
    // Holds an existing folder, creating nothing. Errors: as `open`'s, and
    // the system's for a missing folder.
    [[nodiscard]] static Result<ClientFolder> hold(const std::filesystem::path& client_folder);

    const std::filesystem::path& path() const { return handle_.path(); }
    const FolderHandle& handle() const { return handle_; }

private:
    explicit ClientFolder(FolderHandle handle) : handle_(std::move(handle)) {}
    FolderHandle handle_;
};

// The warning a run gives once, `step_by_step_resolution_warning`, when this
// process resolves client paths without openat2; absent otherwise.
[[nodiscard]] std::optional<Error> step_by_step_resolution_notice();

// The folder paths (their native text) already examined during one pass over
// many client paths. Owned by one thread; reuse it only for one client folder
// within one pass.
using VisitedFolders = std::unordered_set<std::string>;

// Maps `relative` (a client path, or exactly ".ostmere-installed.json") to
// client_folder / relative. Every parent folder on the way that is not yet in
// `visited` gets one status query without following links: missing or a
// directory is accepted and added to `visited`; anything else fails with
// "Una carpeta del cliente es un enlace o no es un directorio". A path that
// canonicalises to the running launcher executable fails with "El updater no
// puede reemplazar el launcher". check_client_path's error is returned unchanged.
[[nodiscard]] Result<std::filesystem::path> resolve_client_path(const std::filesystem::path& client_folder,
                                                               std::string_view relative,
                                                               VisitedFolders& visited);
// The same with a given launcher executable path (absent: no launcher guard).
[[nodiscard]] Result<std::filesystem::path> resolve_client_path(
    const std::filesystem::path& client_folder, std::string_view relative, VisitedFolders& visited,
    const std::optional<std::filesystem::path>& launcher_executable);

}  // namespace ostmere
