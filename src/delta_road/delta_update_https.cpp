#include "delta_road/delta_update_https.h"

#include <memory>
#include <utility>

#include "platform/https.h"
#include "platform/unicode.h"
#include "retrieval/https_download.h"
#include "util/format.h"

namespace delta_road {

namespace {

// The client's failure in the run's Spanish, with the library's or the system's own words
// where they say what broke.
std::string https_failure(const platform::https::Failure& failure) {
  using Kind = platform::https::Failure::Kind;
  const std::string reason = platform::printable(failure.reason);
  switch (failure.kind) {
    case Kind::Connection:
      return util::format("error de conexión: {}", reason);
    case Kind::TimedOut:
      return util::format("el servidor no respondió a tiempo: {}", reason);
    case Kind::Status:
      return util::format("el servidor respondió con el estado HTTP {}", failure.status);
    case Kind::TooLarge:
      return util::format("el archivo es mayor de lo permitido ({})", reason);
    case Kind::Truncated:
      return util::format("el archivo terminó antes de lo anunciado, tras {} bytes",
                          failure.received);
    case Kind::RangeIgnored:
      return "el servidor envió el archivo entero (estado 200) en lugar del tramo pedido";
    case Kind::RangeMismatch:
      return util::format("el servidor envió otro tramo del archivo que el pedido "
                          "(Content-Range: {})",
                          reason);
    case Kind::Sink:
      return util::format("no se pudieron guardar los bytes recibidos: {}", failure.sink.text());
  }
  return reason;
}

std::unexpected<Detour> partial_read_failure(const std::string& why) {
  return std::unexpected(Detour{util::format("lectura parcial del paquete: {}", why)});
}

// What the first answer about the package said, which every later answer must say again.
struct FirstAnswer {
  bool known = false;
  uint64_t size = 0;
  std::string etag;
  std::string last_modified;
  std::string validator;  // the ETag when it is strong, for If-Range; "" otherwise
};

// Ties `info` to the first answer about the package, or takes it as the first.
std::expected<void, Detour> tie_to_first(FirstAnswer& first,
                                         const platform::https::FileInfo& info) {
  if (!info.total_size) return partial_read_failure("el servidor no dice el tamaño del paquete");
  if (!first.known) {
    first = FirstAnswer{true, *info.total_size, info.etag, info.last_modified,
                        info.strong_etag()};
    return {};
  }
  if (*info.total_size != first.size || info.etag != first.etag ||
      info.last_modified != first.last_modified)
    return partial_read_failure("el paquete cambió en el servidor entre dos lecturas");
  return {};
}

}  // namespace

PackageServer https_package_server(const run::Source& source, const run::RunContext& ctx,
                                   const run::UpdaterSettings& settings) {
  const platform::https::Target package =
      retrieval::https_file_target(source, ctx.server_folder, ctx.package_name);
  const platform::https::Limits limits = retrieval::https_limits(settings);
  auto first = std::make_shared<FirstAnswer>();

  // One range, tied to the first answer's strong validator once there is one; exactly its
  // bytes are read, so a longer body is refused as well.
  auto get_range = [package, limits, first](zip::ByteRange range,
                                            const PackageRanges::Sink& sink)
      -> std::expected<void, Detour> {
    platform::https::Limits capped = limits;
    capped.max_bytes = range.length;
    platform::https::Range asked{range.offset, range.length, first->validator};
    auto got = platform::https::get_range(package, asked, capped, sink);
    if (!got) return partial_read_failure(https_failure(got.error()));
    return tie_to_first(*first, *got);
  };

  PackageServer server;
  server.package_size = [get_range, first]() -> std::expected<uint64_t, Detour> {
    if (!first->known) {
      auto discard = [](std::span<const uint8_t>) -> std::expected<void, platform::SysError> {
        return {};
      };
      if (auto probed = get_range({0, 1}, discard); !probed) return std::unexpected(probed.error());
    }
    return first->size;
  };
  server.small_file = [source, folder = ctx.server_folder, limits](
                          const std::string& name,
                          size_t max_bytes) -> std::expected<std::string, Detour> {
    platform::https::Limits capped = limits;
    capped.max_bytes = max_bytes;
    std::string text;
    auto sink = [&text](std::span<const uint8_t> bytes) -> std::expected<void, platform::SysError> {
      text.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      return {};
    };
    auto got =
        platform::https::get_file(retrieval::https_file_target(source, folder, name), capped, sink);
    if (!got)
      return std::unexpected(
          Detour{util::format("no se pudo descargar {}: {}", name, https_failure(got.error()))});
    return text;
  };
  // The bytes a range must begin with are not looked at here: the answer's Content-Range has
  // already said which bytes these are, and the ZIP reader checks each record's signature.
  server.fetch_part = [get_range](zip::ByteRange range, std::string_view,
                                  const PackageRanges::Sink& sink) {
    return get_range(range, sink);
  };
  return server;
}

std::expected<Staged, GiveWay> update_by_delta_https(const run::Source& source,
                                                     run::RunContext& ctx,
                                                     const run::UpdaterSettings& settings,
                                                     const std::string& package_signature) {
  return update_by_delta(https_package_server(source, ctx, settings), ctx, settings,
                         package_signature);
}

}  // namespace delta_road
