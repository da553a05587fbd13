#include "zip/deflate64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/test_env.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes to_bytes(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

struct Decoded {
  Bytes out;
  size_t consumed = 0;
  std::string error;  // empty when the stream decoded to its end
};

// Feeds `in` in pieces of `in_piece` bytes and collects output through a buffer of
// `out_piece` bytes, the way the ZIP reader drives a decoder.
Decoded decode_in_pieces(const Bytes& in, size_t in_piece, size_t out_piece) {
  Decoded result;
  auto decoder = zip::make_deflate64_decoder();
  Bytes buffer(out_piece);
  for (;;) {
    const size_t take = std::min(in_piece, in.size() - result.consumed);
    const bool in_end = result.consumed + take == in.size();
    auto step = decoder->decode({in.data() + result.consumed, take}, in_end, buffer);
    if (!step) {
      result.error = step.error();
      return result;
    }
    result.consumed += step->consumed;
    result.out.insert(result.out.end(), buffer.begin(), buffer.begin() + step->produced);
    if (step->finished) return result;
    if (step->consumed == 0 && step->produced == 0) {
      result.error = "no progress";  // a decoder fault, never a valid answer
      return result;
    }
  }
}

Decoded decode_whole(const Bytes& in) {
  return decode_in_pieces(in, in.size(), 1 << 20);
}

// --- Streams that 7-Zip wrote --------------------------------------------------------

uint32_t le16(const std::string& s, size_t at) {
  return static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8;
}
uint32_t le32(const std::string& s, size_t at) {
  return le16(s, at) | le16(s, at + 2) << 16;
}

struct Entry {
  uint32_t method = 0;
  Bytes data;  // the compressed stream, exactly as stored
};

// The first entry of a ZIP archive: its size and header offset from the central
// directory, the start of its data from the local header.
Entry first_entry(const std::string& zip) {
  Entry entry;
  const size_t eocd = zip.rfind(std::string("PK\5\6", 4));
  if (eocd == std::string::npos) {
    ADD_FAILURE() << "no end of central directory record";
    return entry;
  }
  const size_t central = le32(zip, eocd + 16);
  EXPECT_EQ(le32(zip, central), 0x02014b50u);
  entry.method = le16(zip, central + 10);
  const size_t packed = le32(zip, central + 20);
  const size_t local = le32(zip, central + 42);
  EXPECT_EQ(le32(zip, local), 0x04034b50u);
  const size_t data = local + 30 + le16(zip, local + 26) + le16(zip, local + 28);
  entry.data.assign(zip.begin() + data, zip.begin() + data + packed);
  return entry;
}

struct Fixture {
  Bytes stream;
  Bytes plain;
};

Fixture load(const std::string& zip_name, const std::string& plain_name, uint32_t method) {
  Fixture f;
  const Entry entry = first_entry(test_env::read_file(test_env::fixture(zip_name)));
  EXPECT_EQ(entry.method, method) << zip_name;
  f.stream = entry.data;
  f.plain = to_bytes(test_env::read_file(test_env::fixture(plain_name)));
  return f;
}

TEST(Deflate64, DecodesStreamsFrom7Zip) {
  VELMORA_REQUIRE_FIXTURES();
  struct Case {
    const char* zip;
    const char* plain;
    uint32_t method;
  };
  // Method 8 is plain Deflate of text that has no match of 258 bytes: where the formats
  // agree, the plain Deflate stream decodes to the same bytes.
  for (const Case& c : {Case{"deflate64_mixed.d64.zip", "deflate64_mixed.bin", 9},
                        Case{"deflate64_text.d64.zip", "deflate64_text.txt", 9},
                        Case{"deflate64_text.deflate.zip", "deflate64_text.txt", 8}}) {
    SCOPED_TRACE(c.zip);
    const Fixture f = load(c.zip, c.plain, c.method);
    // Bytes after the stream must be left alone: a data descriptor may follow it.
    Bytes in = f.stream;
    in.insert(in.end(), {'P', 'K', 7, 8});
    const Decoded d = decode_whole(in);
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(d.consumed, f.stream.size());
    EXPECT_TRUE(d.out == f.plain) << "decoded " << d.out.size() << " of " << f.plain.size();
  }
}

