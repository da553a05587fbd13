#include "retrieval/https_kept_download.h"

namespace retrieval {

HttpsKept take_https_cut_download(const CutDownloadPlace& place, const std::string* signature,
                                  std::chrono::system_clock::time_point now) {
  auto found = find_cut_download(place, now);
  if (!found) return {};
  HttpsKept kept;
  // The size is known only once the range's answer is in, which must then repeat it.
  CutDownloadRecord wanted = found->record;
  if (signature) {
    wanted.release = release_by_signature(*signature);
  } else if (auto etag = etag_of_release(found->record.release)) {
    kept.etag = *etag;
  } else {
    // Without a key, the rest can be tied to the kept bytes only by If-Range, which carries
    // a strong ETag and never a date: a date cannot tell apart two files written within one
    // second, and a range of a file replaced meanwhile would be taken for theirs.
    discard_cut_download(place, "el servidor no identifica el archivo con un ETag fuerte");
    return {};
  }
  kept.bytes = keep_cut_download(place, *found, wanted);
  kept.size = found->record.size;
  if (kept.bytes > 0 && kept.bytes == kept.size) --kept.bytes;
  return kept;
}

std::optional<CutDownloadRecord> https_release(const platform::https::FileInfo& answer,
                                               const std::string* signature) {
  if (!answer.total_size) return std::nullopt;
  const uint64_t size = *answer.total_size;
  if (signature) return CutDownloadRecord{size, release_by_signature(*signature)};
  if (std::string etag = answer.strong_etag(); !etag.empty())
    return CutDownloadRecord{size, release_by_etag(etag)};
  // Not Last-Modified: the rest could only be asked for with a date in If-Range, which cannot
  // tell apart two files written within one second. Bytes a later start could not go on with
  // are not kept.
  return std::nullopt;
}

}  // namespace retrieval
