#include "zip/ppmd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/test_env.h"

namespace zip {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes to_bytes(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

uint16_t le16(const Bytes& b, size_t at) {
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}
uint32_t le32(const Bytes& b, size_t at) {
  return le16(b, at) | static_cast<uint32_t>(le16(b, at + 2)) << 16;
}

// The first entry of a 7-Zip archive, taken apart by its local header: the PPMd header
// word, the compressed stream after it and the entry's size.
struct PpmdEntry {
  uint16_t header = 0;
  Bytes stream;
  uint64_t size = 0;
};

// The entry whose local header is at `*at`; `*at` moves on to the next one.
PpmdEntry entry_at(const Bytes& zip, size_t* at) {
  PpmdEntry e;
  const size_t h = *at;
  EXPECT_GE(zip.size(), h + 32);
  EXPECT_EQ(le32(zip, h), 0x04034b50u) << "no local header";
  EXPECT_EQ(le16(zip, h + 8), 98) << "not a PPMd entry";
  EXPECT_EQ(le16(zip, h + 6) & 0x09, 0) << "encrypted or with a data descriptor";
  const uint32_t packed = le32(zip, h + 18);
  e.size = le32(zip, h + 22);
  const size_t data = h + 30 + size_t{le16(zip, h + 26)} + le16(zip, h + 28);
  EXPECT_GE(packed, 2u);
  EXPECT_LE(data + packed, zip.size());
  e.header = le16(zip, data);
  e.stream.assign(zip.begin() + data + 2, zip.begin() + data + packed);
  *at = data + packed;
  return e;
}

PpmdEntry first_entry(const Bytes& zip) {
  size_t at = 0;
  return entry_at(zip, &at);
}

struct Outcome {
  Bytes out;
  bool finished = false;
  std::string error;
};

// Feeds `stream` in pieces of the sizes in `in_pieces` (cycled) and drains into buffers
// of the sizes in `out_pieces`, checking the decoder's contract on every call.
Outcome decode(uint16_t header, uint64_t size, const Bytes& stream,
               const std::vector<size_t>& in_pieces, const std::vector<size_t>& out_pieces) {
  Outcome r;
  auto made = make_ppmd_decoder(header, size);
  if (!made) {
    r.error = made.error();
    return r;
  }
  Decoder& d = **made;
  size_t pos = 0;
  Bytes buffer;
  for (size_t call = 0;; ++call) {
    const size_t in_len = std::min(in_pieces[call % in_pieces.size()], stream.size() - pos);
    const bool in_end = pos + in_len == stream.size();
    buffer.assign(out_pieces[call % out_pieces.size()], 0);
    auto step = d.decode(std::span(stream).subspan(pos, in_len), in_end, buffer);
    if (!step) {
      r.error = step.error();
      return r;
    }
    EXPECT_LE(step->consumed, in_len);
    EXPECT_LE(step->produced, buffer.size());
    r.out.insert(r.out.end(), buffer.begin(), buffer.begin() + step->produced);
    pos += step->consumed;
    if (step->finished) {
      r.finished = true;
      return r;
    }
    if (step->consumed == 0 && step->produced == 0 && in_len != 0) {
      ADD_FAILURE() << "no progress with input and room at call " << call;
      return r;
    }
    if (step->consumed == 0 && step->produced == 0 && in_end) {
      ADD_FAILURE() << "neither finished nor failed at the end of the input";
      return r;
    }
  }
}

Outcome decode_whole(const PpmdEntry& e) {
  return decode(e.header, e.size, e.stream, {e.stream.size() + 1}, {e.size + 1});
}

Bytes ppmd_fixture(const std::string& name) {
  return to_bytes(test_env::read_file(test_env::fixture("ppmd/" + name)));
}

struct FixtureCase {
  const char* archive;
  const char* plain;
};

class PpmdFixtures : public testing::TestWithParam<FixtureCase> {};

TEST_P(PpmdFixtures, DecodesWhatSevenZipWrote) {
  VELMORA_REQUIRE_FIXTURES();
  const PpmdEntry e = first_entry(ppmd_fixture(GetParam().archive));
  const Bytes plain = ppmd_fixture(std::string("src/") + GetParam().plain);
  ASSERT_EQ(e.size, plain.size());

  Outcome whole = decode_whole(e);
  ASSERT_EQ(whole.error, "");
  EXPECT_TRUE(whole.finished);
  EXPECT_TRUE(whole.out == plain) << "whole-buffer decode differs";

  // Ragged pieces on both sides, down to single bytes, must give the same bytes.
  Outcome ragged =
      decode(e.header, e.size, e.stream, {1, 7, 300, 1, 4096, 2}, {1, 13, 1000, 3, 65536});
  ASSERT_EQ(ragged.error, "");
  EXPECT_TRUE(ragged.finished);
  EXPECT_TRUE(ragged.out == plain) << "piecewise decode differs";
}

INSTANTIATE_TEST_SUITE_P(
    Ppmd, PpmdFixtures,
    testing::Values(FixtureCase{"text_mx1.zip", "text.txt"},  // order 4, restart
                    FixtureCase{"text_mx9.zip", "text.txt"},  // order 12, cut-off
                    FixtureCase{"text_o2.zip", "text.txt"},   // lowest order
                    FixtureCase{"text_o16.zip", "text.txt"},  // highest order
                    FixtureCase{"text_mem1m.zip", "text.txt"},
                    FixtureCase{"text_mem16m.zip", "text.txt"},
                    FixtureCase{"mixed.zip", "mixed.bin"},
                    FixtureCase{"mixed_o8_mem1m.zip", "mixed.bin"},
                    FixtureCase{"short.zip", "short.txt"},
                    FixtureCase{"big_restart.zip", "big.txt"},  // model restarted many times
                    FixtureCase{"big_cutoff.zip", "big.txt"}),  // model cut back many times
    [](const auto& info) {
      std::string name = info.param.archive;
      name = name.substr(0, name.find('.'));
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

struct HeaderCase {
  uint16_t header;
  bool valid;
  unsigned order;
  uint32_t memory_mib;
  unsigned restore;
};

TEST(PpmdHeader, ReadsOrderMemoryAndRestorationMethod) {
  const HeaderCase cases[] = {
      {0x0001, true, 2, 1, 0},     // the smallest model
      {0x10F7, true, 8, 16, 1},    // 7-Zip's -mx=9 style: cut-off
      {0x2FFF, true, 16, 256, 2},  // the largest model, freeze
      {0x0000, false, 1, 1, 0},    // order 1 is not a PPMd var.I order
      {0x3007, false, 8, 1, 3},    // restoration methods end at 2
      {0xF0F7, false, 8, 16, 15},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.header);
    auto params = parse_ppmd_header(c.header);
    ASSERT_EQ(params.has_value(), c.valid);
    if (c.valid) {
      EXPECT_EQ(params->order, c.order);
      EXPECT_EQ(params->memory_size, c.memory_mib << 20);
      EXPECT_EQ(params->restore, c.restore);
    } else {
      EXPECT_FALSE(params.error().empty());
      EXPECT_FALSE(make_ppmd_decoder(c.header, 10).has_value());
    }
  }
}

TEST(PpmdDecoder, LargestModelIsAccepted) {
  // 256 MiB of model memory is reserved but untouched until the model grows.
  Outcome r = decode(0x0FFF, 0, {}, {1}, {16});
  EXPECT_EQ(r.error, "");
  EXPECT_TRUE(r.finished);
}

TEST(PpmdDecoder, EmptyEntryFinishesWithoutReadingInput) {
  auto d = make_ppmd_decoder(0x0073, 0);
  ASSERT_TRUE(d.has_value());
  const Bytes junk = {1, 2, 3};
  Bytes out(8);
  auto step = (*d)->decode(junk, true, out);
  ASSERT_TRUE(step.has_value());
  EXPECT_TRUE(step->finished);
  EXPECT_EQ(step->consumed, 0u);
  EXPECT_EQ(step->produced, 0u);
}

TEST(PpmdDecoder, StopsAtTheDeclaredSize) {
  VELMORA_REQUIRE_FIXTURES();
  const PpmdEntry e = first_entry(ppmd_fixture("text_mx1.zip"));
  const Bytes plain = ppmd_fixture("src/text.txt");
  for (uint64_t size : {uint64_t{1}, uint64_t{2}, uint64_t{1000}}) {
    SCOPED_TRACE(size);
    Outcome r = decode(e.header, size, e.stream, {5}, {64});  // one-byte entry first
    ASSERT_EQ(r.error, "");
    EXPECT_TRUE(r.finished);
    EXPECT_TRUE(r.out == Bytes(plain.begin(), plain.begin() + static_cast<ptrdiff_t>(size)));
  }
}

TEST(PpmdDecoder, EndMarkEndsAStreamOfUnknownSize) {
  // A fresh model escaping from its order-0 context codes the end mark: the code value
  // falls in the escape's share (256 of 257) of the first interval, and the coder then
  // shifts in one more byte.
  const Bytes end_mark = {0xFF, 0x00, 0xFF, 0x00, 0x00};
  Outcome unknown = decode(0x0073, UINT64_MAX, end_mark, {5}, {16});
  EXPECT_EQ(unknown.error, "");
  EXPECT_TRUE(unknown.finished);
  EXPECT_TRUE(unknown.out.empty());

  Outcome early = decode(0x0073, 10, end_mark, {5}, {16});
  EXPECT_NE(early.error, "") << "an end mark before the entry's size is an error";
}

TEST(PpmdDecoder, SevenZipsStreamsEndAtTheirEndMarkWithoutTheSize) {
  VELMORA_REQUIRE_FIXTURES();
  // 7-Zip ends each stream with the end mark: read without the entry's size, the last
  // symbol's escapes go down through longer contexts to the order-0 context's full table,
  // which escapes too.
  for (const FixtureCase& c : {FixtureCase{"text_mx1.zip", "text.txt"},
                               FixtureCase{"mixed.zip", "mixed.bin"}}) {
    SCOPED_TRACE(c.archive);
    const PpmdEntry e = first_entry(ppmd_fixture(c.archive));
    const Outcome r = decode(e.header, UINT64_MAX, e.stream, {65536}, {65536});
    ASSERT_EQ(r.error, "");
    EXPECT_TRUE(r.finished);
    EXPECT_TRUE(r.out == ppmd_fixture(std::string("src/") + c.plain));
  }
}

TEST(PpmdDecoder, RejectsStreamsThatCannotStart) {
  const Bytes all_ones = {0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  EXPECT_NE(decode(0x0073, 5, all_ones, {5}, {16}).error, "");
  const Bytes too_short = {0x12, 0x34};
  EXPECT_NE(decode(0x0073, 5, too_short, {1}, {16}).error, "");
  EXPECT_NE(decode(0x0073, 5, {}, {1}, {16}).error, "");
}

TEST(PpmdDecoder, TruncatedStreamIsAnError) {
  VELMORA_REQUIRE_FIXTURES();
  const PpmdEntry e = first_entry(ppmd_fixture("text_mx9.zip"));
  for (size_t keep : {size_t{0}, size_t{3}, size_t{100}, e.stream.size() / 2}) {
    SCOPED_TRACE(keep);
    const Bytes cut(e.stream.begin(), e.stream.begin() + static_cast<ptrdiff_t>(keep));
    Outcome r = decode(e.header, e.size, cut, {1000}, {4096});
    EXPECT_FALSE(r.finished);
    EXPECT_NE(r.error, "");
    EXPECT_LT(r.out.size(), e.size);
  }
}

TEST(PpmdDecoder, DamagedStreamsEndWithoutCrashing) {
  VELMORA_REQUIRE_FIXTURES();
  // Damage can only steer the model to other (valid) symbols, so the outcome is wrong
  // bytes or an error; the sanitizer build checks that nothing else happens.
  const char* archives[] = {"text_o16.zip", "text_mem1m.zip", "mixed_o8_mem1m.zip"};
  for (const char* archive : archives) {
    const PpmdEntry e = first_entry(ppmd_fixture(archive));
    const Bytes plain = decode_whole(e).out;
    for (size_t at : {size_t{0}, size_t{5}, e.stream.size() / 3, e.stream.size() - 1}) {
      for (uint8_t mask : {uint8_t{0x01}, uint8_t{0xFF}}) {
        SCOPED_TRACE(std::string(archive) + " byte " + std::to_string(at));
        Bytes bad = e.stream;
        bad[at] ^= mask;
        Outcome r = decode(e.header, e.size, bad, {977}, {8191});
        EXPECT_LE(r.out.size(), e.size);
        EXPECT_TRUE(r.finished || !r.error.empty());
        if (r.finished && at + 4 < e.stream.size()) {
          EXPECT_FALSE(r.out == plain);
        }
      }
    }
  }
}

TEST(PpmdDecoder, MemoryLeftByTheEntryBeforeChangesNothing) {
  VELMORA_REQUIRE_FIXTURES();
  // A model of the same size as the one before it gets that one's memory back, uncleared.
  // A damaged stream first leaves there the model of another history; the sound stream
  // after it must still decode to the same bytes.
  const PpmdEntry e = first_entry(ppmd_fixture("big_cutoff.zip"));
  const Bytes plain = ppmd_fixture("src/big.txt");
  Bytes bad = e.stream;
  bad[bad.size() / 2] ^= 0xFF;
  Outcome damaged = decode(e.header, e.size, bad, {65536}, {65536});
  EXPECT_FALSE(damaged.out == plain);
  Outcome r = decode_whole(e);
  ASSERT_EQ(r.error, "");
  EXPECT_TRUE(r.finished);
  EXPECT_TRUE(r.out == plain);
}

TEST(PpmdDecoder, EntriesWithOtherModelsInTurnEachDecode) {
  VELMORA_REQUIRE_FIXTURES();
  // One decoder after another, as a package's entries come: the model memory goes from
  // 1 MiB to 8 MiB and back, orders and restoration methods change, and a damaged stream
  // leaves its model behind just before a sound entry of the same memory size.
  const Bytes zip = ppmd_fixture("models.zip");
  const struct {
    const char* plain;
    uint16_t header;  // what 7-Zip chose: order - 1, MiB - 1 << 4, method << 12
  } cases[] = {{"m1.txt", 0x0003}, {"m2.txt", 0x007F}, {"m3.txt", 0x100B},
               {"m4.txt", 0x0001}, {"m5.bin", 0x0005}};
  size_t at = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    const PpmdEntry e = entry_at(zip, &at);
    ASSERT_EQ(e.header, c.header);
    if (c.header == 0x100B) {
      Bytes bad = e.stream;
      bad[bad.size() / 3] ^= 0x55;
      EXPECT_FALSE(decode(e.header, e.size, bad, {4096}, {4096}).out ==
                   ppmd_fixture(std::string("src/models/") + c.plain));
    }
    const Outcome r = decode(e.header, e.size, e.stream, {1000, 1, 7}, {4096, 3});
    ASSERT_EQ(r.error, "");
    EXPECT_TRUE(r.finished);
    EXPECT_TRUE(r.out == ppmd_fixture(std::string("src/models/") + c.plain)) << "decode differs";
  }
}

TEST(PpmdDecoder, OtherRestorationMethodsOnAFullModelRunSafely) {
  VELMORA_REQUIRE_FIXTURES();
  // The stream was written with restarts; read with cut-off or freeze, the model fills
  // up identically, then takes the other way on and decodes nonsense until the coder
  // fails. That walks the cut-off and freeze code over a full model, which no 7-Zip
  // setting writes for freeze.
  const PpmdEntry e = first_entry(ppmd_fixture("big_restart.zip"));
  ASSERT_EQ(e.header >> 12, 0);
  for (uint16_t restore : {uint16_t{1}, uint16_t{2}}) {
    SCOPED_TRACE(restore);
    const auto header = static_cast<uint16_t>((e.header & 0x0FFF) | restore << 12);
    Outcome r = decode(header, e.size, e.stream, {65536}, {65536});
    EXPECT_TRUE(r.finished || !r.error.empty());
    EXPECT_LE(r.out.size(), e.size);
  }
}

}  // namespace
}  // namespace zip
