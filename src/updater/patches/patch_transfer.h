#pragma once
// The patch route on the transfer threads: downloading a fetched file's
// patch and decoding it against the local file it starts from into the
// file's staging slot. Any transfer thread may call this for different
// positions at once; positions with the same content take turns (the job's
// object lock).

#include <cstddef>
#include <filesystem>

#include "base/error.h"
#include "updater/transfer/progress_channel.h"
#include "updater/transfer/transfer_job.h"

namespace ostmere {

// Where the patch of `choice` for content `to` lies in the downloads folder.
[[nodiscard]] std::filesystem::path patch_download_path(const std::filesystem::path& downloads_folder,
                                                        const PatchRef& patch, std::string_view to);

// Builds fetch-list position `index` (which has a patch in the job's patch
// route) in its staging slot. The patch is downloaded like an object: into
// the downloads folder's "patches/", resumed where an earlier attempt left
// part of it, from the job's sources, its bytes reported as the entry's;
// it counts as downloaded once it decodes against the base, read through a
// read-only mapping, to exactly the entry's size and SHA-256. It is then
// decoded again into the slot, and the slot's bytes checked once more (the
// base is a client file, and may have changed in between), and given
// permission bits 0755 or 0644. True: the slot holds the file (not synced;
// see `run_transfers`). False: the base is gone or another length, the
// servers lack the patch (404 or 410) or their patch decodes to other bytes
// (the download is gone), or the slot's bytes are not the file's; the slot
// is gone and the caller takes the entry's next route. Errors:
// "Actualización cancelada", `download_from_sources`'s other errors, the
// system's for the staging slot.
[[nodiscard]] Result<bool> build_from_patch(TransferJob& job, std::size_t index, ProgressChannel::Sender& sender);

}  // namespace ostmere
