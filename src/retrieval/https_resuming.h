// An HTTPS download that goes on where its body broke off, instead of from byte 0.
//
// A line that drops now and then would otherwise never deliver a large file. After a break
// the rest is asked for with one range request, tied by `If-Range` to the strong ETag of the
// answer the kept bytes came in: a file replaced in between is then sent whole (a 200),
// which is refused before its body is read, so bytes of two files are never put together.
// That answer, a server that ignores ranges or sends other bytes than the ones asked for,
// and a first answer without a strong validator get one download from byte 0 instead, and
// no more.
#ifndef VELMORA_RETRIEVAL_HTTPS_RESUMING_H_
#define VELMORA_RETRIEVAL_HTTPS_RESUMING_H_

#include <expected>
#include <functional>

#include "platform/error.h"
#include "platform/https.h"

namespace retrieval {

/// What a download does between two of its requests.
struct HttpsResume {
  /// Times the rest may be asked for after a break. 0: one request, a plain get_file.
  int max_resumes = 0;
  /// Before the file comes again from byte 0: whoever keeps the bytes drops them (the local
  /// file emptied, the hash started over). A failure ends the download.
  std::function<std::expected<void, platform::SysError>()> start_over;
  /// Before a line is printed between two requests (a progress bar leaves its line).
  std::function<void()> break_line;
};

/// GETs the file at `target` into `sink` as get_file does, asking for the rest after a break
/// up to `resume.max_resumes` times, with one line in the run's words each time. `sink` sees
/// the file's bytes once each and in order (after a start over, again from the first);
/// `progress` sees how far the file got and its size, and never goes back. On success the
/// value describes the whole file; a failure is the last request's, with `received` the
/// bytes the sink kept.
std::expected<platform::https::FileInfo, platform::https::Failure> get_file_resuming(
    const platform::https::Target& target, const platform::https::Limits& limits,
    const platform::https::Sink& sink, const platform::https::Progress& progress,
    const HttpsResume& resume);

}  // namespace retrieval

#endif  // VELMORA_RETRIEVAL_HTTPS_RESUMING_H_
