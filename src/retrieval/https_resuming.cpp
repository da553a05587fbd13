#include "retrieval/https_resuming.h"

#include <algorithm>
#include <optional>
#include <string>

#include "platform/console.h"
#include "util/format.h"

namespace retrieval {

namespace {

using platform::https::FileInfo;
using platform::https::Failure;

// Whether a request broke off once its answer had begun, after which asking for the rest
// may work; a refusal, a size cap or a disk that refuses bytes will not do better next time.
bool broke_off(const Failure& failure) {
  return failure.kind == Failure::Kind::Connection || failure.kind == Failure::Kind::TimedOut ||
         failure.kind == Failure::Kind::Truncated;
}

}  // namespace

std::expected<FileInfo, Failure> get_file_resuming(const platform::https::Target& target,
                                                   const platform::https::Limits& limits,
                                                   const platform::https::Sink& sink,
                                                   const platform::https::Progress& progress,
                                                   const HttpsResume& resume,
                                                   const HttpsKept& kept) {
  if (resume.max_resumes <= 0 && kept.bytes == 0)
    return platform::https::get_file(target, limits, sink, progress, resume.from_first_byte);

  uint64_t at = kept.bytes;  // the file's bytes the sink has kept, in order from the first
  uint64_t base = 0;         // where the running request's body starts in the file
  uint64_t shown = 0;        // the furthest point progress was told
  auto keeping = [&](std::span<const uint8_t> bytes) -> std::expected<void, platform::SysError> {
    auto taken = sink(bytes);
    if (taken) at += bytes.size();
    return taken;
  };
  // The size a range's progress is told: the whole file's, not the range's.
  uint64_t size = kept.size;
  auto telling = [&](uint64_t received, uint64_t total) {
    shown = std::max(shown, base + received);
    if (progress) progress(shown, base > 0 ? size : total);
  };

  // The answer the kept bytes came in; none while the file comes from byte 0 for the last
  // time, after which no range is asked for.
  std::optional<FileInfo> whole;
  if (kept.bytes > 0) {
    whole.emplace();
    whole->status = 200;
    whole->total_size = kept.size;
    whole->etag = kept.etag;
  }
  bool may_start_over = true;
  int resumes = 0;

  auto say = [&](const std::string& line) {
    if (resume.break_line) resume.break_line();
    platform::console::err(line);
  };
  // Drops the kept bytes; the bar keeps its count and moves again once past it.
  auto start_over = [&](const std::string& line) -> std::optional<Failure> {
    say(line);
    may_start_over = false;
    whole.reset();
    at = 0;
    if (resume.start_over) {
      if (auto dropped = resume.start_over(); !dropped) {
        Failure failure;
        failure.kind = Failure::Kind::Sink;
        failure.sink = dropped.error();
        return failure;
      }
    }
    return std::nullopt;
  };

  for (;;) {
    base = at;
    std::expected<FileInfo, Failure> got;
    bool other_file = false;
    if (whole && at > 0) {
      platform::https::Range rest{at, size - at, whole->strong_etag()};
      got = platform::https::get_range(target, rest, limits, keeping, telling);
      const FileInfo answer = got ? *got : got.error().answer;
      // Kept bytes that a signature will prove: the later ranges are tied to this answer.
      if (answer.status == 206 && whole->etag.empty()) whole->etag = answer.etag;
      // Bytes of the same file add up to the same size under the same ETag; a server whose
      // file grew, shrank or changed under the range asked for is not trusted with the rest.
      const bool other_size = answer.status == 206 && answer.total_size != size;
      other_file = answer.status == 206 && !answer.etag.empty() && answer.etag != whole->etag;
      if (other_size || other_file) {
        Failure other;
        other.kind = Failure::Kind::RangeMismatch;
        other.status = answer.status;
        other.reason = "bytes " + std::to_string(rest.offset) + "-" + std::to_string(size - 1) +
                       "/" + (answer.total_size ? std::to_string(*answer.total_size) : "*") +
                       (other_file ? ", ETag " + answer.etag : "");
        other.answer = answer;
        got = std::unexpected(other);
      } else if (got) {
        return *whole;
      }
    } else {
      got = platform::https::get_file(target, limits, keeping, telling, resume.from_first_byte);
      if (got) return *got;
      if (may_start_over && got.error().answer.status == 200 &&
          got.error().answer.total_size) {
        whole = got.error().answer;
        size = *whole->total_size;
      }
    }
    Failure failure = got.error();
    failure.received = at;

    // A 416: the file is now shorter than the bytes kept from an earlier start.
    const bool refused_range = failure.kind == Failure::Kind::RangeIgnored ||
                               failure.kind == Failure::Kind::RangeMismatch ||
                               (failure.kind == Failure::Kind::Status && failure.status == 416);
    if (refused_range && whole && may_start_over) {
      // A 200 to If-Range with another validator than the first answer's is a new file.
      const bool changed = other_file || (failure.kind == Failure::Kind::RangeIgnored &&
                                          !whole->etag.empty() &&
                                          failure.answer.etag != whole->etag);
      std::string line =
          changed ? std::string("⚠️  El archivo cambio en el servidor despues de la "
                                "interrupcion. Se descarga de nuevo completo...\n")
                  : util::format("⚠️  El servidor no permite reanudar la descarga: {}. Se "
                                 "descarga de nuevo completa...\n",
                                 failure.text());
      if (auto dropped = start_over(line)) return std::unexpected(*dropped);
      continue;
    }
    if (!broke_off(failure) || !whole || at == 0) return std::unexpected(failure);
    // Every announced byte came and only the end of the answer broke: nothing is missing.
    if (at == size) return *whole;
    if (resumes >= resume.max_resumes) return std::unexpected(failure);
    if (whole->strong_etag().empty()) {
      // Without a strong validator the rest cannot be tied to the kept bytes: a range of a
      // file replaced in between would be taken for theirs. Only the whole file is safe.
      if (auto dropped = start_over(util::format(
              "⚠️  El servidor no permite reanudar la descarga interrumpida en {} de {} bytes "
              "({}): no identifica el archivo con un ETag fuerte. Se descarga de nuevo "
              "completa...\n",
              at, size, failure.text())))
        return std::unexpected(*dropped);
      continue;
    }
    ++resumes;
    say(util::format(
        "⚠️  Descarga interrumpida en {} de {} bytes: {}. Reanudando (intento {} de {})...\n", at,
        size, failure.text(), resumes, resume.max_resumes));
  }
}

}  // namespace retrieval
