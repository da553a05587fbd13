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
#include <string>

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
  /// Sees each answer that brings the file from its first byte, before any of its body:
  /// whoever keeps the bytes for a later start notes what file they are part of. A failure
  /// ends the download.
  platform::https::Accepted from_first_byte;
};

/// The first bytes of the file, kept from an earlier start, that a download goes on from.
struct HttpsKept {
  uint64_t bytes = 0;  // already in the sink's keeping (0: none, the file comes whole)
  uint64_t size = 0;   // of the whole file they are part of
  /// The strong ETag of the file they came from, which the range for the rest is tied to;
  /// "" when a signature will prove the whole file instead (the rest is then tied to the
  /// answer it comes in).
  std::string etag;
};

/// GETs the file at `target` into `sink` as get_file does, asking for the rest after a break
/// up to `resume.max_resumes` times, with one line in the run's words each time. `sink` sees
/// the file's bytes once each and in order (after a start over, again from the first);
/// `progress` sees how far the file got and its size, and never goes back. On success the
/// value describes the whole file; a failure is the last request's, with `received` the
/// bytes the sink kept.
///
/// With `kept` bytes, the first request is one range for the rest, with If-Range on the kept
/// bytes' ETag; only a 206 of the same size and ETag goes on with them. A 200, another size
/// or ETag, or a 416 drops them (resume.start_over) and the file comes whole from byte 0; a
/// break is gone on with as any other.
std::expected<platform::https::FileInfo, platform::https::Failure> get_file_resuming(
    const platform::https::Target& target, const platform::https::Limits& limits,
    const platform::https::Sink& sink, const platform::https::Progress& progress,
    const HttpsResume& resume, const HttpsKept& kept = {});

}  // namespace retrieval

#endif  // VELMORA_RETRIEVAL_HTTPS_RESUMING_H_
