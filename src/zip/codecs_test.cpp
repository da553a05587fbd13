/*
 * Checks the decoders against streams made by the compression libraries' own encoders.
 * method_cases compresses one sample text into a table of streams, and run pushes a stream through
 * a decoder in pieces of chosen sizes. Three tests share that table: intact streams must give the
 * sample back, while halved or damaged ones must not finish. The last test covers setups that
 * make_decoder has to refuse, and one it has to accept.
 */
#include "zip/codecs.h"

#include <bzlib.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <string>
#include <vector>

#include "zip/format.h"

namespace zip {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes sample_data() {
  std::string text;
  for (int i = 0; text.size() < 150000; ++i) {
    // The numbers run 0, 919, 838, 757 and so on, so lines differ yet share most of their text.
    // The result is the same on each run.
    text += "entry " + std::to_string(i * 7919 % 1000) + " of the package, version " +
            std::to_string(i % 13) + ".\n";
  }
  return Bytes(text.begin(), text.end());
}

Bytes raw_deflate(const Bytes& in) {
  z_stream z{};
  // Negative window bits give raw Deflate without the zlib wrapper, the form InflateDecoder
  // expects.
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // With deflateBound's room, a single Z_FINISH call can complete the stream; the bound depends on
  // the settings, so it is asked for after deflateInit2.
  Bytes out(deflateBound(&z, in.size()));
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

Bytes bzip2(const Bytes& in) {
  // libbz2 asks for 1% plus 600 bytes of headroom for the worst case: 152100 bytes for an input of
  // 150000.
  Bytes out(in.size() + in.size() / 100 + 600);
  // Goes in as the capacity and comes back as the compressed length.
  unsigned int size = static_cast<unsigned int>(out.size());
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &size,
                                     const_cast<char*>(reinterpret_cast<const char*>(in.data())),
                                     static_cast<unsigned int>(in.size()), 9, 0, 0),
            BZ_OK);
  out.resize(size);
  return out;
}

Bytes xz(const Bytes& in) {
  Bytes out(lzma_stream_buffer_bound(in.size()));
  size_t pos = 0;
  EXPECT_EQ(lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, in.data(), in.size(), out.data(),
                                    &pos, out.size()),
            LZMA_OK);
  out.resize(pos);
  return out;
}

