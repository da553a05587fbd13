#include "ftp/file_retrieval.h"

#include <algorithm>
#include <vector>

#include "util/format.h"

namespace ftp {

std::string RetrievalFailure::text() const {
  switch (kind) {
    case Kind::Transfer:
    case Kind::AfterData:
      return ftp.text();
    case Kind::Disk:
      return util::format("no se pudo escribir el archivo local: {}", disk.text());
    case Kind::TooLong:
      return util::format("el servidor envio mas de los {} bytes anunciados", expected);
    case Kind::TooShort:
      break;
  }
  return util::format("llegaron {} de los {} bytes anunciados", received, expected);
}

std::expected<uint64_t, RetrievalFailure> retrieve_to_sink(FtpSession& session,
                                                           const std::string& name,
                                                           const ByteSink& sink,
                                                           const RetrievalOptions& options) {
  RetrievalFailure failure;
  failure.expected = options.expected_size;
  auto fail = [&](RetrievalFailure::Kind kind) {
    failure.kind = kind;
    return std::unexpected(failure);
  };

  auto data = options.restart_at > 0 ? session.retrieve_from(name, options.restart_at)
                                      : session.retrieve(name);
  if (!data) {
    failure.ftp = data.error();
    return fail(RetrievalFailure::Kind::Transfer);
  }
  std::vector<uint8_t> buffer(options.chunk_bytes > 0 ? options.chunk_bytes : 8192);
  // An exact size reads one byte past it, which is proof enough of a longer file; a cap
  // reads up to the cap and no further.
  const uint64_t reach = options.expected_size + (options.cut_at_size ? 0 : 1);
  for (;;) {
    if (options.cut_at_size && failure.received == options.expected_size) {
      // Perhaps cut short: whatever the server says to that, the caller has its answer.
      (void)session.finish_retrieval(std::move(*data));
      return failure.received;
    }
    uint64_t room = reach - failure.received;
    size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), room));
    std::span<uint8_t> target(buffer.data(), want);
    if (options.read_into) {
      // An empty buffer would read as the end of the data.
      if (std::span<uint8_t> theirs = options.read_into(want); !theirs.empty())
        target = theirs.first(std::min(theirs.size(), want));
    }
    auto n = data->read(target);
    if (!n) {
      failure.ftp = n.error();
      return fail(failure.received == options.expected_size && !options.cut_at_size
                      ? RetrievalFailure::Kind::AfterData
                      : RetrievalFailure::Kind::Transfer);
    }
    if (*n == 0) break;
    // The announced bytes are kept whatever follows them; the first byte past them ends it.
    uint64_t left = options.expected_size - failure.received;
    bool too_long = *n > left;
    std::span<const uint8_t> bytes(target.data(), too_long ? static_cast<size_t>(left) : *n);
    if (auto written = sink(bytes); !written) {
      failure.disk = written.error();
      return fail(RetrievalFailure::Kind::Disk);
    }
    failure.received += bytes.size();
    if (options.on_received && !bytes.empty()) options.on_received(bytes);
    if (too_long) {
      // The transfer is cut here; the server's reply to that (426, most likely) is read, so
      // that the session stays in step for what comes after.
      (void)session.finish_retrieval(std::move(*data));
      return fail(RetrievalFailure::Kind::TooLong);
    }
  }
  if (failure.received < options.expected_size && !options.cut_at_size) {
    (void)session.finish_retrieval(std::move(*data));  // in step, as above
    return fail(RetrievalFailure::Kind::TooShort);
  }
  if (auto closing = session.finish_retrieval(std::move(*data)); !closing) {
    failure.ftp = closing.error();
    return fail(RetrievalFailure::Kind::AfterData);
  }
  return failure.received;
}

std::expected<uint64_t, RetrievalFailure> retrieve_to_file(FtpSession& session,
                                                           const std::string& name,
                                                           platform::File& file,
                                                           const RetrievalOptions& options) {
  return retrieve_to_sink(
      session, name, [&](std::span<const uint8_t> bytes) { return file.write_all(bytes); },
      options);
}

std::expected<std::string, FtpError> retrieve_small(FtpSession& session, const std::string& name,
                                                    size_t max_bytes) {
  std::string contents;
  RetrievalOptions options;
  options.expected_size = max_bytes;
  options.cut_at_size = true;
  auto copied = retrieve_to_sink(
      session, name,
      [&](std::span<const uint8_t> bytes) -> std::expected<void, platform::SysError> {
        contents.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return {};
      },
      options);
  // Memory takes every byte: only the connection can fail.
  if (!copied) return std::unexpected(copied.error().ftp);
  return contents;
}

}  // namespace ftp
