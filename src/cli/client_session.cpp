#include "cli/client_session.h"

#include <string>
#include <utility>

#include "platform/canonical_path.h"
#include "platform/process.h"
#include "updater/client_folder.h"
#include "updater/install_lock.h"

namespace ostmere {

namespace {

constexpr std::string_view start_failure = "No se pudo abrir Tessil: ";

}  // namespace

Result<void> run_client_to_end(const std::filesystem::path& client_folder) {
    // Held until the client has ended (released when this function returns).
    auto lock = take_install_lock(client_folder);
    if (!lock) return fail(lock.error());

    auto folder = canonical_path(client_folder);
    if (!folder) return fail(std::string(start_failure) + folder.error().message);
    auto child = spawn_process(SpawnOptions{
        .program = *folder / client_bundle_name / client_executable_path,
        .working_directory = *folder,
    });
    if (!child) return fail(std::string(start_failure) + child.error().message);

    auto status = child->wait();
    lock->release();
    if (!status) return fail(status.error());
    if (!status->success()) return fail("Tessil terminó con " + status->describe());
    return {};
}

}  // namespace ostmere
