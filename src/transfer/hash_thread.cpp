#include "transfer/hash_thread.h"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace transfer {

HashThread::HashThread(signing::FileHasher& hasher, size_t slot_bytes, size_t slots)
    : hasher_(hasher),
      slots_(std::max<size_t>(slots, 1), std::vector<uint8_t>(std::max<size_t>(slot_bytes, 1))),
      slot_sizes_(slots_.size(), 0) {
  try {
    thread_ = std::thread([this] { hash_slots(); });
  } catch (const std::system_error&) {
    // No thread to be had (the system is out of them): feed() hashes in place.
  }
}

HashThread::~HashThread() {
  finish();
}

std::span<uint8_t> HashThread::free_space(size_t most) {
  std::vector<uint8_t>& slot = slots_[filling_];
  // A full slot was handed over when it filled, so there is always room.
  return std::span<uint8_t>(slot.data() + filled_bytes_,
                            std::min(most, slot.size() - filled_bytes_));
}

void HashThread::feed(std::span<const uint8_t> bytes) {
  if (!thread_.joinable()) {
    if (!closing_) hasher_.update(bytes);
    return;
  }
  std::vector<uint8_t>& filling = slots_[filling_];
  if (!bytes.empty() && bytes.data() == filling.data() + filled_bytes_ &&
      bytes.size() <= filling.size() - filled_bytes_) {
    // Received in place: nothing to copy.
    filled_bytes_ += bytes.size();
    if (filled_bytes_ == filling.size()) hand_over_filling_slot();
    return;
  }
  while (!bytes.empty()) {
    std::vector<uint8_t>& slot = slots_[filling_];
    size_t n = std::min(bytes.size(), slot.size() - filled_bytes_);
    std::memcpy(slot.data() + filled_bytes_, bytes.data(), n);
    filled_bytes_ += n;
    bytes = bytes.subspan(n);
    if (filled_bytes_ == slot.size()) hand_over_filling_slot();
  }
}

void HashThread::hand_over_filling_slot() {
  slot_sizes_[filling_] = filled_bytes_;
  std::unique_lock lock(mutex_);
  ++queued_;
  slot_ready_.notify_one();
  // The next slot is the oldest queued one when the whole ring is queued: wait until the
  // hashing has let go of it.
  slot_free_.wait(lock, [this] { return queued_ < slots_.size(); });
  filling_ = (filling_ + 1) % slots_.size();
  filled_bytes_ = 0;
}

void HashThread::finish() {
  if (!thread_.joinable()) {
    closing_ = true;
    return;
  }
  if (filled_bytes_ > 0) hand_over_filling_slot();
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  slot_ready_.notify_one();
  thread_.join();
}

void HashThread::hash_slots() {
  size_t next = 0;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      slot_ready_.wait(lock, [this] { return queued_ > 0 || closing_; });
      if (queued_ == 0) return;  // closing, and every slot handed over is hashed
    }
    // The slot is this thread's until it is counted off below; its size was set before it
    // was queued, under the lock.
    hasher_.update(std::span<const uint8_t>(slots_[next].data(), slot_sizes_[next]));
    next = (next + 1) % slots_.size();
    {
      std::lock_guard lock(mutex_);
      --queued_;
    }
    slot_free_.notify_one();
  }
}

void start_hash_over(std::optional<HashThread>& hashing, signing::FileHasher* hasher) {
  if (!hashing) return;
  hashing->finish();
  hashing.reset();
  *hasher = signing::FileHasher();
  hashing.emplace(*hasher);
}

}  // namespace transfer