Bytes zstd(const Bytes& in) {
  Bytes out(ZSTD_compressBound(in.size()));
  // The result is either a length or an error code in the same type, so it is checked before it is
  // used as a size.
  size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// The ZIP form of an LZMA stream: a 4-byte header (version, size of the properties), the
// 5 property bytes, then the stream, with or without the end marker.
struct ZipLzma {
  Bytes header, stream;
};
ZipLzma lzma_zip(const Bytes& in, bool end_marker, uint32_t dict_size = 1 << 20) {
  lzma_options_lzma options{};
  EXPECT_FALSE(lzma_lzma_preset(&options, 6));
  // Set after the preset, which fills in a dictionary size of its own.
  options.dict_size = dict_size;
  // For the encoder this flag decides whether the end marker is written.
  options.ext_flags = end_marker ? LZMA_LZMA1EXT_ALLOW_EOPM : 0;
  lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  ZipLzma result;
  // Bytes 2 and 3 hold the properties' size, 5, in little-endian order; the five zeros are
  // overwritten below.
  result.header = {0x10, 0x02, 0x05, 0x00, 0, 0, 0, 0, 0};
  lzma_filter props_filter = {LZMA_FILTER_LZMA1, &options};
  uint8_t props[5];
  EXPECT_EQ(lzma_properties_encode(&props_filter, props), LZMA_OK);
  std::copy(props, props + 5, result.header.begin() + 4);
  lzma_stream strm = LZMA_STREAM_INIT;
  EXPECT_EQ(lzma_raw_encoder(&strm, filters), LZMA_OK);
  // The extra 1024 bytes leave room for inputs that hardly shrink, such as the 3-byte one in
  // RejectsBadSetups, so one LZMA_FINISH call reaches the end.
  result.stream.resize(in.size() + 1024);
  strm.next_in = in.data();
  strm.avail_in = in.size();
  strm.next_out = result.stream.data();
  strm.avail_out = result.stream.size();
  EXPECT_EQ(lzma_code(&strm, LZMA_FINISH), LZMA_STREAM_END);
  result.stream.resize(strm.total_out);
  lzma_end(&strm);
  return result;
}

// Neither finished nor an error means that the decoder stopped making progress.
struct Decoded {
  Bytes out;
  bool finished = false;
  std::string error;
};

// Feeds `in` in pieces of `in_chunk` bytes into an output buffer of `out_chunk` bytes, the
// way the entry reader drives a decoder, until it finishes, fails or stops moving.
Decoded run(Decoder& decoder, const Bytes& in, size_t in_chunk, size_t out_chunk) {
  Decoded result;
  Bytes buf(out_chunk);
  size_t pos = 0;
  for (int stalls = 0; stalls < 2;) {
    // pos advances by what was consumed, so leftover bytes are offered again. Once the input is
    // used up, n is 0 and in_end stays true, which lets the decoder hand out output it still
    // holds.
    size_t n = std::min(in_chunk, in.size() - pos);
    bool in_end = pos + n == in.size();
    auto step = decoder.decode(std::span(in).subspan(pos, n), in_end, buf);
    if (!step) {
      result.error = step.error();
      return result;
    }
    pos += step->consumed;
    result.out.insert(result.out.end(), buf.begin(), buf.begin() + step->produced);
    if (step->finished) {
      result.finished = true;
      return result;
    }
    // One idle step is tolerated; two in a row end the loop, so a truncated stream cannot keep it
    // running forever.
    stalls = (step->consumed == 0 && step->produced == 0) ? stalls + 1 : 0;
  }
  return result;
}

// The codec header is kept apart from the stream because make_decoder takes it separately; it is
// empty for methods without one.
struct MethodCase {
  const char* name;
  uint16_t method;
  uint16_t flags;
  Bytes header;
  Bytes stream;
};

std::vector<MethodCase> method_cases(const Bytes& data) {
  auto with_marker = lzma_zip(data, true);
  auto without_marker = lzma_zip(data, false);
  // The first 1000 bytes become a frame of their own, so the decoder has to carry on past a
  // frame's end while input remains.
  Bytes two_frames = zstd(Bytes(data.begin(), data.begin() + 1000));
  Bytes second = zstd(Bytes(data.begin() + 1000, data.end()));
  two_frames.insert(two_frames.end(), second.begin(), second.end());
  return {
      {"stored", kMethodStored, 0, {}, data},
      {"deflate", kMethodDeflate, 0, {}, raw_deflate(data)},
      {"bzip2", kMethodBzip2, 0, {}, bzip2(data)},
      {"lzma with end marker", kMethodLzma, format::kFlagLzmaEndMarker, with_marker.header,
       with_marker.stream},
      {"lzma without end marker", kMethodLzma, 0, without_marker.header, without_marker.stream},
      {"xz", kMethodXz, 0, {}, xz(data)},
      {"zstd", kMethodZstd, 0, {}, zstd(data)},
      {"zstd, two frames", kMethodZstd, 0, {}, two_frames},
  };
}

TEST(ZipCodecs, EveryMethodDecodesWithAnyBufferSizes) {
  Bytes data = sample_data();
  // Pairs of input and output sizes. 1/1 puts a call boundary at each byte, and 100000/1 leaves
  // much output pending after input was taken, where finishing too early would lose data.
  const std::pair<size_t, size_t> sizes[] = {{8192, 65536}, {1, 1}, {3, 7}, {100000, 1}};
  for (const auto& c : method_cases(data)) {
    for (auto [in_chunk, out_chunk] : sizes) {
      // A decoder serves one stream, so each pair of sizes gets a new one.
      auto decoder = make_decoder(c.method, c.flags, data.size(), c.header);
      ASSERT_TRUE(decoder.has_value()) << c.name << ": " << decoder.error().reason;
      auto result = run(**decoder, c.stream, in_chunk, out_chunk);
      EXPECT_TRUE(result.finished)
          << c.name << " " << in_chunk << "/" << out_chunk << ": " << result.error;
      // Comparing inside EXPECT_TRUE keeps a failure from printing the whole buffers.
      EXPECT_TRUE(result.out == data) << c.name << " " << in_chunk << "/" << out_chunk;
    }
  }
}

TEST(ZipCodecs, TruncatedStreamsNeverFinish) {
  Bytes data = sample_data();
  for (const auto& c : method_cases(data)) {
    if (c.method == kMethodStored) continue;  // stored data has no end of its own
    auto decoder = make_decoder(c.method, c.flags, data.size(), c.header);
    ASSERT_TRUE(decoder.has_value()) << c.name;
    // For the two-frame case the cut must not fall exactly between the frames, as the decoder
    // would then finish correctly after the first.
    Bytes cut(c.stream.begin(), c.stream.begin() + c.stream.size() / 2);
    auto result = run(**decoder, cut, 4096, 4096);
    EXPECT_FALSE(result.finished) << c.name;
    EXPECT_LT(result.out.size(), data.size()) << c.name;
  }
}

TEST(ZipCodecs, CorruptStreamsAreErrors) {
  Bytes data = sample_data();
  for (const auto& c : method_cases(data)) {
    // Stored data has no structure to violate, so changed bytes would decode without complaint.
    if (c.method == kMethodStored) continue;
    auto decoder = make_decoder(c.method, c.flags, data.size(), c.header);
    ASSERT_TRUE(decoder.has_value()) << c.name;
    Bytes bad = c.stream;
    // XOR with a nonzero value changes each byte it touches, including the signatures that open
    // bzip2, xz and zstd streams. The codec header is separate and stays intact, so setup still
    // succeeds.
    for (size_t i = 0; i < 256 && i < bad.size(); ++i) bad[i] ^= 0xA5;
    auto result = run(**decoder, bad, 4096, 4096);
    // An error, or a stop short of the end: never a clean finish.
    EXPECT_TRUE(!result.error.empty() || !result.finished) << c.name;
  }
}

TEST(ZipCodecs, RejectsBadSetups) {
  // Only the header is used, so three bytes of input will do.
  const Bytes good_header = lzma_zip(Bytes{1, 2, 3}, true).header;
  Bytes wrong_props_size = good_header;
  wrong_props_size[2] = 4;
  // 225 is the first value out of range, as 9 * 5 * 5 combinations use 0 to 224.
  Bytes bad_props = good_header;
  bad_props[4] = 225;  // beyond lc/lp/pb's range
  // Byte 8 is the top byte of the little-endian dictionary size. The default 1 MiB stays in byte
  // 7, so the value is 0x40100000.
  Bytes huge_dictionary = good_header;
  huge_dictionary[8] = 0x40;  // 1 GiB
  // The entry size matters for the dictionary case: 4 GiB keeps the declared size from being cut,
  // so it runs into the limit. With a size of 100 the same header is accepted, as checked at the
  // end.
  const struct {
    const char* name;
    uint16_t method;
    uint64_t size;
    Bytes header;
    ErrorKind kind;
  } cases[] = {
      {"unknown method", 7, 10, {}, ErrorKind::Unsupported},
      {"lzma props size", kMethodLzma, 10, wrong_props_size, ErrorKind::Invalid},
      {"lzma props", kMethodLzma, 10, bad_props, ErrorKind::Invalid},
      {"lzma dictionary", kMethodLzma, 1ull << 32, huge_dictionary, ErrorKind::Unsupported},
  };
  for (const auto& c : cases) {
    auto decoder = make_decoder(c.method, 0, c.size, c.header);
    ASSERT_FALSE(decoder.has_value()) << c.name;
    EXPECT_EQ(decoder.error().kind, c.kind) << c.name;
  }
  // The dictionary a small entry needs is only as large as the entry.
  EXPECT_TRUE(make_decoder(kMethodLzma, 0, 100, huge_dictionary).has_value());
}

}  // namespace
}  // namespace zip
