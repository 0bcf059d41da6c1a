#pragma once
// One download from the run's sources (source_list.h): the first source of
// the current order, and on a failure there the next one it has not tried,
// until one succeeds or every source has failed.

#include <string>

#include "base/error.h"
#include "base/function_ref.h"
#include "updater/settings.h"
#include "updater/transfer/http_client.h"
#include "updater/transfer/resume_download.h"
#include "updater/transfer/source_list.h"

namespace ostmere {

// The URL of the download's file at one source; its error ends the download.
using SourceUrl = FunctionRef<Result<std::string>(const UpdateBaseUrl& source)>;

// Downloads as `resume_download` does (`inputs.url` is not used: each
// attempt asks `url_at` for its source's URL), going on at the next source
// after a failure that the server or the connection caused: what the local
// file holds is resumed, and a file whose bytes were wrong starts again from
// the first byte. A source that failed moves last in `sources`. Every source
// but the last one tried is held to `inputs.stall_limit`. After a hash
// mismatch the held tail (`inputs.held_tail`) is no longer used: it may have
// been the wrong part. When a hash
// mismatch follows bytes that an earlier source of this download left, the
// same source is asked once more from the first byte before it counts as
// failed: the wrong bytes may have been the earlier source's.
//
// The reporter sees each byte once: when an attempt counts again what an
// earlier one reported (the resumed prefix is hashed again, or a restart
// from 0 rewrites it), nothing is reported until it gets past that, so the
// counts still add up to the size and never go back.
//
// Errors: a local failure or a stop (see `DownloadFault`) at once; when every
// source failed, the last source's error.
// Thread-safe as `resume_download`; `sources` is shared.
[[nodiscard]] Result<DownloadedFile> download_from_sources(const HttpClient& client, SourceList& sources,
                                                           SourceUrl url_at, const DownloadInputs& inputs);

// The same, telling where the failure came from: the first local one, or the
// last source's.
[[nodiscard]] std::expected<DownloadedFile, DownloadFailure> try_download_from_sources(
    const HttpClient& client, SourceList& sources, SourceUrl url_at, const DownloadInputs& inputs);

}  // namespace ostmere
