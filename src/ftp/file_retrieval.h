// One file copied from the server, held to a size: into a local file (the package, the
// updater's own copy) or into memory (a signature).
//
// Every retrieval runs the same read loop, so that all stop at their size, all tell a short
// transfer from a whole one, and a local disk that refuses the bytes is reported as a disk
// failure rather than as a connection's.
#ifndef VELMORA_FTP_FILE_RETRIEVAL_H_
#define VELMORA_FTP_FILE_RETRIEVAL_H_

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "ftp/ftp_session.h"
#include "platform/error.h"
#include "platform/fs.h"

namespace ftp {

/// Why a retrieval did not end with the announced bytes in the file and a clean closing.
struct RetrievalFailure {
  enum class Kind {
    Transfer,   // the retrieval could not start, or its data broke off: `ftp`
    Disk,       // the local file refused the bytes: `disk`
    TooLong,    // more bytes came than announced; the rest was not read
    TooShort,   // the data ended before the announced size
    AfterData,  // every announced byte arrived; only what came after failed: `ftp`
  };
  Kind kind = Kind::Transfer;
  FtpError ftp;
  platform::SysError disk;
  uint64_t received = 0;  // bytes written to the file
  uint64_t expected = 0;  // the announced size

  /// True when the file holds the announced bytes, whatever failed after them.
  bool whole() const { return kind == Kind::AfterData; }
  /// What the user sees after the step's own message.
  std::string text() const;
};

struct RetrievalOptions {
  uint64_t expected_size = 0;  // the size the server announced (SIZE), or the cap
  // False: exactly `expected_size` bytes, fewer or more fail. True: at most that many; a
  // shorter file is whole, a longer one is cut there and the server's reply to the cut is
  // read without being judged.
  bool cut_at_size = false;
  size_t chunk_bytes = 8192;  // the most one read asks for; the size of the one buffer
  // Nonzero: the file is asked for from this byte on ("REST" before "RETR"), and
  // `expected_size` counts the bytes from there. A refused restart is a Transfer failure
  // whose `ftp` is RestRefused, with the session in step.
  uint64_t restart_at = 0;
  /// Where the next read lands, for a caller that keeps the bytes it is handed past
  /// `on_received` (a ring that another thread empties): given the most the read may ask
  /// for, a buffer of at least one byte. Unset, or giving nothing: the retrieval's own.
  std::function<std::span<uint8_t>(size_t)> read_into;
  /// Sees every run of bytes once it is in the file, in order (the progress bar; a digest
  /// of the file as it arrives).
  std::function<void(std::span<const uint8_t>)> on_received;
};

/// Where the bytes of a retrieval go, in order; a failure is the local side's.
using ByteSink = std::function<std::expected<void, platform::SysError>(std::span<const uint8_t>)>;

/// Retrieves `name` into `sink`, as retrieve_to_file does into its file.
std::expected<uint64_t, RetrievalFailure> retrieve_to_sink(FtpSession& session,
                                                           const std::string& name,
                                                           const ByteSink& sink,
                                                           const RetrievalOptions& options);

/// Retrieves `name` into `file`, reading no more than one byte past the announced size.
/// Returns the bytes written. When the data connection broke, it is dropped and the
/// transfer's closing reply is left unread; when the data was too short or too long, the
/// closing reply is read (whatever it says) so that the session can go on.
std::expected<uint64_t, RetrievalFailure> retrieve_to_file(FtpSession& session,
                                                           const std::string& name,
                                                           platform::File& file,
                                                           const RetrievalOptions& options);

/// A small file read into memory whole: at most `max_bytes` of it. A file that goes on past
/// them is cut there (its closing reply, most likely 426, is read and not judged, so that
/// the session stays in step), and the caller sees `max_bytes` bytes: ask for one more than
/// you accept to tell an oversized file.
std::expected<std::string, FtpError> retrieve_small(FtpSession& session, const std::string& name,
                                                    size_t max_bytes);

}  // namespace ftp

#endif  // VELMORA_FTP_FILE_RETRIEVAL_H_
