#include "signing/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/crypto.h"
#include "platform/unicode.h"
#include "util/format.h"

namespace signing {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::array<uint8_t, 2> kPrehashed = {'E', 'D'};
constexpr std::array<uint8_t, 2> kLegacy = {'E', 'd'};
constexpr size_t kPublicKeyBytes = 2 + 8 + 32;
constexpr size_t kSignatureLineBytes = 2 + 8 + 64;

Error error(ErrorKind kind, std::string reason) {
  return Error{kind, std::move(reason)};
}

// libsodium picks its fastest BLAKE2b and Ed25519 code for this processor in sodium_init();
// without it everything still works, on the slower portable code. It is safe to call often.
void init_sodium() {
  [[maybe_unused]] static const int once = sodium_init();
}

// Strict base64 (standard alphabet, with padding), as minisign writes it. Nullopt when the
// text is not that; otherwise the bytes, whatever their number.
std::optional<std::vector<uint8_t>> decode_base64(std::string_view text) {
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  if (text.empty() || sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr,
                                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// Splits off the next line, without its LF or CRLF. Nullopt when nothing is left.
std::optional<std::string_view> next_line(std::string_view& rest) {
  if (rest.empty()) return std::nullopt;
  size_t end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

template <size_t N>
void copy_to(std::array<uint8_t, N>& out, const uint8_t* from) {
  std::memcpy(out.data(), from, N);
}

}  // namespace

std::string key_id_text(std::span<const uint8_t, 8> key_id) {
  // minisign stores the ID little-endian and prints it as a 64-bit number.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (size_t i = key_id.size(); i-- > 0;) {
    text += kHex[key_id[i] >> 4];
    text += kHex[key_id[i] & 0xF];
  }
  return text;
}

std::expected<PublicKey, Error> parse_public_key(std::string_view base64_line) {
  auto bytes = decode_base64(base64_line);
  if (!bytes || bytes->size() != kPublicKeyBytes || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return std::unexpected(
        error(ErrorKind::BadPublicKey, "la clave pública incorporada no es una clave de minisign"));
  }
  PublicKey key;
  copy_to(key.key_id, bytes->data() + 2);
  copy_to(key.key, bytes->data() + 10);
  return key;
}

std::expected<Signature, Error> parse_signature(std::string_view file_contents) {
  auto damaged = [](std::string what) {
    return std::unexpected(error(ErrorKind::BadSignatureFile, "el archivo de firma " + what));
  };
  if (file_contents.size() > kMaxSignatureFileBytes) {
    return damaged(util::format("es demasiado grande (más de {} bytes)", kMaxSignatureFileBytes));
  }
  if (file_contents.empty()) return damaged("está vacío");

  std::string_view rest = file_contents;
  auto untrusted = next_line(rest);
  auto signature_line = next_line(rest);
  auto trusted = next_line(rest);
  auto global_line = next_line(rest);
  if (!global_line || global_line->empty()) {
    return damaged("está incompleto: le faltan líneas");
  }
  if (!untrusted->starts_with(kUntrustedPrefix)) {
    return damaged("no empieza por \"untrusted comment: \"");
  }
  if (!trusted->starts_with(kTrustedPrefix)) {
    return damaged("no tiene la línea \"trusted comment: \" en su sitio");
  }

  auto sig_bytes = decode_base64(*signature_line);
  if (!sig_bytes) return damaged("tiene una línea de firma que no es base64 válido");
  if (sig_bytes->size() != kSignatureLineBytes) {
    return damaged(util::format("tiene una línea de firma de {} bytes en lugar de {}",
                                sig_bytes->size(), kSignatureLineBytes));
  }
  auto global_bytes = decode_base64(*global_line);
  if (!global_bytes) return damaged("tiene una firma global que no es base64 válido");
  if (global_bytes->size() != 64) {
    return damaged(
        util::format("tiene una firma global de {} bytes en lugar de 64", global_bytes->size()));
  }

  Signature sig;
  copy_to(sig.algorithm, sig_bytes->data());
  if (sig.algorithm != kPrehashed && sig.algorithm != kLegacy) {
    return damaged("usa un algoritmo de firma desconocido");
  }
  copy_to(sig.key_id, sig_bytes->data() + 2);
  copy_to(sig.signature, sig_bytes->data() + 10);
  sig.trusted_comment = std::string(trusted->substr(kTrustedPrefix.size()));
  copy_to(sig.global_signature, global_bytes->data());
  sig.raw = std::string(file_contents);
  return sig;
}

struct FileHasher::State {
  // The system's BLAKE2b-512 where it has a faster one (the package's hash costs about as
  // much as receiving it); libsodium's `state` otherwise.
  std::optional<platform::crypto::Blake2b512> system;
  bool system_failed = false;
  crypto_generichash_state state;
};

FileHasher::FileHasher() : state_(std::make_unique<State>()) {
  static_assert(kHashBytes == platform::crypto::Blake2b512::kDigestSize);
  if (auto system = platform::crypto::Blake2b512::create()) {
    state_->system.emplace(std::move(*system));
    return;
  }
  init_sodium();
  crypto_generichash_init(&state_->state, nullptr, 0, kHashBytes);
}
FileHasher::FileHasher(FileHasher&&) noexcept = default;
FileHasher& FileHasher::operator=(FileHasher&&) noexcept = default;
FileHasher::~FileHasher() = default;

void FileHasher::update(std::span<const uint8_t> bytes) {
  if (state_->system) {
    if (!state_->system->update(bytes)) state_->system_failed = true;
    return;
  }
  crypto_generichash_update(&state_->state, bytes.data(), bytes.size());
}

FileHash FileHasher::finish() {
  FileHash hash{};
  if (state_->system) {
    // Should the system's hash ever fail (libcrypto's does not, short of a broken
    // installation), the hash stays all zeros, which no signature matches.
    auto done = state_->system->finish();
    if (done && !state_->system_failed) hash = *done;
    return hash;
  }
  crypto_generichash_final(&state_->state, hash.data(), hash.size());
  return hash;
}

ContentHasher::ContentHasher() : state_(std::make_unique<FileHasher::State>()) {
  init_sodium();
  crypto_generichash_init(&state_->state, nullptr, 0, kContentHashBytes);
}
ContentHasher::ContentHasher(ContentHasher&&) noexcept = default;
ContentHasher& ContentHasher::operator=(ContentHasher&&) noexcept = default;
ContentHasher::~ContentHasher() = default;

void ContentHasher::update(std::span<const uint8_t> bytes) {
  crypto_generichash_update(&state_->state, bytes.data(), bytes.size());
}

ContentHash ContentHasher::finish() {
  ContentHash hash{};
  crypto_generichash_final(&state_->state, hash.data(), hash.size());
  return hash;
}

namespace {

std::expected<void, Error> check_key_id(const PublicKey& key, const Signature& signature) {
  if (signature.key_id == key.key_id) return {};
  return std::unexpected(error(
      ErrorKind::OtherKey, util::format("la firma es de otra clave (ID {}; se esperaba {})",
                                        key_id_text(signature.key_id), key_id_text(key.key_id))));
}

// The global signature covers the file's signature and the trusted comment together, so a
// comment cannot be moved onto another signature or edited.
std::expected<void, Error> check_global_signature(const PublicKey& key,
                                                  const Signature& signature) {
  std::vector<uint8_t> signed_comment(signature.signature.begin(), signature.signature.end());
  signed_comment.insert(signed_comment.end(), signature.trusted_comment.begin(),
                        signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), signed_comment.data(),
                                  signed_comment.size(), key.key.data()) != 0) {
    return std::unexpected(
        error(ErrorKind::CommentMismatch, "el comentario de confianza no coincide con su firma"));
  }
  return {};
}

}  // namespace

