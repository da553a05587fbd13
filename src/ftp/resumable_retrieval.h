// A download that goes on where its data connection broke off, instead of from byte 0.
//
// A line that drops now and then would otherwise never deliver a large file. After a break
// the rest is asked for with "REST" + "RETR": on the same session when the transfer's
// closing reply was read, on a new one (which the caller opens) when the control connection
// was left mid-reply. A few bytes before the break are asked for again and compared with the
// ones kept, so that a server that answers "REST" with 350 and sends the file from its start
// anyway is caught before a byte of the file is overwritten. A server that refuses or
// ignores the restart gets one download from byte 0 instead, and no more.
#ifndef VELMORA_FTP_RESUMABLE_RETRIEVAL_H_
#define VELMORA_FTP_RESUMABLE_RETRIEVAL_H_

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "ftp/file_retrieval.h"
#include "ftp/ftp_session.h"
#include "platform/fs.h"

namespace ftp {

/// What happens between two transfers of one download, for the line the user sees.
struct ResumeEvent {
  enum class Kind {
    Resume,   // the rest is asked for from `offset` on
    Restart,  // the server cannot restart: the file comes again from byte 0
  };
  Kind kind = Kind::Resume;
  uint64_t offset = 0;  // the bytes already in the file
  int attempt = 0;      // Resume: this resumption's number, from 1
  int most = 0;         // Resume: how many resumptions the download may make
  std::string why;      // what ended the transfer before
};

struct ResumePolicy {
  int max_resumes = 3;
  /// Bytes before the break asked for again and compared with the kept ones.
  size_t overlap_bytes = 4096;
  /// A new session, ready in the file's folder, for when the old one is out of step.
  std::function<std::expected<FtpSession, FtpError>()> reconnect;
  /// Told before each new transfer. On Restart, whoever digests the bytes as they arrive
  /// must start over: the next bytes `on_received` sees are the file's first.
  std::function<void(const ResumeEvent&)> on_event;
};

/// Retrieves `name` into `file`, whose first `kept` bytes are the file's already (0: none),
/// until the file holds `options.expected_size` bytes. Bytes land at their own offset in
/// `file`; `options.on_received` sees each byte past `kept` once, in order (after a Restart,
/// again from the first). A new session from `policy.reconnect` replaces `session`. On
/// failure `received` counts the bytes in the file and `expected` the whole size.
std::expected<uint64_t, RetrievalFailure> retrieve_resuming(FtpSession& session,
                                                            const std::string& name,
                                                            platform::File& file, uint64_t kept,
                                                            const RetrievalOptions& options,
                                                            const ResumePolicy& policy);

}  // namespace ftp

#endif  // VELMORA_FTP_RESUMABLE_RETRIEVAL_H_
