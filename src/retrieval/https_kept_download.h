// An HTTPS download cut off before its end, kept for the next start as the FTP road keeps
// one (retrieval/cut_download.h): the same partial file and record, named by what an HTTPS
// server shows of the file.
//
// The size and the validators come with an answer's headers, so the record is written when
// the first answer is in, before any of its body. The next start asks for the rest with one
// range tied to the recorded strong ETag, or, with a key, to nothing but the signature, which
// proves the whole package before it is opened.
#ifndef VELMORA_RETRIEVAL_HTTPS_KEPT_DOWNLOAD_H_
#define VELMORA_RETRIEVAL_HTTPS_KEPT_DOWNLOAD_H_

#include <chrono>
#include <optional>
#include <string>

#include "platform/https.h"
#include "retrieval/cut_download.h"
#include "retrieval/https_resuming.h"

namespace retrieval {

/// What an HTTPS download may go on with of the cut one at `place`, for the release that
/// `signature` names (nullptr without a key): its bytes, the size and ETag they are part of.
/// None (bytes 0) when there is nothing worth keeping; what is not kept is removed, with one
/// line saying why (find_cut_download, keep_cut_download). A partial file as long as the
/// package keeps all but its last byte, so that one range still asks whether the server
/// shows the same file.
HttpsKept take_https_cut_download(const CutDownloadPlace& place, const std::string* signature,
                                  std::chrono::system_clock::time_point now);

/// The record of the file that `answer` brings from its first byte: its size and the
/// signature's bytes with a key; without one its size and strong ETag. nullopt when the
/// answer gives no size, or nothing to name the file by: then nothing is kept of it.
std::optional<CutDownloadRecord> https_release(const platform::https::FileInfo& answer,
                                               const std::string* signature);

}  // namespace retrieval

#endif  // VELMORA_RETRIEVAL_HTTPS_KEPT_DOWNLOAD_H_