TEST(Deflate64, AnySplitOfInputAndOutputGivesTheSameBytes) {
  VELMORA_REQUIRE_FIXTURES();
  const Fixture f = load("deflate64_mixed.d64.zip", "deflate64_mixed.bin", 9);
  Bytes in = f.stream;
  in.insert(in.end(), 16, 0xEE);  // trailing bytes: the consumed count must stop before them
  const size_t all = in.size();
  const std::pair<size_t, size_t> splits[] = {
      {1, 1},    {1, 1 << 20}, {all, 1},  {2, 3},         {7, 13},          {15, 257},
      {16, 258}, {17, 4096},   {4096, 7}, {65536, 65536}, {100000, 300000}, {all, 65535},
  };
  for (const auto& [in_piece, out_piece] : splits) {
    SCOPED_TRACE(testing::Message() << "input pieces " << in_piece << ", output " << out_piece);
    const Decoded d = decode_in_pieces(in, in_piece, out_piece);
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(d.consumed, f.stream.size());
    EXPECT_TRUE(d.out == f.plain) << "decoded " << d.out.size() << " of " << f.plain.size();
  }
}

TEST(Deflate64, TruncatedStreamIsAnError) {
  VELMORA_REQUIRE_FIXTURES();
  const Fixture f = load("deflate64_mixed.d64.zip", "deflate64_mixed.bin", 9);
  const size_t n = f.stream.size();
  for (size_t cut : {size_t{0}, size_t{1}, size_t{2}, n / 3, n - 1}) {
    SCOPED_TRACE(cut);
    const Bytes part(f.stream.begin(), f.stream.begin() + cut);
    for (size_t piece : {size_t{1}, n}) {
      const Decoded d = decode_in_pieces(part, piece, 4096);
      EXPECT_EQ(d.error, "truncated data");
      EXPECT_TRUE(std::equal(d.out.begin(), d.out.end(), f.plain.begin()));
    }
  }
  // Without in_end the decoder just waits for more: everything is taken, nothing fails.
  auto decoder = zip::make_deflate64_decoder();
  Bytes out(f.plain.size());
  auto step = decoder->decode({f.stream.data(), n / 2}, false, out);
  ASSERT_TRUE(step.has_value()) << step.error();
  EXPECT_EQ(step->consumed, n / 2);
  EXPECT_FALSE(step->finished);
  auto rest = decoder->decode({f.stream.data() + n / 2, n - n / 2}, true,
                              std::span(out).subspan(step->produced));
  ASSERT_TRUE(rest.has_value()) << rest.error();
  EXPECT_TRUE(rest->finished);
  EXPECT_EQ(step->produced + rest->produced, f.plain.size());
  EXPECT_TRUE(out == f.plain);
}

// --- Hand-made streams ---------------------------------------------------------------
//
// 7-Zip's Deflate64 streams never use the long length code (its matches stop at 257 bytes)
// nor fixed-code blocks, and no tool writes corrupt headers on purpose: those streams are
// written here bit by bit.

class BitWriter {
 public:
  void bits(uint32_t value, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      if (used_ == 0) bytes_.push_back(0);
      bytes_.back() |= static_cast<uint8_t>(((value >> i) & 1) << used_);
      used_ = (used_ + 1) % 8;
    }
  }
  // Huffman codes go most significant bit first.
  void code(uint32_t code, unsigned len) {
    for (unsigned i = len; i-- > 0;) bits((code >> i) & 1, 1);
  }
  void align() { used_ = 0; }
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
  unsigned used_ = 0;
};

// Canonical codes for a list of code lengths, as a Deflate encoder assigns them.
std::vector<uint32_t> canonical_codes(const std::vector<uint8_t>& lens) {
  std::array<uint32_t, 17> count{}, next{};
  for (uint8_t l : lens) count[l]++;
  count[0] = 0;
  for (unsigned l = 1; l <= 16; ++l) next[l] = (next[l - 1] + count[l - 1]) << 1;
  std::vector<uint32_t> codes(lens.size());
  for (size_t s = 0; s < lens.size(); ++s) {
    if (lens[s] != 0) codes[s] = next[lens[s]]++;
  }
  return codes;
}

