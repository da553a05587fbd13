// One file copied from the server into a local file, held to the size the server announced.
//
// The package and the updater's own copy both come this way, so that both stop at the
// announced size, both tell a short transfer from a whole one, and both report a local disk
// that refuses the bytes as a disk failure rather than as a connection's.
#ifndef VELMORA_FTP_FILE_RETRIEVAL_H_
#define VELMORA_FTP_FILE_RETRIEVAL_H_

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>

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
  uint64_t expected_size = 0;  // the size the server announced (SIZE)
  size_t chunk_bytes = 8192;   // the one buffer's size
  /// Sees every run of bytes once it is in the file, in order (the progress bar; a digest
  /// of the file as it arrives).
  std::function<void(std::span<const uint8_t>)> on_received;
};

/// Retrieves `name` into `file`, reading no more than one byte past the announced size.
/// Returns the bytes written. When the data connection broke, it is dropped and the
/// transfer's closing reply is left unread; when the data was too short or too long, the
/// closing reply is read (whatever it says) so that the session can go on.
std::expected<uint64_t, RetrievalFailure> retrieve_to_file(FtpSession& session,
                                                           const std::string& name,
                                                           platform::File& file,
                                                           const RetrievalOptions& options);

}  // namespace ftp

#endif  // VELMORA_FTP_FILE_RETRIEVAL_H_
