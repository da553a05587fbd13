/*
 * Builds the decoder for a compression method and puts zlib, libbz2, liblzma and libzstd behind
 * one incremental interface. make_decoder picks the class and sets up its library state; a failure
 * there is an Error with a kind, while a failure later in decode() is plain text. The library
 * state carries the progress between decode() calls, but the buffers belong to the caller and are
 * set anew on each call. A step reports how much it consumed and produced, so the caller must
 * offer unconsumed bytes again and stop once finished is set.
 */
#include "zip/codecs.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "zip/deflate64.h"
#include "zip/format.h"
#include "zip/ppmd.h"

namespace zip {
namespace {

std::unexpected<std::string> fail(std::string reason) {
  return std::unexpected(std::move(reason));
}

// The C libraries count their buffers in unsigned int; larger spans are handed over in part.
unsigned int clamp_uint(size_t n) {
  // A 5 GiB span gives 4294967295 here; the rest is not counted as consumed, so it stays with the
  // caller for the next call.
  return static_cast<unsigned int>(std::min<size_t>(n, UINT_MAX));
}

class StoredDecoder final : public Decoder {
 public:
  std::expected<DecodeStep, std::string> decode(std::span<const uint8_t> in, bool in_end,
                                                std::span<uint8_t> out) override {
    // With 10 bytes in and room for 4, the step copies 4 and is not finished even at in_end,
    // because 6 bytes are still waiting.
    size_t n = std::min(in.size(), out.size());
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (n > 0) std::memcpy(out.data(), in.data(), n);
    return DecodeStep{.consumed = n, .produced = n, .finished = in_end && n == in.size()};
  }
};

class InflateDecoder final : public Decoder {
 public:
  InflateDecoder() = default;
  ~InflateDecoder() override {
    // inflateEnd is due only after a successful inflateInit2, hence the flag.
    if (ready_) inflateEnd(&z_);
  }
  bool init() {
    ready_ = inflateInit2(&z_, -MAX_WBITS) == Z_OK;  // raw Deflate, no zlib wrapper
    return ready_;
  }

  std::expected<DecodeStep, std::string> decode(std::span<const uint8_t> in, bool,
                                                std::span<uint8_t> out) override {
    // zlib declares next_in without const unless told otherwise; inflate only reads from it.
    z_.next_in = const_cast<Bytef*>(in.data());
    z_.avail_in = clamp_uint(in.size());
    z_.next_out = out.data();
    z_.avail_out = clamp_uint(out.size());
    int ret = inflate(&z_, Z_NO_FLUSH);
    // The counts are taken against the clamped sizes, since that is what avail_in and avail_out
    // started from: 8192 offered with 192 left means 8000 consumed.
    DecodeStep step{.consumed = in.size() > 0 ? clamp_uint(in.size()) - z_.avail_in : 0,
                    .produced = clamp_uint(out.size()) - z_.avail_out};
    // Z_BUF_ERROR only says that these buffers allowed no progress, so it passes as a step of 0
    // and 0. Bytes after the end of the stream stay unconsumed.
    if (ret == Z_STREAM_END) {
      step.finished = true;
    } else if (ret != Z_OK && ret != Z_BUF_ERROR) {
      return fail("Corrupt Deflate data");
    }
    return step;
  }

 private:
  z_stream z_{};
  bool ready_ = false;
};

class Bzip2Decoder final : public Decoder {
 public:
  ~Bzip2Decoder() override {
    if (ready_) BZ2_bzDecompressEnd(&bz_);
  }
  bool init() {
    // The zeros select no diagnostic output and the faster algorithm, which takes more memory than
    // the small one.
    ready_ = BZ2_bzDecompressInit(&bz_, 0, 0) == BZ_OK;
    return ready_;
  }

  std::expected<DecodeStep, std::string> decode(std::span<const uint8_t> in, bool,
                                                std::span<uint8_t> out) override {
    bz_.next_in = const_cast<char*>(reinterpret_cast<const char*>(in.data()));
    bz_.avail_in = clamp_uint(in.size());
    bz_.next_out = reinterpret_cast<char*>(out.data());
    bz_.avail_out = clamp_uint(out.size());
    int ret = BZ2_bzDecompress(&bz_);
    DecodeStep step{.consumed = clamp_uint(in.size()) - bz_.avail_in,
                    .produced = clamp_uint(out.size()) - bz_.avail_out};
    // libbz2 reports BZ_OK even when a call could not move, so there is no counterpart to
    // Z_BUF_ERROR here. Calling again after BZ_STREAM_END is a sequence error and would be
    // reported as corrupt data.
    if (ret == BZ_STREAM_END) {
      step.finished = true;
    } else if (ret != BZ_OK) {
      return fail(ret == BZ_MEM_ERROR ? "Out of memory for BZip2 data" : "Corrupt BZip2 data");
    }
    return step;
  }