constexpr uint16_t kLenBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                   31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr uint8_t kLenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                   2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
constexpr uint32_t kDistBase[32] = {1,    2,    3,    4,     5,     7,     9,     13,
                                    17,   25,   33,   49,    65,    97,    129,   193,
                                    257,  385,  513,  769,   1025,  1537,  2049,  3073,
                                    4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr uint8_t kDistExtra[32] = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
                                    7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};

// One step of a stream: a literal byte, or a match (length, distance). `long_code` forces
// Deflate64's length code 285 (3 + 16 extra bits) even for short lengths.
struct Op {
  int literal = -1;
  uint32_t length = 0;
  uint32_t dist = 0;
  bool long_code = false;
};
Op lit(char c) {
  return Op{static_cast<uint8_t>(c)};
}
Op match(uint32_t length, uint32_t dist, bool long_code = false) {
  return Op{-1, length, dist, long_code};
}

// What a stream of ops decodes to.
Bytes expand(const std::vector<Op>& ops) {
  Bytes out;
  for (const Op& op : ops) {
    if (op.literal >= 0) {
      out.push_back(static_cast<uint8_t>(op.literal));
    } else {
      for (uint32_t i = 0; i < op.length; ++i) out.push_back(out[out.size() - op.dist]);
    }
  }
  return out;
}

// A prefix code for the literal/length and distance alphabets of one block.
struct Code {
  std::vector<uint8_t> lit_lens, dist_lens;
  std::vector<uint32_t> lit_codes, dist_codes;
  Code(std::vector<uint8_t> l, std::vector<uint8_t> d)
      : lit_lens(std::move(l)),
        dist_lens(std::move(d)),
        lit_codes(canonical_codes(lit_lens)),
        dist_codes(canonical_codes(dist_lens)) {}
};

Code fixed_code() {
  std::vector<uint8_t> lens(288, 8);
  std::fill(lens.begin() + 144, lens.begin() + 256, 9);
  std::fill(lens.begin() + 256, lens.begin() + 280, 7);
  return Code(lens, std::vector<uint8_t>(32, 5));
}

void write_symbol(BitWriter& w, const Code& c, unsigned sym) {
  ASSERT_NE(c.lit_lens.at(sym), 0) << "symbol " << sym << " has no code";
  w.code(c.lit_codes[sym], c.lit_lens[sym]);
}

void write_ops(BitWriter& w, const Code& c, const std::vector<Op>& ops) {
  for (const Op& op : ops) {
    if (op.literal >= 0) {
      write_symbol(w, c, static_cast<unsigned>(op.literal));
      continue;
    }
    unsigned ls = 28;
    if (!op.long_code && op.length <= 258) {
      ls = 0;
      while (ls < 27 && kLenBase[ls + 1] <= op.length) ++ls;
    }
    write_symbol(w, c, 257 + ls);
    w.bits(op.length - kLenBase[ls], kLenExtra[ls]);
    unsigned ds = 0;
    while (ds < 31 && kDistBase[ds + 1] <= op.dist) ++ds;
    ASSERT_NE(c.dist_lens.at(ds), 0) << "distance code " << ds << " has no code";
    w.code(c.dist_codes[ds], c.dist_lens[ds]);
    w.bits(op.dist - kDistBase[ds], kDistExtra[ds]);
  }
}

// The code length code used by write_dynamic_header: 13 four-bit and 6 five-bit codes.
const std::vector<uint8_t> kCodeLenLens = {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 5, 5};
constexpr uint8_t kCodeLenOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                       11, 4,  12, 3, 13, 2, 14, 1, 15};

