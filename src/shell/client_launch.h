#pragma once
// Starting the game client and watching it until it ends.

#include <filesystem>

#include "base/error.h"
#include "shell/event_sender.h"

namespace ostmere {

// Takes the install lock on `client_folder`, starts
// <canonical client folder>/Tessil.app/Contents/MacOS/Tessil without arguments
// in the canonical client folder, and hands the child and the lock to a
// detached watcher thread. The watcher waits for the child, releases the lock,
// then posts exactly one `ClientExited` through `sender`: no text for exit
// status 0, else "Tessil terminó con " + the status ("exit status: 3",
// "signal: 9 (SIGKILL)", ...), or the wait's own error text.
//
// Errors (nothing started, lock not held): take_install_lock's text unchanged
// ("El juego o una actualización ya están en ejecución" when it is held), or
// "No se pudo abrir Tessil: " + the system's text when the folder cannot be
// resolved or the program cannot be started. Returns without waiting for the
// client. Called on the main thread.
[[nodiscard]] Result<void> launch_client(const std::filesystem::path& client_folder, EventSender sender);

}  // namespace ostmere