std::expected<void, Error> verify(const PublicKey& key, const Signature& signature,
                                  const FileHash& file_hash) {
  init_sodium();
  if (auto same_key = check_key_id(key, signature); !same_key) return same_key;
  if (signature.algorithm == kLegacy) {
    return std::unexpected(error(ErrorKind::Legacy,
                                 "la firma tiene la forma antigua de minisign (\"Ed\", sobre "
                                 "el archivo entero), que no se acepta; hay que firmar sin -l"));
  }
  if (signature.algorithm != kPrehashed) {
    return std::unexpected(
        error(ErrorKind::BadSignatureFile, "el archivo de firma usa un algoritmo desconocido"));
  }
  if (crypto_sign_verify_detached(signature.signature.data(), file_hash.data(), file_hash.size(),
                                  key.key.data()) != 0) {
    return std::unexpected(
        error(ErrorKind::ContentMismatch, "el contenido del paquete no coincide con la firma"));
  }
  return check_global_signature(key, signature);
}

std::expected<void, Error> verify_comment(const PublicKey& key, const Signature& signature) {
  init_sodium();
  if (auto same_key = check_key_id(key, signature); !same_key) return same_key;
  return check_global_signature(key, signature);
}

std::expected<Signature, Error> check_signature(std::string_view public_key_line,
                                                std::string_view minisig_contents,
                                                const FileHash& file_hash) {
  auto key = parse_public_key(public_key_line);
  if (!key) return std::unexpected(key.error());
  auto signature = parse_signature(minisig_contents);
  if (!signature) return std::unexpected(signature.error());
  if (auto checked = verify(*key, *signature, file_hash); !checked) {
    return std::unexpected(checked.error());
  }
  return signature;
}

