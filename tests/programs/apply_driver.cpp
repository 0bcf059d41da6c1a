// Applies the staged update of the apply scenario to a prepared client
// folder, or recovers an interrupted one, as a process of its own so that a
// test can kill it at any system call.
//
//   apply_driver <client folder> prepare   lays out the old build and the staged slots
//   apply_driver <client folder> apply     apply_staged_update of the scenario
//   apply_driver <client folder> recover   recover_staging
//
// Exit status 0 on success, 1 with the error on stderr, 2 for bad arguments.

#include <iostream>
#include <string_view>

#include "support/apply_scenario.h"
#include "updater/install/apply.h"
#include "updater/install/recovery.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: apply_driver <client folder> prepare|apply|recover\n";
        return 2;
    }
    const std::filesystem::path client_folder = argv[1];
    const std::string_view action = argv[2];
    ostmere::Result<void> result;
    if (action == "prepare") {
        ostmere::test::prepare_scenario(client_folder, ostmere::test::apply_scenario());
    } else if (action == "apply") {
        const auto& scenario = ostmere::test::apply_scenario();
        result = ostmere::apply_staged_update(client_folder, scenario.fetch_list,
                                              std::optional<ostmere::Manifest>(scenario.old_build),
                                              scenario.new_build);
    } else if (action == "recover") {
        result = ostmere::recover_staging(client_folder);
    } else {
        std::cerr << "unknown action: " << action << '\n';
        return 2;
    }
    if (!result) {
        std::cerr << result.error().message << '\n';
        return 1;
    }
    return 0;
}