// A dynamic block header whose code lengths are written as `cl_symbols` (symbol, extra
// bits value) with the code length code `cl_lens`.
void write_dynamic_header(BitWriter& w, bool final, unsigned lit_count, unsigned dist_count,
                          const std::vector<uint8_t>& cl_lens,
                          const std::vector<std::pair<unsigned, unsigned>>& cl_symbols) {
  w.bits(final ? 1 : 0, 1);
  w.bits(2, 2);
  w.bits(lit_count - 257, 5);
  w.bits(dist_count - 1, 5);
  w.bits(19 - 4, 4);
  for (uint8_t sym : kCodeLenOrder) w.bits(cl_lens[sym], 3);
  const auto cl_codes = canonical_codes(cl_lens);
  for (const auto& [sym, extra] : cl_symbols) {
    w.code(cl_codes[sym], cl_lens[sym]);
    if (sym == 16) w.bits(extra, 2);
    if (sym == 17) w.bits(extra, 3);
    if (sym == 18) w.bits(extra, 7);
  }
}

// A dynamic block header for `code`, each length written as itself.
void write_dynamic_header(BitWriter& w, bool final, const Code& code) {
  std::vector<std::pair<unsigned, unsigned>> syms;
  for (uint8_t l : code.lit_lens) syms.emplace_back(l, 0);
  for (uint8_t l : code.dist_lens) syms.emplace_back(l, 0);
  write_dynamic_header(w, final, static_cast<unsigned>(code.lit_lens.size()),
                       static_cast<unsigned>(code.dist_lens.size()), kCodeLenLens, syms);
}

void write_fixed_block(BitWriter& w, bool final, const std::vector<Op>& ops) {
  w.bits(final ? 1 : 0, 1);
  w.bits(1, 2);
  const Code c = fixed_code();
  write_ops(w, c, ops);
  write_symbol(w, c, 256);
}

void write_stored_block(BitWriter& w, bool final, const Bytes& data) {
  w.bits(final ? 1 : 0, 1);
  w.bits(0, 2);
  w.align();
  w.bits(static_cast<uint32_t>(data.size()), 16);
  w.bits(static_cast<uint32_t>(~data.size()) & 0xFFFF, 16);
  for (uint8_t b : data) w.bits(b, 8);
}

// Codes of every length from 1 to 15 bits, so that decoding goes through the sub-tables
// of both alphabets. Literal/length: 'a'..'n' get 1..14 bits; end-of-block and the long
// length code 285 get 15. Distance: codes 31 and 30 (Deflate64's) get 1 and 2 bits, codes
// 0..11 get 3..14 bits, 12 and 13 get 15.
Code skewed_code() {
  std::vector<uint8_t> lens(286, 0), dist(32, 0);
  for (unsigned i = 0; i < 14; ++i) lens['a' + i] = static_cast<uint8_t>(1 + i);
  lens[256] = 15;
  lens[285] = 15;
  dist[31] = 1;
  dist[30] = 2;
  for (unsigned i = 0; i < 12; ++i) dist[i] = static_cast<uint8_t>(3 + i);
  dist[12] = 15;
  dist[13] = 15;
  return Code(lens, dist);
}

