// One byte range of a file on the server: "REST" and "RETR", exactly that many bytes, then
// the transfer is cut and the control connection brought back in step.
//
// Reading part of a package this way needs nothing on the server beyond RFC 959 and the
// restart of RFC 3659. What a server does when a transfer is cut differs (426, 226, or both
// once ABOR is sent), so the session is put back in step by abort_retrieval's marker rather
// than by counting replies. Several ranges can then be read in a row on one session.
#ifndef VELMORA_FTP_RANGE_RETRIEVAL_H_
#define VELMORA_FTP_RANGE_RETRIEVAL_H_

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "ftp/file_retrieval.h"
#include "ftp/ftp_session.h"
#include "platform/error.h"

namespace ftp {

struct RangeRequest {
  uint64_t offset = 0;
  uint64_t length = 0;
  // The bytes the range must begin with (a local header's signature, say), or empty. A server
  // that answers "REST" with 350 and then sends the file from its start anyway is caught only
  // by this check: give it whenever the range's first bytes are known.
  std::string_view expected_start;
  size_t chunk_bytes = 8192;
};

/// Why a range was not read whole.
struct RangeFailure {
  enum class Kind {
    Transfer,     // the retrieval could not start, or its data broke off: `ftp`
    RestRefused,  // the server cannot start midway: `ftp`
    RestIgnored,  // the range did not begin with `expected_start`
    Short,        // the file ended inside the range
    Sink,         // the sink refused the bytes: `local`
  };
  Kind kind = Kind::Transfer;
  FtpError ftp;
  platform::SysError local;
  uint64_t received = 0;  // bytes handed to the sink
  uint64_t expected = 0;  // the range's length
  // False when the control connection could not be brought back in step: the session must
  // not be used again.
  bool in_step = true;

  /// True when the sink has the whole range, whatever failed after it.
  bool whole() const { return kind == Kind::Transfer && received == expected; }

  /// What the user sees after the step's own message.
  std::string text() const;
};

/// Reads `request.length` bytes of `name` from `request.offset` into `sink`, never a byte
/// more, and leaves the session ready for its next command. On failure the sink may have
/// received the range's first bytes.
std::expected<void, RangeFailure> retrieve_range(FtpSession& session, const std::string& name,
                                                 const RangeRequest& request, const ByteSink& sink);

}  // namespace ftp

#endif  // VELMORA_FTP_RANGE_RETRIEVAL_H_
