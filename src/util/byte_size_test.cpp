/*
 * Checks both spellings of byte counts, mainly at the edges where the unit or the rounding
 * changes.
 */
#include "util/byte_size.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

TEST(ByteSizeTest, BinaryUnitsRounded) {
  // UINT64_MAX becomes 2^64 as a double, hence 16.00 EiB.
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.00 KiB"},
      {1536, "1.50 KiB"},
      {3 * kMiB / 2, "1.50 MiB"},
      {512 * kMiB, "512.00 MiB"},
      {5 * 1024 * kMiB, "5.00 GiB"},
      {UINT64_MAX, "16.00 EiB"},
  };
  for (auto [bytes, text] : cases) {
    EXPECT_EQ(util::byte_size_text(bytes, util::ByteUnits::Binary), text) << bytes;
  }
}

TEST(ByteSizeTest, ShortUnitsOf1024RoundedDown) {
  // 1535 / 1024 is about 1.499: rounding to nearest would give 1.5, cutting after one decimal
  // gives 1.4.
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 bytes"},         {1023, "1023 bytes"},       {1024, "1.0 KB"},
      {1535, "1.4 KB"},       {(8u << 20) + 1, "8.0 MB"}, {(1ull << 30) - 1, "1023.9 MB"},
      {5ull << 30, "5.0 GB"}, {3ull << 40, "3.0 TB"},
  };
  for (auto [bytes, text] : cases) {
    EXPECT_EQ(util::byte_size_text(bytes, util::ByteUnits::Short), text) << bytes;
  }
}

}  // namespace