TEST(Deflate64, DecodesWhatOnlyDeflate64Has) {
  const Bytes noise = [] {
    Bytes b(60000);
    uint32_t x = 12345;
    for (auto& v : b) v = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
    return b;
  }();
  std::vector<Op> all_ops;  // the whole stream's ops, for the expected bytes
  BitWriter w;

  // Fixed code: long-code matches (65538 bytes is the longest a match can be, 3 the
  // shortest written the long way), then distance codes 30 and 31.
  const std::vector<Op> fixed_ops = {lit('x'),          lit('y'),           match(65538, 2, true),
                                     match(3, 1, true), match(1000, 65536), match(300, 32769),
                                     match(20, 49153),  lit('z'),           match(65000, 3, true)};
  write_fixed_block(w, false, fixed_ops);
  all_ops.insert(all_ops.end(), fixed_ops.begin(), fixed_ops.end());

  // A stored block, so that what follows reaches back into data that was never coded.
  write_stored_block(w, false, noise);
  for (uint8_t b : noise) all_ops.push_back(lit(static_cast<char>(b)));

  // A dynamic block with the skewed code: every code length, both tables' sub-tables.
  const Code skewed = skewed_code();
  std::vector<Op> dyn_ops;
  for (char c = 'a'; c <= 'n'; ++c) dyn_ops.push_back(lit(c));
  // With the output taken in small pieces, the decoder's buffer is nearly full here: the
  // match must stop part way and go on once there is room.
  dyn_ops.push_back(match(65538, 60000));
  for (uint32_t d : {1u,  2u,  3u,  4u,  5u,  8u,   9u,     16u,    17u,    32u,
                     33u, 64u, 65u, 96u, 97u, 128u, 32769u, 49152u, 49153u, 65536u}) {
    dyn_ops.push_back(match(3 + d % 300, d, true));
    dyn_ops.push_back(lit(static_cast<char>('a' + d % 14)));
  }
  write_dynamic_header(w, true, skewed);
  write_ops(w, skewed, dyn_ops);
  write_symbol(w, skewed, 256);
  all_ops.insert(all_ops.end(), dyn_ops.begin(), dyn_ops.end());

  const Bytes expected = expand(all_ops);
  for (const auto& [in_piece, out_piece] :
       {std::pair<size_t, size_t>{1 << 20, 1 << 20}, {1, 1}, {3, 65537}, {1 << 20, 100}}) {
    SCOPED_TRACE(testing::Message() << "input pieces " << in_piece << ", output " << out_piece);
    const Decoded d = decode_in_pieces(w.bytes(), in_piece, out_piece);
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(d.consumed, w.bytes().size());
    EXPECT_TRUE(d.out == expected) << "decoded " << d.out.size() << " of " << expected.size();
  }
}

TEST(Deflate64, AcceptsTheCodesEncodersMayLeaveIncomplete) {
  BitWriter w;
  // A block with nothing but its end: a single one-bit code and no distance code.
  std::vector<uint8_t> end_only(257, 0);
  end_only[256] = 1;
  write_dynamic_header(w, false, Code(end_only, {0}));
  w.code(0, 1);
  // Then a block with one distance code only, also one bit long.
  std::vector<uint8_t> q_lens(258, 0);
  q_lens['q'] = 1;
  q_lens[256] = 2;
  q_lens[257] = 2;
  const Code single_dist(q_lens, {0, 0, 0, 1});  // distance code 3: distance 4
  write_dynamic_header(w, true, single_dist);
  write_ops(w, single_dist, {lit('q'), lit('q'), lit('q'), lit('q'), match(3, 4)});
  write_symbol(w, single_dist, 256);

  const Decoded d = decode_whole(w.bytes());
  EXPECT_EQ(d.error, "");
  EXPECT_EQ(std::string(d.out.begin(), d.out.end()), "qqqqqqq");
}

