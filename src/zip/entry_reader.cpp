#include "zip/entry_reader.h"

#include <array>
#include <cstring>
#include <memory>
#include <optional>

#include "zip/aes_crypto.h"
#include "zip/checksum.h"
#include "zip/codecs.h"
#include "zip/format.h"
#include "zip/io.h"
#include "zip/traditional_crypto.h"

namespace zip {
namespace {

std::unexpected<Error> invalid(std::string reason) {
  return std::unexpected(Error{ErrorKind::Invalid, std::move(reason)});
}
std::unexpected<Error> unsupported(std::string reason) {
  return std::unexpected(Error{ErrorKind::Unsupported, std::move(reason)});
}

// Compressed bytes are read this much at a time; the plain bytes go straight into the
// caller's buffer. Large reads keep the calls into the system (reading, and decrypting
// through the crypto provider) few against the bytes they move.
constexpr size_t kInputBufferSize = 64 * 1024;

}  // namespace

struct EntryReader::Impl {
  ByteSource* file = nullptr;
  uint64_t next_offset = 0;  // where the next compressed bytes are read from
  uint64_t remaining = 0;    // compressed bytes not read yet
  // Not cleared: only bytes fill() has read are ever looked at, and clearing 64 KiB for
  // every entry showed in the profile of a package of many small ones.
  std::array<uint8_t, kInputBufferSize> input;
  size_t input_pos = 0;
  size_t input_len = 0;

  std::optional<TraditionalDecryptor> traditional;
  std::optional<AesDecryptor> aes;
  uint64_t auth_code_offset = 0;

  std::unique_ptr<Decoder> decoder;
  uint64_t expected_size = 0;
  uint64_t produced = 0;
  bool check_crc = true;
  uint32_t expected_crc = 0;
  uint32_t crc = 0;

  bool done = false;
  std::optional<Error> failure;

  // Moves unread input to the front and reads more behind it, decrypting the new bytes.
  std::expected<void, Error> fill() {
    if (input_pos > 0) {
      std::memmove(input.data(), input.data() + input_pos, input_len - input_pos);
      input_len -= input_pos;
      input_pos = 0;
    }
    size_t n = static_cast<size_t>(std::min<uint64_t>(input.size() - input_len, remaining));
    if (n == 0) return {};
    auto fresh = std::span(input).subspan(input_len, n);
    if (auto r = read_exact_at(*file, next_offset, fresh); !r) return r;
    next_offset += n;
    remaining -= n;
    input_len += n;
    if (traditional) traditional->decrypt(fresh);
    if (aes) return aes->decrypt(fresh);
    return {};
  }

  // The first `n` plain bytes (a codec's header), taken from the input.
  std::expected<std::span<const uint8_t>, Error> take(size_t n) {
    if (input_len - input_pos < n) {
      if (auto r = fill(); !r) return std::unexpected(r.error());
    }
    if (input_len - input_pos < n) return invalid("Truncated codec header");
    auto bytes = std::span<const uint8_t>(input).subspan(input_pos, n);
    input_pos += n;
    return bytes;
  }

  // The stream has ended: the checks that need all of the data.
  std::expected<void, Error> finish() {
    if (aes) {
      // The code covers every encrypted byte, also any the codec left unread.
      while (remaining > 0) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(input.size(), remaining));
        auto chunk = std::span(input).first(n);
        if (auto r = read_exact_at(*file, next_offset, chunk); !r) return r;
        if (auto r = aes->authenticate(chunk); !r) return r;
        next_offset += n;
        remaining -= n;
      }
      std::array<uint8_t, AesDecryptor::kAuthCodeSize> code{};
      if (auto r = read_exact_at(*file, auth_code_offset, code); !r) return r;
      auto ok = aes->check(code);
      if (!ok) return std::unexpected(ok.error());
      if (!*ok) return std::unexpected(Error{ErrorKind::Io, "AES authentication code mismatch"});
    }
    if (produced != expected_size) {
      return std::unexpected(Error{ErrorKind::Io, "Entry data shorter than its recorded size"});
    }
    if (check_crc && crc != expected_crc) {
      return std::unexpected(Error{ErrorKind::Io, "CRC-32 mismatch"});
    }
    return {};
  }

  std::expected<size_t, Error> read(std::span<uint8_t> buf) {
    for (;;) {
      if (input_pos == input_len && remaining > 0) {
        if (auto r = fill(); !r) return std::unexpected(r.error());
      }
      bool in_end = remaining == 0;
      auto in = std::span<const uint8_t>(input).subspan(input_pos, input_len - input_pos);
      auto step = decoder->decode(in, in_end, buf);
      if (!step) return std::unexpected(Error{ErrorKind::Io, step.error()});
      if (step->consumed > in.size() || step->produced > buf.size()) {
        return std::unexpected(Error{ErrorKind::Io, "Decoder overran its buffers"});
      }
      input_pos += step->consumed;
      produced += step->produced;
      if (produced > expected_size) {
        return std::unexpected(Error{ErrorKind::Io, "Entry data longer than its recorded size"});
      }
      if (check_crc) crc = crc32_update(crc, buf.first(step->produced));
      if (step->finished) {
        if (auto r = finish(); !r) return std::unexpected(r.error());
        done = true;
        return step->produced;
      }
      if (step->produced > 0) return step->produced;
      if (step->consumed == 0) {
        // Some decoders take input only in whole pieces: give them more behind what they
        // left, while there is room and more to read.
        if (remaining > 0 && (input_pos > 0 || input_len < input.size())) {
          if (auto r = fill(); !r) return std::unexpected(r.error());
          continue;
        }
        if (in_end) return std::unexpected(Error{ErrorKind::Io, "Compressed data ends early"});
        return std::unexpected(Error{ErrorKind::Io, "Decoder made no progress"});
      }
    }
  }
};

