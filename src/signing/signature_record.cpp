#include "signing/signature_record.h"

#include <cstdint>
#include <span>
#include <vector>

#include "platform/fs.h"

namespace retrieval {

std::optional<std::string> read_record_bytes(const std::string& path) {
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

std::optional<signing::Signature> read_signature_record(const std::string& path,
                                                        std::string_view key_line) {
  auto key = signing::parse_public_key(key_line);
  if (!key) return std::nullopt;
  std::optional<std::string> raw = read_record_bytes(path);
  if (!raw) return std::nullopt;
  auto signature = signing::parse_signature(*raw);
  // The comment, and so its time, counts only when the vendor signed it.
  if (!signature || !signing::verify_comment(*key, *signature)) return std::nullopt;
  return std::move(*signature);
}

std::optional<std::string> rollback_against_record(const std::string& path,
                                                   std::string_view key_line,
                                                   const signing::Signature& fresh) {
  std::optional<signing::Signature> recorded = read_signature_record(path, key_line);
  if (!recorded) return std::nullopt;
  return signing::rollback_reason(recorded->trusted_comment, fresh.trusted_comment);
}

std::expected<void, platform::SysError> write_signature_record(const std::string& path,
                                                               std::string_view raw) {
  return platform::write_file(path, raw);
}

}  // namespace retrieval
