#include "ftp/resumable_retrieval.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace ftp {

namespace {

// Whether a failure is a line that dropped, after which asking for the rest may work; a
// disk that refuses bytes or a server that sends too many will not do better next time.
bool broke_off(const RetrievalFailure& failure) {
  return failure.kind == RetrievalFailure::Kind::Transfer ||
         failure.kind == RetrievalFailure::Kind::TooShort;
}

}  // namespace

std::expected<uint64_t, RetrievalFailure> retrieve_resuming(FtpSession& session,
                                                            const std::string& name,
                                                            platform::File& file, uint64_t kept,
                                                            const RetrievalOptions& options,
                                                            const ResumePolicy& policy) {
  const uint64_t size = options.expected_size;
  uint64_t at = std::min(kept, size);  // the bytes in the file, in order from the first
  int resumes = 0;
  bool restart_works = true;  // until the server refuses or ignores a "REST"
  bool in_step = true;
  bool first = true;

  for (;;) {
    const bool full = at == 0 || !restart_works;
    const uint64_t overlap = full ? 0 : std::min<uint64_t>(at, policy.overlap_bytes);
    const uint64_t offset = full ? 0 : at - overlap;
    if (full) at = 0;

    if (!in_step) {
      std::expected<FtpSession, FtpError> fresh =
          std::unexpected(FtpError::connection("no se pudo abrir una nueva sesion"));
      if (policy.reconnect) fresh = policy.reconnect();
      if (!fresh) {
        RetrievalFailure failure;
        failure.ftp = fresh.error();
        failure.received = at;
        failure.expected = size;
        return std::unexpected(failure);
      }
      session = std::move(*fresh);
      in_step = true;
    }

    // The overlap is compared, never written; what follows it lands at its own offset.
    uint64_t pos = offset;
    bool mismatch = false;
    std::vector<uint8_t> kept_bytes;
    ByteSink sink = [&](std::span<const uint8_t> bytes) -> std::expected<void, platform::SysError> {
      size_t compared = 0;
      if (pos < at) {
        compared = static_cast<size_t>(std::min<uint64_t>(bytes.size(), at - pos));
        kept_bytes.resize(compared);
        auto read = platform::read_full_at(file, pos, kept_bytes);
        if (!read) return std::unexpected(read.error());
        if (*read != compared || std::memcmp(kept_bytes.data(), bytes.data(), compared) != 0) {
          mismatch = true;
          return std::unexpected(platform::SysError{});
        }
        pos += compared;
      }
      if (compared < bytes.size()) {
        auto rest = bytes.subspan(compared);
        if (auto written = file.write_all_at(pos, rest); !written)
          return std::unexpected(written.error());
        pos += rest.size();
        at = pos;
      }
      return {};
    };
    uint64_t skip = overlap;
    RetrievalOptions once = options;
    once.restart_at = offset;
    once.expected_size = size - offset;
    // Bytes that are compared and dropped must not land where the caller keeps what it is
    // handed: the part after them would then be handed over from the middle of its buffer.
    if (overlap > 0) once.read_into = nullptr;
    once.on_received = [&](std::span<const uint8_t> bytes) {
      size_t dropped = static_cast<size_t>(std::min<uint64_t>(skip, bytes.size()));
      skip -= dropped;
      if (dropped < bytes.size() && options.on_received)
        options.on_received(bytes.subspan(dropped));
    };

    auto copied = retrieve_to_sink(session, name, sink, once);
    const bool was_first = first;
    first = false;
    if (copied) return at;

    RetrievalFailure failure = copied.error();
    failure.received = at;
    failure.expected = size;

    const bool refused = failure.kind == RetrievalFailure::Kind::Transfer &&
                         failure.ftp.kind == FtpErrorKind::RestRefused;
    if ((refused || mismatch) && restart_works) {
      // The data connection of an ignored restart was dropped with its reply unread.
      if (mismatch) in_step = false;
      restart_works = false;
      ResumeEvent event{ResumeEvent::Kind::Restart, at, 0, 0,
                        refused ? failure.ftp.text()
                                : "los bytes pedidos de nuevo no coinciden con los ya descargados"};
      if (policy.on_event) policy.on_event(event);
      continue;
    }
    if (mismatch) {
      failure.kind = RetrievalFailure::Kind::Transfer;
      failure.ftp = FtpError::connection("el servidor no reanudo la descarga donde se le pidio");
      return std::unexpected(failure);
    }
    // A download the server would not start (the file is missing, say) is not worth asking
    // again; nor is one from a server that cannot restart. A line that drops before the first
    // byte arrived is: a reset throws away whatever was still in flight.
    if (!broke_off(failure) || !restart_works || resumes >= policy.max_resumes ||
        (was_first && at == 0 && failure.kind == RetrievalFailure::Kind::Transfer &&
         failure.ftp.kind != FtpErrorKind::Connection))
      return std::unexpected(failure);
    // A short transfer's closing reply was read; a broken one's was not.
    in_step = failure.kind == RetrievalFailure::Kind::TooShort;
    ++resumes;
    ResumeEvent event{ResumeEvent::Kind::Resume, at, resumes, policy.max_resumes, failure.text()};
    if (policy.on_event) policy.on_event(event);
  }
}

}  // namespace ftp