 private:
  bz_stream bz_{};
  bool ready_ = false;
};

// liblzma for both the raw LZMA streams of method 14 and the .xz streams of method 95.
class LzmaStreamDecoder final : public Decoder {
 public:
  explicit LzmaStreamDecoder(const char* name) : name_(name) {}
  // lzma_end accepts a stream that is still at LZMA_STREAM_INIT, so no flag is needed when setup
  // failed.
  ~LzmaStreamDecoder() override { lzma_end(&strm_); }
  // The factories below set up the coder through this pointer; decode() works only after that.
  lzma_stream* stream() { return &strm_; }

  std::expected<DecodeStep, std::string> decode(std::span<const uint8_t> in, bool,
                                                std::span<uint8_t> out) override {
    strm_.next_in = in.data();
    strm_.avail_in = in.size();
    strm_.next_out = out.data();
    strm_.avail_out = out.size();
    // LZMA_RUN is enough even for the last input, because the end is found from the stream itself
    // or from the size given at setup, not from in_end.
    lzma_ret ret = lzma_code(&strm_, LZMA_RUN);
    DecodeStep step{.consumed = in.size() - strm_.avail_in,
                    .produced = out.size() - strm_.avail_out};
    switch (ret) {
      case LZMA_OK:
      case LZMA_BUF_ERROR:  // no progress possible: the caller sees 0 and 0
        break;
      case LZMA_STREAM_END:
        step.finished = true;
        break;
      case LZMA_MEM_ERROR:
      case LZMA_MEMLIMIT_ERROR:
        return fail(std::string("Out of memory for ") + name_ + " data");
      case LZMA_OPTIONS_ERROR:
        return fail(std::string("Unsupported ") + name_ + " options");
      default:
        return fail(std::string("Corrupt ") + name_ + " data");
    }
    return step;
  }

 private:
  lzma_stream strm_ = LZMA_STREAM_INIT;
  // Not copied, so it must outlive the decoder; the factories pass string literals.
  const char* name_;
};

class ZstdDecoder final : public Decoder {
 public:
  // zstd accepts a null pointer here, so this also covers a failed init().
  ~ZstdDecoder() override { ZSTD_freeDStream(ds_); }
  bool init() {
    ds_ = ZSTD_createDStream();
    if (ds_ == nullptr) return false;
    // zstd's own default (128 MiB): what its command-line tool accepts without asking.
    return !ZSTD_isError(ZSTD_DCtx_setParameter(ds_, ZSTD_d_windowLogMax, 27));
  }

  std::expected<DecodeStep, std::string> decode(std::span<const uint8_t> in, bool in_end,
                                                std::span<uint8_t> out) override {
    // Both positions start at 0, so after the call they are the consumed and produced counts.
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    size_t ret = ZSTD_decompressStream(ds_, &output, &input);
    if (ZSTD_isError(ret)) {
      switch (ZSTD_getErrorCode(ret)) {
        case ZSTD_error_memory_allocation:
          return fail("Out of memory for Zstandard data");
        case ZSTD_error_frameParameter_windowTooLarge:
          return fail("Zstandard window too large");
        default:
          return fail("Corrupt Zstandard data");
      }
    }
    // 0 means a frame has ended and all of it is out. Writers may put several frames in a
    // row, so the stream ends where the input ends at a frame boundary. A call that did
    // nothing says nothing new (after a frame, zstd already waits for the next one).
    if (ret == 0 || input.pos > 0 || output.pos > 0) at_frame_end_ = ret == 0;
    // If the input runs out while zstd still holds output, the step is not finished; the next
    // call, with empty input, drains the rest, gets 0 and finishes.
    return DecodeStep{.consumed = input.pos,
                      .produced = output.pos,
                      .finished = in_end && input.pos == in.size() && at_frame_end_};
  }