TEST(Deflate64, CorruptStreamsAreErrors) {
  struct Case {
    const char* name;
    Bytes stream;
    const char* error;
  };
  std::vector<Case> cases;
  auto add = [&](const char* name, const char* error, auto write) {
    BitWriter w;
    write(w);
    cases.push_back({name, w.bytes(), error});
  };
  // Enough literals first that, with the input whole, the fault is met by the fast loop.
  std::vector<Op> prefix(100, lit('p'));
  auto with_prefix = [&](std::vector<Op> tail) {
    std::vector<Op> ops = prefix;
    ops.insert(ops.end(), tail.begin(), tail.end());
    return ops;
  };
  std::vector<uint8_t> lit_ab(257, 0);  // 'a', 'b' and end-of-block

  add("block type 3", "invalid block type", [](BitWriter& w) { w.bits(7, 3); });
  add("stored length check", "stored block length mismatch", [](BitWriter& w) {
    w.bits(1, 3);
    w.align();
    w.bits(5, 16);
    w.bits(5, 16);
  });
  add("literal/length count 287", "too many literal/length codes",
      [](BitWriter& w) { write_dynamic_header(w, true, 287, 1, kCodeLenLens, {}); });
  add("code length code over-subscribed", "invalid code length code",
      [](BitWriter& w) { write_dynamic_header(w, true, 257, 1, std::vector<uint8_t>(19, 1), {}); });
  add("code length code incomplete", "invalid code length code", [](BitWriter& w) {
    std::vector<uint8_t> cl(19, 0);
    cl[0] = 2;
    cl[8] = 2;
    cl[1] = 2;
    write_dynamic_header(w, true, 257, 1, cl, {});
  });
  add("repeat with no previous length", "code length repeat with no previous length",
      [](BitWriter& w) {
        write_dynamic_header(w, true, 257, 1, kCodeLenLens, {{16, 0}});
      });
  add("repeat past the last length", "code length repeat past the end", [](BitWriter& w) {
    std::vector<std::pair<unsigned, unsigned>> syms(200, {0, 0});
    syms.push_back({18, 127});  // 138 zeros where 58 remain
    write_dynamic_header(w, true, 257, 1, kCodeLenLens, syms);
  });
  add("no end-of-block code", "missing end-of-block code", [&](BitWriter& w) {
    std::vector<uint8_t> l = lit_ab;
    l['a'] = 1;
    l['b'] = 1;
    write_dynamic_header(w, true, Code(l, {1, 1}));
  });
  add("literal/length code over-subscribed", "invalid literal/length code", [&](BitWriter& w) {
    std::vector<uint8_t> l = lit_ab;
    l['a'] = 1;
    l['b'] = 1;
    l[256] = 1;
    write_dynamic_header(w, true, Code(l, {1, 1}));
  });
  add("literal/length code incomplete", "invalid literal/length code", [&](BitWriter& w) {
    std::vector<uint8_t> l = lit_ab;
    l['a'] = 1;
    l[256] = 2;
    write_dynamic_header(w, true, Code(l, {1, 1}));
  });
  add("distance code incomplete", "invalid distance code", [&](BitWriter& w) {
    std::vector<uint8_t> l = lit_ab;
    l['a'] = 1;
    l[256] = 1;
    write_dynamic_header(w, true, Code(l, {2, 2}));
  });
  add("length with no distance code", "invalid distance code", [&](BitWriter& w) {
    std::vector<uint8_t> l(258, 0);
    l['p'] = 1;
    l[256] = 2;
    l[257] = 2;
    const Code c(l, {0});
    write_dynamic_header(w, true, c);
    write_ops(w, c, prefix);
    write_symbol(w, c, 257);
    w.bits(0, 8);
  });
  add("unused half of a one-bit distance code", "invalid distance code", [&](BitWriter& w) {
    std::vector<uint8_t> l(258, 0);
    l['p'] = 1;
    l[256] = 2;
    l[257] = 2;
    const Code c(l, {1});
    write_dynamic_header(w, true, c);
    write_ops(w, c, prefix);
    write_symbol(w, c, 257);
    w.bits(1, 1);
  });
  add("literal/length symbol 286", "invalid literal/length code", [&](BitWriter& w) {
    w.bits(1, 1);
    w.bits(1, 2);
    write_ops(w, fixed_code(), prefix);
    w.code(0xC6, 8);  // only the fixed code has a code for it
  });
  add("distance before the first byte", "distance beyond the data written so far",
      [](BitWriter& w) { write_fixed_block(w, true, {match(3, 1)}); });
  add("distance past the start", "distance beyond the data written so far",
      [&](BitWriter& w) { write_fixed_block(w, true, with_prefix({match(10, 101)})); });
  add("long distance past the start", "distance beyond the data written so far",
      [&](BitWriter& w) { write_fixed_block(w, true, with_prefix({match(10, 40000)})); });

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes in = c.stream;
    in.insert(in.end(), 64, 0);  // zeros after the fault keep the fast loop running into it
    for (size_t piece : {size_t{1}, in.size()}) {
      const Decoded d = decode_in_pieces(in, piece, 4096);
      EXPECT_EQ(d.error, c.error) << "input pieces " << piece;
    }
    // The failure sticks: the decoder does not resume on garbage.
    auto decoder = zip::make_deflate64_decoder();
    Bytes out(4096);
    ASSERT_FALSE(decoder->decode(in, true, out).has_value());
    auto again = decoder->decode(in, true, out);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), c.error);
  }
}

}  // namespace
