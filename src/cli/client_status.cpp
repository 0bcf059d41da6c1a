/*
 * Builds the text report on one client folder, one labelled line per question. Each helper looks
 * at one thing and returns words for its line; a failed look becomes part of that text, so the
 * later lines are still written. The looks happen one after another, not as one snapshot, so a run
 * working meanwhile can make two lines disagree.
 */
#include "cli/client_status.h"

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "cli/terminal_progress.h"
#include "platform/file_status.h"
#include "platform/folder_listing.h"
#include "platform/free_space.h"
#include "updater/install/install_lock.h"
#include "updater/install/installed_record.h"
#include "updater/install/recovery.h"
#include "updater/settings.h"
#include "updater/install/staging_folder.h"

namespace ostmere {

namespace {

namespace fs = std::filesystem;

// Labels that begin with spaces indent their line under the one before.
void add_line(std::string& report, std::string_view label, std::string_view value) {
    report += label;
    report += ": ";
    report += value;
    report += '\n';
}

// From 1024 up the exact count follows in brackets: 1536 also gets "(1536 bytes)", while 1023 is
// left to format_bytes alone.
std::string bytes_text(std::uint64_t bytes) {
    if (bytes < 1024) return format_bytes(bytes);
    return format_bytes(bytes) + " (" + std::to_string(bytes) + " bytes)";
}

// What stands at the client folder's path. True when it is a folder (or a
// link to one, which the runs refuse but the look below may still follow).
std::string folder_state(const fs::path& folder) {
    // The result has two layers, here and in the helpers below: an error means the look failed, an
    // empty optional means nothing is there.
    auto status = status_no_follow(folder);
    if (!status) return "cannot be examined: " + status.error().message;
    if (!*status) return "does not exist (the first update creates it)";
    // Must come before the folder test: the link itself is examined, not its target, so a link to
    // a folder would otherwise read as "not a folder".
    if ((*status)->is_symlink()) {
        return "a symbolic link, which every run refuses (La carpeta del cliente no puede ser un enlace)";
    }
    if (!(*status)->is_directory()) return "not a folder, so every run fails";
    return "exists";
}

std::string update_server_text(const std::optional<std::string>& update_url) {
    if (!update_url) return "none: local mode (OSTMERE_UPDATE_URL is blank); the client must already be in place";
    auto base = update_base_url(*update_url);
    // The report is for finding out what is wrong: the rule broken goes with the sentence.
    if (!base) {
        // Shows the setting as it was given, since no parsed base exists to print; the later
        // branches print the parsed form.
        std::string text = *update_url + ", which every run refuses: " + base.error().message;
        if (!base.error().cause.empty()) text += " (" + base.error().cause + ")";
        return text;
    }
    auto manifest = base->resolve(manifest_relative_path());
    if (!manifest) return base->text() + ", which every run refuses: " + manifest.error().message;
    return base->text() + " (manifest " + *manifest + ")";
}

std::string installed_text(const fs::path& folder) {
    auto record = read_installed_record(folder, platform_name);
    if (!record) return "unreadable, so every run stops: " + record.error().message;
    if (!*record) return "none";
    return (*record)->version;
}

std::string lock_text(const fs::path& folder) {
    auto state = probe_install_lock(folder);
    if (!state) return "cannot be probed: " + state.error().message;
    switch (*state) {
        case InstallLockState::no_lock_file: return "free (no lock file yet)";
        case InstallLockState::free: return "free";
        case InstallLockState::held: return "held by an update run or the running client";
    }
    return "free";
}

// A pending journal is reported ahead of a leftover staging folder, which is looked for only when
// there is no journal.
std::string journal_text(const fs::path& folder) {
    auto journal = read_pending_journal(folder);
    if (!journal) {
        return "cannot be rolled back, so every run stops: " + journal.error().message;
    }
    if (*journal) {
        return std::to_string((*journal)->size()) +
               " operations of an interrupted apply; the next update, repair or play rolls them back";
    }
    auto staging = status_no_follow(folder / staging_folder_name);
    if (staging && *staging) return "none (a staging folder is left over; the next run removes it)";
    return "none";
}

std::string downloads_text(const fs::path& folder) {
    const fs::path downloads = folder / downloads_folder_name;
    auto status = status_no_follow(downloads);
    if (!status) return "cannot be examined: " + status.error().message;
    if (!*status) return "none";
    if (!(*status)->is_directory()) return "not a folder (Carpeta de descarga inválida)";
    auto names = folder_entry_names(downloads);
    if (!names) return "cannot be listed: " + names.error().message;

    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::uint64_t others = 0;
    // Only direct entries are counted. Subfolders and links go to `others`, and their sizes are
    // not added to `bytes`.
    for (const std::string& name : *names) {
        auto entry = status_no_follow(downloads / name);
        if (!entry) return "cannot be examined: " + entry.error().message;
        if (!*entry) continue;  // gone since the listing
        if ((*entry)->is_regular()) {
            ++files;
            bytes += (*entry)->size;
        } else {
            ++others;
        }
    }
    // With no files but two subfolders the text still starts with "0 files" and ends in "; 2 other
    // items".
    if (files == 0 && others == 0) return "none (an empty " + std::string(downloads_folder_name) + ")";
    std::string text = std::to_string(files) + (files == 1 ? " file, " : " files, ") + bytes_text(bytes) + " in " +
                       std::string(downloads_folder_name) + ", kept for the next run";
    if (others > 0) text += "; " + std::to_string(others) + " other items";
    return text;
}

// The free space where the client folder is, or would be created: on the
// nearest folder that exists.
std::string free_space_text(const fs::path& folder) {
    // Climbs from the folder to its parents. If only /a exists, /a/b/c is tried, then /a/b, then
    // /a, and the line ends in " on /a".
    fs::path existing = folder;
    for (;;) {
        // Follows links, so a link to an existing folder ends the climb; a dangling link or a
        // failed look moves on to the parent.
        auto status = status_follow(existing);
        if (status && *status) break;
        fs::path parent = existing.parent_path();
        // Ends the climb where no parent is left. The root is its own parent and would loop
        // forever; a relative "client" has an empty parent, which stands for the current folder,
        // ".".
        if (parent.empty() || parent == existing) {
            existing = parent.empty() ? fs::path(".") : parent;
            break;
        }
        existing = std::move(parent);
    }
    auto available = free_space(existing);
    if (!available) return "unknown: " + available.error().message;
    std::string text = bytes_text(*available);
    if (existing != folder) text += " on " + existing.string();
    return text;
}

}  // namespace

std::string_view client_folder_reason(ClientFolderRule rule) {
    switch (rule) {
        case ClientFolderRule::game_dir: return "OSTMERE_GAME_DIR";
        case ClientFolderRule::executable_folder: return "the launcher's own folder, which holds the client";
        case ClientFolderRule::beside_app_bundle:
            return "the folder holding the launcher's .app bundle, which holds the client";
        case ClientFolderRule::home_default:
            return "the default under HOME (OSTMERE_GAME_DIR unset or empty, no client beside the launcher)";
        case ClientFolderRule::executable_default:
            return "the launcher's folder + client (HOME unset, OSTMERE_GAME_DIR unset or empty, "
                   "no client beside the launcher)";
    }
    return "";
}

// The helpers all get the same path, and the order of the calls is the order of the lines.
std::string client_status_report(const StatusInputs& inputs) {
    const fs::path& folder = inputs.client_folder.folder;
    std::string report;
    add_line(report, "client folder", folder.string());
    add_line(report, "  chosen by", client_folder_reason(inputs.client_folder.rule));
    add_line(report, "  state", folder_state(folder));
    add_line(report, "update server", update_server_text(inputs.update_url));
    add_line(report, "installed version", installed_text(folder));
    add_line(report, "client", client_present(folder) ? "present" : "missing");
    add_line(report, "install lock", lock_text(folder));
    add_line(report, "pending journal", journal_text(folder));
    add_line(report, "downloads", downloads_text(folder));
    add_line(report, "free space", free_space_text(folder));
    return report;
}

}  // namespace ostmere