 private:
  ZSTD_DStream* ds_ = nullptr;
  // Kept across calls because the last bytes may be consumed before in_end is known; the empty
  // call that follows then still finishes. It starts false, so an empty stream does not count as
  // complete.
  bool at_frame_end_ = false;
};

std::unexpected<Error> invalid(std::string reason) {
  return std::unexpected(Error{ErrorKind::Invalid, std::move(reason)});
}
std::unexpected<Error> unsupported(std::string reason) {
  return std::unexpected(Error{ErrorKind::Unsupported, std::move(reason)});
}

// Method 14 starts with a 4-byte header (the LZMA SDK version that wrote it, and the size
// of the properties, always 5), then the properties: lc/lp/pb in one byte and the
// dictionary size. Bit 1 of the flags says whether the stream ends with an end marker;
// otherwise it ends after exactly the entry's uncompressed size.
std::expected<std::unique_ptr<Decoder>, Error> make_lzma_decoder(uint16_t flags,
                                                                 uint64_t uncompressed_size,
                                                                 std::span<const uint8_t> header) {
  // The length is checked first because the reads below go up to byte 8.
  if (header.size() != 9 || format::le16(header.data() + 2) != 5) {
    return invalid("Invalid LZMA header");
  }
  unsigned props = header[4];
  if (props >= 9 * 5 * 5) return invalid("Invalid LZMA header");
  lzma_options_lzma options{};
  // The byte is (pb * 5 + lp) * 9 + lc. For example 93 gives lc 3, lp 0 and pb 2. liblzma also
  // wants lc + lp to be at most 4, so 224 (lc 8, lp 4) passes the range check but is refused at
  // setup.
  options.lc = props % 9;
  options.lp = (props / 9) % 5;
  options.pb = props / 45;
  // The size is cut to the entry before it meets the limit: 1 GiB declared for a 100-byte entry
  // becomes 4096 and is accepted, while for a 4 GiB entry it stays 1 GiB and is refused. The cast
  // cannot lose bits, as the entry is then smaller than a 32-bit value.
  uint32_t dict_size = format::le32(header.data() + 5);
  // The decoder never looks further back than the entry's size.
  if (dict_size > uncompressed_size)
    dict_size = static_cast<uint32_t>(std::max<uint64_t>(uncompressed_size, 4096));
  // Catches a small declared size that the cut above left alone, such as 0 for a 10000-byte entry;
  // 4096 is the least LZMA allows.
  if (dict_size < 4096) dict_size = 4096;
  if (dict_size > kMaxLzmaDictionary) return unsupported("LZMA dictionary too large");
  options.dict_size = dict_size;
  // UINT64_MAX tells liblzma that the size is unknown, so only the end marker ends the stream.
  uint64_t size = (flags & format::kFlagLzmaEndMarker) ? UINT64_MAX : uncompressed_size;
  // With a known size this permits an end marker without requiring one.
  options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
  // liblzma takes the size in two halves: 5 GiB is low 0x40000000, high 1.
  options.ext_size_low = static_cast<uint32_t>(size);
  options.ext_size_high = static_cast<uint32_t>(size >> 32);

  auto decoder = std::make_unique<LzmaStreamDecoder>("LZMA");
  // The extended LZMA1 filter is the one that takes the size set above; LZMA_VLI_UNKNOWN closes
  // the list.
  lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_ret ret = lzma_raw_decoder(decoder->stream(), filters);
  if (ret == LZMA_MEM_ERROR)
    return std::unexpected(Error{ErrorKind::Io, "Out of memory for LZMA data"});
  if (ret != LZMA_OK) return unsupported("Unsupported LZMA options");
  return decoder;
}

std::expected<std::unique_ptr<Decoder>, Error> make_xz_decoder() {
  // The limit comes to 320 MiB. It is met in decode(), where block headers are read, and shows up
  // there as LZMA_MEMLIMIT_ERROR. Without the concatenation flag, decoding ends after the first
  // .xz stream.
  auto decoder = std::make_unique<LzmaStreamDecoder>("XZ");
  // The memory limit bounds what a block header can ask for, like the LZMA dictionary cap.
  if (lzma_stream_decoder(decoder->stream(), kMaxLzmaDictionary + (64u << 20), 0) != LZMA_OK) {
    return std::unexpected(Error{ErrorKind::Io, "Could not set up the XZ decoder"});
  }
  return decoder;
}

// T needs a default constructor and a bool init(). When init() fails, the decoder is destroyed
// here, so T's destructor must cope with a state that was not fully set up.
template <typename T>
std::expected<std::unique_ptr<Decoder>, Error> make_initialized(const char* name) {
  auto decoder = std::make_unique<T>();
  if (!decoder->init()) {
    return std::unexpected(
        Error{ErrorKind::Io, std::string("Could not set up the ") + name + " decoder"});
  }
  return decoder;
}

}  // namespace

// These sizes must agree with what make_decoder checks: it refuses an LZMA header that is not 9
// bytes and a PPMd header that is not 2.
size_t codec_header_size(uint16_t method) {
  switch (method) {
    case kMethodLzma:
      return 9;
    case kMethodPpmd:
      return 2;
    default:
      return 0;
  }
}

// Only LZMA uses the flags, and only LZMA and PPMd use the uncompressed size; the other methods
// find their end without them.
std::expected<std::unique_ptr<Decoder>, Error> make_decoder(uint16_t method, uint16_t flags,
                                                            uint64_t uncompressed_size,
                                                            std::span<const uint8_t> header) {
  switch (method) {
    case kMethodStored:
      return std::make_unique<StoredDecoder>();
    case kMethodDeflate:
      return make_initialized<InflateDecoder>("Deflate");
    case kMethodDeflate64:
      return make_deflate64_decoder();
    case kMethodBzip2:
      return make_initialized<Bzip2Decoder>("BZip2");
    case kMethodLzma:
      return make_lzma_decoder(flags, uncompressed_size, header);
    case kMethodZstd:
      return make_initialized<ZstdDecoder>("Zstandard");
    case kMethodXz:
      return make_xz_decoder();
    case kMethodPpmd: {
      if (header.size() != 2) return invalid("Invalid PPMd header");
      auto decoder = make_ppmd_decoder(format::le16(header.data()), uncompressed_size);
      // The PPMd factory gives a bare reason, which gets its error kind here.
      if (!decoder) return invalid(decoder.error());
      return std::move(*decoder);
    }
    default:
      return unsupported("Unsupported compression method " + std::to_string(method));
  }
}

}  // namespace zip
