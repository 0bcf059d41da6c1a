#include "updater/client_start.h"

#include <utility>

#include "platform/canonical_path.h"
#include "updater/install/client_folder.h"

namespace ostmere {
namespace {

constexpr std::string_view start_failure = "No se pudo abrir Tessil: ";

// The start failure's sentence in front of the system's text; the cause stays.
Error start_error(Error error) {
    error.message.insert(0, start_failure);
    return error;
}

}  // namespace

Result<StartedClient> start_client(const std::filesystem::path& client_folder) {
    Result<InstallLock> lock = take_install_lock(client_folder);
    if (!lock) return fail(lock.error());

    // Every error below returns before the lock is handed over, so it is
    // released on the way out.
    Result<std::filesystem::path> folder = canonical_path(client_folder);
    if (!folder) return fail(start_error(std::move(folder.error())));

    // The bundle rule of client_present, by the folder's name as given, so
    // the program started is the one whose presence was tested.
    const std::filesystem::path bundle =
        is_client_bundle_folder(client_folder) ? *folder : *folder / client_bundle_name;
    Result<ChildProcess> child = spawn_process(SpawnOptions{
        .program = bundle / client_executable_path,
        .working_directory = *folder,
    });
    if (!child) return fail(start_error(std::move(child.error())));
    return StartedClient{std::move(*child), std::move(*lock)};
}

std::optional<std::string> wait_for_client(StartedClient client) {
    Result<ExitStatus> status = client.child.wait();
    // Released before the caller reports the end, so a run may start at once.
    client.lock.release();
    if (!status) return status.error().message;
    if (!status->success()) return "Tessil terminó con " + status->describe();
    return std::nullopt;
}

}  // namespace ostmere
