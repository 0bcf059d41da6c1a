#include "shell/client_launch.h"

#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "platform/canonical_path.h"
#include "platform/process.h"
#include "updater/client_folder.h"
#include "updater/install_lock.h"

namespace ostmere {
namespace {

constexpr std::string_view start_failure = "No se pudo abrir Tessil: ";

void watch_client(ChildProcess child, InstallLock lock, EventSender sender) {
    Result<ExitStatus> status = child.wait();
    std::optional<std::string> text;
    if (!status) {
        text = status.error().message;
    } else if (!status->success()) {
        text = "Tessil terminó con " + status->describe();
    }
    // Released before the post, so the main thread may start a run at once.
    lock.release();
    sender.post(ClientExited{std::move(text)});
}

}  // namespace

Result<void> launch_client(const std::filesystem::path& client_folder, EventSender sender) {
    Result<InstallLock> lock = take_install_lock(client_folder);
    if (!lock) return fail(lock.error());

    // Every error below returns before the lock is handed over, so it is
    // released on the way out.
    Result<std::filesystem::path> folder = canonical_path(client_folder);
    if (!folder) return fail(std::string(start_failure) + folder.error().message);

    SpawnOptions options{
        .program = *folder / client_bundle_name / client_executable_path,
        .working_directory = *folder,
    };
    Result<ChildProcess> child = spawn_process(options);
    if (!child) return fail(std::string(start_failure) + child.error().message);

    std::thread(watch_client, std::move(*child), std::move(*lock), std::move(sender)).detach();
    return {};
}

}  // namespace ostmere
