// The package's hash, computed on a thread of its own while the package downloads.
//
// BLAKE2b over the package costs about as much time as receiving it on a fast network, so
// hashed on the receiving thread a signed download ran at half the speed of an unsigned one.
// Here the receiver reads straight into a small fixed ring of buffers (or, failing that,
// copies what it has written into it), and a second thread hashes them in order. The
// memory stays bounded: when the hashing falls a whole ring behind, the receiver waits for
// it.
#ifndef VELMORA_TRANSFER_HASH_THREAD_H_
#define VELMORA_TRANSFER_HASH_THREAD_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "signing/minisign.h"

namespace transfer {

class HashThread {
 public:
  static constexpr size_t kSlotBytes = 256 * 1024;
  static constexpr size_t kSlots = 4;

  /// Starts the thread that hands everything fed to `hasher`. While it runs, `hasher` is the
  /// thread's alone; after finish() it is the caller's again. Should no thread start, the
  /// bytes are hashed on the feeding thread instead: slower, never wrong.
  explicit HashThread(signing::FileHasher& hasher, size_t slot_bytes = kSlotBytes,
                      size_t slots = kSlots);
  /// Finishes, so that no path out of a download leaves the thread running.
  ~HashThread();
  HashThread(const HashThread&) = delete;
  HashThread& operator=(const HashThread&) = delete;

  /// Where the next bytes may be received so that feed() need not copy them: the free part
  /// of the buffer being filled, at most `most` bytes and at least one (for `most` > 0). It
  /// stays untouched by the hashing until it has been fed.
  std::span<uint8_t> free_space(size_t most);
  /// Queues `bytes`: in place when they start where free_space() pointed, else as a copy.
  /// Waits while every buffer of the ring is still to be hashed.
  void feed(std::span<const uint8_t> bytes);
  /// Hashes whatever is still queued and ends the thread. Later calls do nothing.
  void finish();

 private:
  void hash_slots();
  void hand_over_filling_slot();

  signing::FileHasher& hasher_;
  std::vector<std::vector<uint8_t>> slots_;
  std::vector<size_t> slot_sizes_;
  // The feeding thread's own: the slot it fills and how far.
  size_t filling_ = 0;
  size_t filled_bytes_ = 0;
  // Shared, under `mutex_`: slots handed over and not yet hashed (the oldest is the next
  // to hash), and whether the feeding is over.
  std::mutex mutex_;
  std::condition_variable slot_ready_;
  std::condition_variable slot_free_;
  size_t queued_ = 0;
  bool closing_ = false;
  std::thread thread_;
};

/// For bytes that come again from their first (a download started over): what `hashing` has
/// hashed into `hasher` is dropped, and a new thread hashes the next bytes into a fresh
/// `hasher`. Nothing is done when no hash is taken (no thread).
void start_hash_over(std::optional<HashThread>& hashing, signing::FileHasher* hasher);

}  // namespace transfer

#endif  // VELMORA_TRANSFER_HASH_THREAD_H_
