#pragma once
// Starting the game client from a terminal and waiting for its end, under the
// install lock, exactly as the window's Play does but without a watcher
// thread: the calling thread waits.

#include <filesystem>

#include "base/error.h"

namespace ostmere {

// Takes the install lock on `client_folder`, starts
// <canonical client folder>/Tessil.app/Contents/MacOS/Tessil without
// arguments in the canonical client folder (standard streams and environment
// inherited, SIGPIPE at its default action, no descriptor of this process),
// waits for it and releases the lock.
//
// Success: the client exited with status 0. Errors: take_install_lock's text
// unchanged ("El juego o una actualización ya están en ejecución" when it is
// held); "No se pudo abrir Tessil: " + the system's text when the folder
// cannot be resolved or the program cannot be started (nothing started, lock
// released); "Tessil terminó con " + the status ("exit status: 3",
// "signal: 9 (SIGKILL)", ...) for any other end; the wait's own error text.
// Blocks the calling thread for the client's whole life.
[[nodiscard]] Result<void> run_client_to_end(const std::filesystem::path& client_folder);

}  // namespace ostmere
