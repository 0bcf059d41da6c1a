#pragma once
// The client start-and-wait: start the game client under the install lock,
// wait for its end, release the lock, report how it ended. Stated here once;
// the window's Play waits on a watcher thread (shell/client_launch.h), the
// terminal's `play` on its own thread (cli/client_start_and_wait.h).

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/process.h"
#include "updater/install/install_lock.h"

namespace ostmere {

// A running client and the install lock that is held for it.
struct StartedClient {
    ChildProcess child;
    InstallLock lock;
};

// Takes the install lock on `client_folder`, then starts
// <canonical client folder>/Tessil.app/Contents/MacOS/Tessil (or, for a
// folder that is itself the bundle, see is_client_bundle_folder,
// <canonical client folder>/Contents/MacOS/Tessil) without arguments in the
// canonical client folder (environment and standard streams
// inherited, SIGPIPE at its default action, no descriptor of this process).
//
// Errors (nothing started, lock not held): take_install_lock's text unchanged
// ("El juego o una actualización ya están en ejecución" when it is held), or
// "No se pudo abrir Tessil: " + the system's text when the folder cannot be
// resolved or the program cannot be started.
[[nodiscard]] Result<StartedClient> start_client(const std::filesystem::path& client_folder);

// Waits for the client to end, releases its lock, and returns the report:
// none for exit status 0, else "Tessil terminó con " + the status
// ("exit status: 3", "signal: 9 (SIGKILL)", " (core dumped)" added), or the
// wait's own error text. Blocks the calling thread for the client's life.
[[nodiscard]] std::optional<std::string> wait_for_client(StartedClient client);

}  // namespace ostmere