EntryReader::EntryReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EntryReader::EntryReader(EntryReader&&) noexcept = default;
EntryReader& EntryReader::operator=(EntryReader&&) noexcept = default;
EntryReader::~EntryReader() = default;

std::expected<size_t, Error> EntryReader::read(std::span<uint8_t> buf) {
  Impl& s = *impl_;
  if (s.failure) return std::unexpected(*s.failure);
  if (s.done || buf.empty()) return 0;
  auto n = s.read(buf);
  if (!n) s.failure = n.error();
  return n;
}

std::expected<EntryReader, Error> open_entry_reader(ByteSource& file, uint64_t file_size,
                                                    const EntryRecord& record,
                                                    std::span<const uint8_t> password) {
  if (record.flags & (format::kFlagStrongEncryption | format::kFlagMaskedHeaders)) {
    return unsupported("Unsupported encryption");
  }
  if (record.header_method == kMethodAes) {
    if (!record.encrypted) return invalid("AES entry not marked as encrypted");
    if (!record.aes) return invalid("Missing AES extra field");
    if (record.aes->vendor_version != 1 && record.aes->vendor_version != 2) {
      return unsupported("Unsupported AES version");
    }
    if (AesDecryptor::salt_size(record.aes->strength) == 0) {
      return unsupported("Unsupported AES strength");
    }
  }

  // The local header repeats much of the central one; only its own name and extra lengths
  // matter here (they differ from the central ones, for example when the extra fields do).
  uint8_t local[format::kLocalHeaderSize];
  if (record.local_header_offset > file_size ||
      file_size - record.local_header_offset < format::kLocalHeaderSize) {
    return invalid("Invalid local header");
  }
  if (auto r = read_exact_at(file, record.local_header_offset, local); !r) {
    return std::unexpected(r.error());
  }
  if (format::le32(local) != format::kLocalHeaderSignature) return invalid("Invalid local header");
  uint16_t local_time = format::le16(local + 10);
  uint64_t data_offset = record.local_header_offset + format::kLocalHeaderSize +
                         format::le16(local + 26) + format::le16(local + 28);
  if (data_offset > file_size || record.compressed_size > file_size - data_offset) {
    return invalid("Entry data outside the file");
  }

  auto impl = std::make_unique_for_overwrite<EntryReader::Impl>();
  impl->file = &file;
  impl->next_offset = data_offset;
  impl->remaining = record.compressed_size;
  impl->expected_size = record.uncompressed_size;
  impl->expected_crc = record.crc32;

  if (record.encrypted) {
    if (password.empty()) return invalid("Entry is encrypted and no password was given");
    if (record.aes) {
      size_t salt_size = AesDecryptor::salt_size(record.aes->strength);
      size_t overhead = salt_size + AesDecryptor::kVerifierSize + AesDecryptor::kAuthCodeSize;
      if (impl->remaining < overhead) return invalid("Truncated AES data");
      std::array<uint8_t, 16 + AesDecryptor::kVerifierSize> head{};
      auto salt_and_verifier = std::span(head).first(salt_size + AesDecryptor::kVerifierSize);
      if (auto r = read_exact_at(file, data_offset, salt_and_verifier); !r) {
        return std::unexpected(r.error());
      }
      auto aes =
          AesDecryptor::create(record.aes->strength, password, salt_and_verifier.first(salt_size),
                               salt_and_verifier.subspan(salt_size));
      if (!aes) return std::unexpected(aes.error());
      impl->aes.emplace(std::move(*aes));
      impl->next_offset += salt_and_verifier.size();
      impl->remaining -= overhead;
      impl->auth_code_offset = data_offset + record.compressed_size - AesDecryptor::kAuthCodeSize;
      // AE-2 leaves the CRC out (it would tell about the plain text); the code covers it.
      impl->check_crc = record.aes->vendor_version == 1;
    } else {
      if (impl->remaining < TraditionalDecryptor::kHeaderSize) {
        return invalid("Truncated encryption header");
      }
      std::array<uint8_t, TraditionalDecryptor::kHeaderSize> head{};
      if (auto r = read_exact_at(file, data_offset, head); !r) return std::unexpected(r.error());
      impl->traditional.emplace(password);
      impl->traditional->decrypt(head);
      // The header's last byte repeats the CRC's high byte; writers that stream (and write
      // the CRC only after the data) use the high byte of the modification time instead.
      // Some of those still use the CRC's, so either passes for them.
      bool crc_matches = head.back() == static_cast<uint8_t>(record.crc32 >> 24);
      bool time_matches = head.back() == static_cast<uint8_t>(local_time >> 8);
      bool streamed = (record.flags & format::kFlagDataDescriptor) != 0;
      if (!crc_matches && !(streamed && time_matches)) return invalid("Wrong password");
      impl->next_offset += head.size();
      impl->remaining -= head.size();
    }
  }

  std::span<const uint8_t> codec_header;
  if (size_t n = codec_header_size(record.method); n > 0) {
    auto header = impl->take(n);
    if (!header) return std::unexpected(header.error());
    codec_header = *header;
  }
  auto decoder = make_decoder(record.method, record.flags, record.uncompressed_size, codec_header);
  if (!decoder) return std::unexpected(decoder.error());
  impl->decoder = std::move(*decoder);
  return EntryReader(std::move(impl));
}

}  // namespace zip