std::string printable_comment(std::string_view trusted_comment) {
  std::string out = platform::printable(trusted_comment);
  // Tabs separate minisign's own fields; spaces keep the comment on one tidy line.
  std::ranges::replace(out, '\t', ' ');
  return out;
}

namespace {

// Where one of the comment's "<name><number>" fields lies: [begin, end) and its value.
struct NumberField {
  size_t begin = 0;
  size_t end = 0;
  int64_t value = 0;
};

constexpr std::string_view kTimestampField = "timestamp:";
constexpr std::string_view kRolloutField = "rollout:";

// Calls `each(begin, end)` for every field of the comment (fields are separated by tabs, as
// minisign writes them, or spaces) until it returns true.
template <typename Each>
void for_each_field(std::string_view comment, Each each) {
  size_t begin = 0;
  while (begin < comment.size()) {
    size_t end = comment.find_first_of("\t ", begin);
    if (end == std::string_view::npos) end = comment.size();
    if (each(begin, end)) return;
    begin = end + 1;
  }
}

// The first field `name` followed by nothing but 1 to `max_digits` decimal digits.
std::optional<NumberField> find_number_field(std::string_view comment, std::string_view name,
                                             size_t max_digits) {
  std::optional<NumberField> found;
  for_each_field(comment, [&](size_t begin, size_t end) {
    std::string_view field = comment.substr(begin, end - begin);
    if (!field.starts_with(name)) return false;
    std::string_view digits = field.substr(name.size());
    if (digits.empty() || digits.size() > max_digits ||
        !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    int64_t value = 0;
    for (char c : digits) value = value * 10 + (c - '0');
    found = NumberField{begin, end, value};
    return true;
  });
  return found;
}

// Up to 18 digits always fit an int64_t; seconds since 1970 need 10 for centuries.
std::optional<NumberField> find_timestamp(std::string_view comment) {
  return find_number_field(comment, kTimestampField, 18);
}

// A count of hours up to kMaxRolloutHours; more digits than that takes is no count.
std::optional<NumberField> find_rollout(std::string_view comment) {
  auto field = find_number_field(comment, kRolloutField, 6);
  if (field && field->value > kMaxRolloutHours) return std::nullopt;
  return field;
}

// The comment without `field` and one of the separators around it: the one after it, or,
// at the end of the comment, the one before it.
std::string without_field(std::string_view comment, const NumberField& field) {
  size_t begin = field.begin;
  size_t end = field.end;
  if (end < comment.size()) {
    ++end;
  } else if (begin > 0) {
    --begin;
  }
  std::string rest(comment.substr(0, begin));
  rest += comment.substr(end);
  return rest;
}

}  // namespace

std::optional<int64_t> comment_timestamp(std::string_view trusted_comment) {
  auto field = find_timestamp(trusted_comment);
  if (!field) return std::nullopt;
  return field->value;
}

Rollout comment_rollout(std::string_view trusted_comment) {
  if (auto field = find_rollout(trusted_comment))
    return Rollout{Rollout::Kind::Hours, field->value, {}};
  Rollout rollout;
  for_each_field(trusted_comment, [&](size_t begin, size_t end) {
    std::string_view field = trusted_comment.substr(begin, end - begin);
    if (!field.starts_with(kRolloutField)) return false;
    rollout = Rollout{Rollout::Kind::Malformed, 0, printable_comment(field)};
    return true;
  });
  return rollout;
}

std::string shown_comment(std::string_view trusted_comment) {
  // The fields only the updater reads: the time, and the stages of the release.
  std::string rest(trusted_comment);
  if (auto field = find_timestamp(rest)) rest = without_field(rest, *field);
  if (auto field = find_rollout(rest)) rest = without_field(rest, *field);
  // A comment that is nothing but those is shown as it is, rather than as nothing.
  if (rest.find_first_not_of("\t ") == std::string::npos) return printable_comment(trusted_comment);
  return printable_comment(rest);
}

std::optional<std::string> rollback_reason(std::string_view installed_comment,
                                           std::string_view fresh_comment) {
  auto installed = comment_timestamp(installed_comment);
  if (!installed) return std::nullopt;
  auto fresh = comment_timestamp(fresh_comment);
  if (!fresh)
    return util::format("la firma no lleva fecha (timestamp:) y la instalada sí ({})", *installed);
  if (*fresh < *installed)
    return util::format("la firma es más antigua que la instalada ({} < {})", *fresh, *installed);
  return std::nullopt;
}

}  // namespace signing
