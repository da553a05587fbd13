#include "ftp/range_retrieval.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "util/format.h"

namespace ftp {

namespace {
// After a complete reply, even a refusal, the control connection is in step; after a broken
// or unreadable one it is not.
bool in_step_after(const std::expected<void, FtpError>& result) {
  return result || result.error().kind == FtpErrorKind::UnexpectedReply ||
         result.error().kind == FtpErrorKind::RestRefused;
}
}  // namespace

std::string RangeFailure::text() const {
  switch (kind) {
    case Kind::Transfer:
      return ftp.text();
    case Kind::RestRefused:
      return "el servidor no admite leer desde la mitad de un archivo (REST): " + ftp.text();
    case Kind::RestIgnored:
      return "el servidor no envio el tramo pedido, sino otros bytes";
    case Kind::Sink:
      return util::format("no se pudieron guardar los bytes recibidos: {}", local.text());
    case Kind::Short:
      break;
  }
  return util::format("el archivo termino antes del tramo pedido: llegaron {} de {} bytes",
                      received, expected);
}

std::expected<void, RangeFailure> retrieve_range(FtpSession& session, const std::string& name,
                                                 const RangeRequest& request,
                                                 const ByteSink& sink) {
  RangeFailure failure;
  failure.expected = request.length;
  auto fail = [&](RangeFailure::Kind kind) {
    failure.kind = kind;
    return std::unexpected(failure);
  };
  // Whatever went wrong on the data side, the control connection is put back in step.
  auto abort_and_fail = [&](FtpDataConnection data, RangeFailure::Kind kind) {
    failure.in_step = in_step_after(session.abort_retrieval(std::move(data)));
    return fail(kind);
  };

  auto data = session.retrieve_from(name, request.offset);
  if (!data) {
    failure.ftp = data.error();
    // A complete reply that refused leaves the session in step; a broken one does not.
    failure.in_step = in_step_after(std::unexpected(data.error()));
    return fail(data.error().kind == FtpErrorKind::RestRefused ? RangeFailure::Kind::RestRefused
                                                               : RangeFailure::Kind::Transfer);
  }
  std::vector<uint8_t> buffer(request.chunk_bytes > 0 ? request.chunk_bytes : 8192);
  while (failure.received < request.length) {
    size_t want =
        static_cast<size_t>(std::min<uint64_t>(buffer.size(), request.length - failure.received));
    auto n = data->read(std::span<uint8_t>(buffer.data(), want));
    if (!n) {
      failure.ftp = n.error();
      return abort_and_fail(std::move(*data), RangeFailure::Kind::Transfer);
    }
    if (*n == 0) {
      // The server sent the whole rest of the file; its closing reply follows.
      failure.in_step = in_step_after(session.finish_retrieval(std::move(*data)));
      return fail(RangeFailure::Kind::Short);
    }
    std::span<const uint8_t> bytes(buffer.data(), *n);
    // The part of these bytes that falls within the expected start must match it.
    if (failure.received < request.expected_start.size()) {
      size_t from = static_cast<size_t>(failure.received);
      size_t count = std::min(bytes.size(), request.expected_start.size() - from);
      if (std::memcmp(bytes.data(), request.expected_start.data() + from, count) != 0)
        return abort_and_fail(std::move(*data), RangeFailure::Kind::RestIgnored);
    }
    if (auto taken = sink(bytes); !taken) {
      failure.local = taken.error();
      return abort_and_fail(std::move(*data), RangeFailure::Kind::Sink);
    }
    failure.received += bytes.size();
  }
  // Every byte of the range is in; whatever the server still had to send is not wanted.
  if (auto stopped = session.abort_retrieval(std::move(*data)); !stopped) {
    failure.ftp = stopped.error();
    failure.in_step = false;
    return fail(RangeFailure::Kind::Transfer);
  }
  return {};
}

}  // namespace ftp
