#pragma once
// `ostmere-launcher status`: what the launcher would work with (the client
// folder and why, the update server) and what it finds in the client folder
// (installed version, install lock, an interrupted apply, kept downloads, free
// space), for a player or a helper reading a terminal.

#include <optional>
#include <string>

#include "updater/install/client_folder.h"

namespace ostmere {

struct StatusInputs {
    ClientFolderChoice client_folder;
    std::optional<std::string> update_url;  // the setting; absent: local mode
};

// The report: one "label: value" line per item, every line ending in a line
// feed. It only looks: nothing in or above the client folder is created or
// changed (a missing folder stays missing), and the install lock is asked
// for without waiting and, when granted, given back at once, so a holder is
// never disturbed. Every problem found is part of the text; there is no
// failure. Runs on the calling thread.
[[nodiscard]] std::string client_status_report(const StatusInputs& inputs);

// Why the folder was chosen, in a few words ("OSTMERE_GAME_DIR", ...).
[[nodiscard]] std::string_view client_folder_reason(ClientFolderRule rule);

}  // namespace ostmere
