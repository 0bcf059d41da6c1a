#include "updater/install/client_folder.h"

#include <unicode/utf8.h>

#include <cerrno>
#include <cstdint>

#include "platform/canonical_path.h"
#include "platform/environment.h"
#include "platform/executable_path.h"
#include "platform/file_status.h"
#include "platform/folders.h"
#include "platform/os_error.h"
#include "updater/manifest/client_path.h"

namespace ostmere {

namespace {

// The last component, ignoring trailing separators ("x.app/" names "x.app").
std::filesystem::path final_name(const std::filesystem::path& path) {
    if (path.has_filename()) return path.filename();
    return path.parent_path().filename();
}

bool has_app_extension(const std::filesystem::path& path) {
    return final_name(path).extension() == ".app";
}

std::optional<FileKind> disk_kind_following(const std::filesystem::path& path) {
    auto status = status_follow(path);
    if (!status || !*status) return std::nullopt;
    return (*status)->kind;
}

UChar32 next_code_point(const std::uint8_t* bytes, std::int32_t& i, std::int32_t length) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    return c < 0 ? 0xFFFD : c;  // an ill-formed sequence reads as U+FFFD
}

UChar32 ascii_lower(UChar32 c) {
    return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
}

// Equal as text with ill-formed UTF-8 replaced, ignoring ASCII case.
bool same_name_ignoring_ascii_case(std::string_view left, std::string_view right) {
    constexpr std::size_t limit = INT32_MAX;
    if (left.size() > limit || right.size() > limit) return false;
    const auto* a = reinterpret_cast<const std::uint8_t*>(left.data());
    const auto* b = reinterpret_cast<const std::uint8_t*>(right.data());
    const auto a_length = static_cast<std::int32_t>(left.size());
    const auto b_length = static_cast<std::int32_t>(right.size());
    std::int32_t i = 0;
    std::int32_t j = 0;
    while (i < a_length && j < b_length) {
        if (ascii_lower(next_code_point(a, i, a_length)) != ascii_lower(next_code_point(b, j, b_length))) {
            return false;
        }
    }
    return i == a_length && j == b_length;
}

// client_folder / relative as text, for a relative path: what the path
// operator gives, without parsing the result into components. Every client
// path costs this once or twice in a scan.
std::string joined(const std::filesystem::path& client_folder, std::string_view relative) {
    const std::string& folder = client_folder.native();
    std::string text;
    text.reserve(folder.size() + 1 + relative.size());
    text += folder;
    if (!folder.empty() && folder.back() != '/') text += '/';
    text += relative;
    return text;
}

// The path's filename() as a view: the text after the last separator, empty
// when the path ends with one.
std::string_view final_name_text(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

ClientFolderChoice choose_client_folder(const ClientFolderInputs& inputs) {
    if (inputs.game_dir && !inputs.game_dir->empty()) {
        return {std::filesystem::path(*inputs.game_dir), ClientFolderRule::game_dir};
    }

    std::filesystem::path executable_folder = ".";
    if (inputs.executable_path) {
        std::filesystem::path parent = inputs.executable_path->parent_path();
        if (!parent.empty()) executable_folder = std::move(parent);
    }
    if (client_present(executable_folder)) return {executable_folder, ClientFolderRule::executable_folder};

    // The launcher's own bundle: only the first ".app" ancestor is tried.
    for (std::filesystem::path ancestor = executable_folder; !ancestor.empty();) {
        if (has_app_extension(ancestor)) {
            const std::filesystem::path parent = ancestor.parent_path();
            if (!parent.empty() && parent != ancestor && client_present(parent)) {
                return {parent, ClientFolderRule::beside_app_bundle};
            }
            break;
        }
        std::filesystem::path parent = ancestor.parent_path();
        if (parent == ancestor) break;
        ancestor = std::move(parent);
    }

    if (inputs.home) {
        return {std::filesystem::path(*inputs.home) / "Library/Application Support/Ostmere" / "client",
                ClientFolderRule::home_default};
    }
    return {executable_folder / "client", ClientFolderRule::executable_default};
}

ClientFolderChoice choose_client_folder() {
    return choose_client_folder(ClientFolderInputs{
        .game_dir = environment_variable("OSTMERE_GAME_DIR"),
        .executable_path = running_executable_path(),
        .home = environment_variable("HOME"),
    });
}

std::filesystem::path resolve_client_folder(const ClientFolderInputs& inputs) {
    return choose_client_folder(inputs).folder;
}

std::filesystem::path resolve_client_folder() { return choose_client_folder().folder; }

bool is_client_bundle_folder(const std::filesystem::path& folder) { return has_app_extension(folder); }

bool client_present_in(const std::filesystem::path& folder, PathKindQuery kind_following) {
    const std::filesystem::path bundle = is_client_bundle_folder(folder) ? folder : folder / client_bundle_name;
    return kind_following(bundle / client_executable_path) == FileKind::regular &&
           kind_following(bundle / client_data_path) == FileKind::directory;
}

bool client_present(const std::filesystem::path& folder) {
    return client_present_in(folder, [](const std::filesystem::path& path) { return disk_kind_following(path); });
}

Result<void> prepare_client_folder(const std::filesystem::path& client_folder) {
    if (auto created = create_folders(client_folder); !created) return created;
    auto status = status_no_follow(client_folder);
    if (!status) return std::unexpected(std::move(status.error()));
    if (!*status) return std::unexpected(os_error(ENOENT, client_folder));  // removed since its creation
    if ((*status)->is_symlink()) return fail("La carpeta del cliente no puede ser un enlace");
    return {};
}

Result<ClientFolder> ClientFolder::hold(const std::filesystem::path& client_folder) {
    auto handle = FolderHandle::open(client_folder, std::string(client_folder_refusal));
    if (!handle) return fail(std::move(handle.error()));
    return ClientFolder(std::move(*handle));
}

Result<ClientFolder> ClientFolder::open(const std::filesystem::path& client_folder) {
    if (auto prepared = prepare_client_folder(client_folder); !prepared) return fail(std::move(prepared.error()));
    return hold(client_folder);
}

std::optional<Error> step_by_step_resolution_notice() {
    if (resolves_with_openat2()) return std::nullopt;
    return Error(std::string(step_by_step_resolution_warning));
}

Result<std::filesystem::path> resolve_client_path(const std::filesystem::path& client_folder,
                                                  std::string_view relative, VisitedFolders& visited,
                                                  const std::optional<std::filesystem::path>& launcher_executable) {
    if (relative != installed_record_name) {
        auto checked = check_client_path(relative);
        if (!checked) return std::unexpected(std::move(checked.error()));
    }

    // Every folder on the way must be a real directory (or not exist yet): a
    // link or a file there would carry writes outside the client folder.
    // Folders enter the set outermost first and only once accepted, so a parent
    // already in it vouches for all of its ancestors: a scan of many files in
    // one folder then costs one lookup per file.
    const std::size_t last_slash = relative.rfind('/');
    if (last_slash != std::string_view::npos &&
        !visited.contains(joined(client_folder, relative.substr(0, last_slash)))) {
        std::filesystem::path folder = client_folder;
        std::size_t start = 0;
        for (;;) {
            const std::size_t slash = relative.find('/', start);
            folder /= relative.substr(start, slash - start);
            if (!visited.contains(folder.native())) {
                auto status = status_no_follow(folder);
                if (!status) return std::unexpected(std::move(status.error()));
                if (*status && !(*status)->is_directory()) {
                    return fail(std::string(client_folder_refusal));
                }
                visited.insert(folder.native());
            }
            if (slash == last_slash) break;
            start = slash + 1;
        }
    }

    std::filesystem::path full(joined(client_folder, relative));

    // Only a name that may be the launcher's is canonicalised.
    if (launcher_executable && !final_name_text(full.native()).empty() &&
        !final_name_text(launcher_executable->native()).empty() &&
        same_name_ignoring_ascii_case(final_name_text(full.native()),
                                      final_name_text(launcher_executable->native()))) {
        auto canonical = canonical_path(full);
        if (canonical && *canonical == *launcher_executable) {
            return fail("El updater no puede reemplazar el launcher");
        }
    }
    return full;
}

Result<std::filesystem::path> resolve_client_path(const std::filesystem::path& client_folder,
                                                  std::string_view relative, VisitedFolders& visited) {
    // The first call computes the executable path; later calls reuse it.
    return resolve_client_path(client_folder, relative, visited, running_executable_path());
}

}  // namespace ostmere
