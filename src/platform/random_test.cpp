#include "platform/random.h"

#include <gtest/gtest.h>

#include <array>

namespace platform {

// Every number of the range comes up, and none outside it. With 7 numbers and 700 draws, a
// fair generator misses one with a chance of about 7 × (6/7)^700, far below 1e-40.
TEST(RandomTest, DrawsCoverTheWholeRangeAndNothingElse) {
  for (uint32_t bound : {1u, 2u, 7u, 256u}) {
    SCOPED_TRACE(bound);
    std::array<int, 256> seen{};
    for (int i = 0; i < 100 * static_cast<int>(bound); ++i) {
      auto n = random_below(bound);
      ASSERT_TRUE(n) << n.error().text();
      ASSERT_LT(*n, bound);
      ++seen[*n];
    }
    for (uint32_t n = 0; n < bound; ++n) EXPECT_GT(seen[n], 0) << n;
  }
}

TEST(RandomTest, BytesDifferFromOneDrawToTheNext) {
  std::array<uint8_t, 32> a{};
  std::array<uint8_t, 32> b{};
  ASSERT_TRUE(random_bytes(a));
  ASSERT_TRUE(random_bytes(b));
  EXPECT_NE(a, b);
}

}  // namespace platform
