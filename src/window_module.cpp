/*
 * Chooses which copy of the window module to load, calls its entry point and ends the process with
 * the status that call returns. Candidates are tried in order, and a missing path, file, library
 * or symbol goes through one helper that prints the reason and ends with status 1. Control does
 * not come back to the caller.
 */
#include "window_module.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/executable_path.h"
#include "platform/file_status.h"
#include "platform/loadable_module.h"

#ifndef OSTMERE_WINDOW_MODULE_FROM_PROGRAM
#error "the build sets OSTMERE_WINDOW_MODULE_FROM_PROGRAM: the module's installed folder, relative to the program's"
#endif

namespace ostmere {

namespace fs = std::filesystem;

std::vector<fs::path> window_module_candidates(const fs::path& program_folder, const fs::path& installed_folder) {
    // The second path is tidied as text, without asking the file system: /opt/x/bin and
    // "../lib/ostmere-launcher" give /opt/x/lib/ostmere-launcher/libostmere-window.so.
    return {program_folder / window_module_file_name,
            (program_folder / installed_folder / window_module_file_name).lexically_normal()};
}

namespace {

[[noreturn]] void end_process(int status) {
    // _Exit does not promise the flush of a normal exit, so buffered output could be lost without
    // this call.
    std::fflush(nullptr);
    std::_Exit(status);
}

[[noreturn]] void end_with_failure(const std::string& why) {
    std::fprintf(stderr, "failed to create launcher window: %s\n", why.c_str());
    end_process(1);
}

}  // namespace

void run_window_and_exit() {
    const std::optional<fs::path>& program = running_executable_path();
    if (!program) end_with_failure("the launcher cannot tell where its own executable is");
    const std::vector<fs::path> candidates =
        window_module_candidates(program->parent_path(), OSTMERE_WINDOW_MODULE_FROM_PROGRAM);
    std::optional<fs::path> found;
    for (const fs::path& candidate : candidates) {
        // A status that cannot be read is left for the loader to explain.
        const Result<std::optional<FileStatus>> status = status_follow(candidate);
        if (!status || status->has_value()) {
            found = candidate;
            break;
        }
    }
    if (!found) {
        // Both paths are named by index, so this message needs window_module_candidates to return
        // at least two.
        end_with_failure(std::string(window_module_file_name) + " is neither at " + candidates[0].string() +
                         " nor at " + candidates[1].string() +
                         " (the headless sub-commands work without it; ostmere-launcher --help)");
    }
    Result<LoadableModule> module = LoadableModule::open(*found);
    if (!module) end_with_failure(module.error().message);
    Result<void*> entry = module->symbol(window_entry_symbol);
    if (!entry) end_with_failure(entry.error().message);
    // The module stays loaded until the process ends: `module` is never
    // destroyed, as end_process does not return.
    end_process(reinterpret_cast<WindowEntry>(*entry)());
}

}  // namespace ostmere
