#include "transfer/hash_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace transfer {

namespace {

constexpr size_t kSlot = 1000;  // small slots, so that the ring wraps many times
constexpr size_t kSlots = 3;

std::vector<uint8_t> pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  std::mt19937 gen(11);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(gen());
  return bytes;
}

signing::FileHash one_thread_hash(const std::vector<uint8_t>& bytes) {
  signing::FileHasher hasher;
  hasher.update(bytes);
  return hasher.finish();
}

// Feeds `bytes` in pieces of `piece` bytes through a HashThread of kSlots slots of kSlot.
signing::FileHash threaded_hash(const std::vector<uint8_t>& bytes, size_t piece) {
  signing::FileHasher hasher;
  {
    HashThread thread(hasher, kSlot, kSlots);
    std::span<const uint8_t> left(bytes);
    while (!left.empty()) {
      size_t n = std::min(piece, left.size());
      thread.feed(left.first(n));
      left = left.subspan(n);
    }
    thread.finish();
  }
  return hasher.finish();
}

// The hash must not depend on how the bytes meet the slots: a piece that fills a slot
// exactly, one that ends a byte short or a byte over, one that spans the whole ring, and a
// last slot left partly filled.
TEST(HashThreadTest, HashEqualsTheOneThreadHash) {
  const size_t ring = kSlot * kSlots;
  for (size_t size : {size_t{0}, size_t{1}, kSlot - 1, kSlot, kSlot + 1, ring - 1, ring, ring + 1,
                      2 * ring + kSlot / 2, 50 * ring + 7}) {
    std::vector<uint8_t> bytes = pattern(size);
    signing::FileHash expected = one_thread_hash(bytes);
    for (size_t piece :
         {size_t{1}, size_t{7}, kSlot - 1, kSlot, kSlot + 1, ring + 1, size_t{8192}}) {
      SCOPED_TRACE(testing::Message() << size << " bytes in pieces of " << piece);
      EXPECT_EQ(threaded_hash(bytes, piece), expected);
    }
  }
}

// Bytes received straight into the ring are hashed where they lie, as many as were fed
// whatever free_space offered; bytes from elsewhere in between are copied in after them.
TEST(HashThreadTest, BytesReceivedInPlaceHashLikeCopies) {
  std::vector<uint8_t> bytes = pattern(20 * kSlot + 11);
  signing::FileHash expected = one_thread_hash(bytes);
  for (size_t piece : {size_t{1}, size_t{333}, kSlot, 3 * kSlot}) {
    SCOPED_TRACE(testing::Message() << "pieces of " << piece);
    signing::FileHasher hasher;
    {
      HashThread thread(hasher, kSlot, kSlots);
      std::span<const uint8_t> left(bytes);
      for (size_t turn = 0; !left.empty(); ++turn) {
        size_t n = std::min(piece, left.size());
        if (turn % 5 == 4) {  // now and then a run that was not received in place
          thread.feed(left.first(n));
        } else {
          std::span<uint8_t> space = thread.free_space(n);
          ASSERT_FALSE(space.empty());
          ASSERT_LE(space.size(), n);
          // A read may bring fewer bytes than there is room for.
          n = space.size() > turn % 3 ? space.size() - turn % 3 : space.size();
          std::copy_n(left.begin(), n, space.begin());
          thread.feed(space.first(n));
        }
        left = left.subspan(n);
      }
      thread.finish();
    }
    EXPECT_EQ(hasher.finish(), expected);
  }
}

// A download that stops early never calls finish(): the destructor hashes what was fed and
// joins, so the hasher is the caller's again and holds every byte fed.
TEST(HashThreadTest, LeavingWithoutFinishHashesWhatWasFed) {
  std::vector<uint8_t> bytes = pattern(5 * kSlot + 3);
  signing::FileHasher hasher;
  {
    HashThread thread(hasher, kSlot, kSlots);
    thread.feed(bytes);
  }
  EXPECT_EQ(hasher.finish(), one_thread_hash(bytes));
}

}  // namespace

// A download that comes again from its first byte: the hash is the second pass's alone,
// whatever the first had fed (a few bytes, or several rings' worth).
TEST(HashThreadTest, StartingOverHashesOnlyWhatComesAfter) {
  const std::vector<uint8_t> again = pattern(2 * kSlot * kSlots + 5);
  for (size_t first : {size_t{0}, size_t{3}, 5 * kSlot * kSlots}) {
    SCOPED_TRACE(first);
    signing::FileHasher hasher;
    std::optional<HashThread> hashing;
    hashing.emplace(hasher, kSlot, kSlots);
    hashing->feed(pattern(first));
    start_hash_over(hashing, &hasher);
    ASSERT_TRUE(hashing.has_value());
    hashing->feed(again);
    hashing->finish();
    EXPECT_EQ(hasher.finish(), one_thread_hash(again));
  }
  std::optional<HashThread> none;
  start_hash_over(none, nullptr);  // no hash taken: nothing to start over
  EXPECT_FALSE(none.has_value());
}

}  // namespace transfer
