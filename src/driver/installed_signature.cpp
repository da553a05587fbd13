#include "driver/installed_signature.h"

#include <optional>
#include <vector>

#include "platform/console.h"
#include "platform/fs.h"
#include "signing/minisign.h"
#include "util/format.h"

namespace driver {

namespace {

// The record as written, or nothing when it cannot be read or is too large to be one.
std::optional<std::string> read_record(const std::string& path) {
  auto file = platform::open_for_read(path);
  if (!file) return std::nullopt;
  std::vector<uint8_t> buf(signing::kMaxSignatureFileBytes + 1);
  size_t got = 0;
  while (got < buf.size()) {
    auto n = file->read(std::span<uint8_t>(buf.data() + got, buf.size() - got));
    if (!n) return std::nullopt;
    if (*n == 0) break;
    got += *n;
  }
  if (got > signing::kMaxSignatureFileBytes) return std::nullopt;
  return std::string(buf.begin(), buf.begin() + static_cast<long>(got));
}

// The signature, when it is well formed and the vendor's.
std::optional<signing::Signature> vendors(const signing::PublicKey& key, std::string_view raw) {
  auto signature = signing::parse_signature(raw);
  if (!signature || !signing::verify_comment(key, *signature)) return std::nullopt;
  return std::move(*signature);
}

}  // namespace

PackageVerdict judge_package_signature(const std::string& fetched, const std::string& exe_path,
                                       const UpdaterSettings& settings) {
  PackageVerdict changed;
  auto key = signing::parse_public_key(settings.signing_key);
  if (!key) return changed;
  std::optional<signing::Signature> fresh = vendors(*key, fetched);
  if (!fresh) return changed;
  std::optional<std::string> record = read_record(settings.signature_record);
  if (!record) return changed;
  // The launch needs the executable: one that went missing is installed again.
  if (*record == fetched && platform::path_exists(exe_path))
    return {PackageVerdict::Kind::Unchanged, signing::printable_comment(fresh->trusted_comment)};

  std::optional<signing::Signature> installed = vendors(*key, *record);
  if (!installed) return changed;
  auto fresh_time = signing::comment_timestamp(fresh->trusted_comment);
  auto installed_time = signing::comment_timestamp(installed->trusted_comment);
  if (fresh_time && installed_time && *fresh_time < *installed_time) {
    return {PackageVerdict::Kind::Older,
            util::format("la firma es más antigua que la instalada ({} < {})", *fresh_time,
                         *installed_time)};
  }
  return changed;
}

void record_installed_signature(const std::string& raw, const UpdaterSettings& settings) {
  if (auto written = platform::write_file(settings.signature_record, raw); !written) {
    console::err(util::format("No se pudo guardar la firma instalada en {}: {}\n",
                              settings.signature_record, written.error().text()));
  }
}

}  // namespace driver
