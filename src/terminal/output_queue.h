// A session's queue of raw output chunks, from its reader task (the only
// producer) to whoever consumes a command's output.
//
// Two rules for a full queue:
//  - while no consumer is attached (no command runs), the producer never
//    waits: the oldest chunk is dropped to make room, so a shell printing
//    into the void is never held up and only its newest output is kept;
//  - while a consumer is attached (a command executes), the producer waits
//    for room instead. The shell is then held up by the terminal's own flow
//    control, exactly as on a slow screen, and no output of the running
//    command is lost however fast it prints. The consumer takes every
//    waiting chunk at once, so it falls behind only by the time of one
//    render.
// Detaching the consumer, stopping blocking for good (when the session
// closes) or closing the queue releases a waiting producer at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace terminal {

class OutputQueue {
 public:
  static constexpr size_t kCapacity = 1024;
  enum class Status { Item, Closed, Timeout };

  explicit OutputQueue(size_t capacity = kCapacity) : capacity_(capacity) {}

  // Producer: adds one chunk by the rules above. Returns false when closed.
  bool push(std::string chunk);
  // The same with a copy of `bytes`, made in the storage of a chunk the
  // consumer gave back when there is one.
  bool pushBytes(std::string_view bytes);

  // Consumer: waits until the deadline for at least one chunk, then takes it
  // alone (popOne) or every chunk waiting (popAll, appended to *out). With
  // `atLeast` above 1, popAll waits for that many chunks but at the deadline
  // takes whatever has come (Timeout only when nothing has).
  Status popOne(std::chrono::steady_clock::time_point deadline, std::string* out);
  Status popAll(std::chrono::steady_clock::time_point deadline, std::vector<std::string>* out,
                size_t atLeast = 1);
  // Puts chunks back at the front, in their order (a consumer that took more
  // than it needed).
  void unshift(std::vector<std::string> chunks);

  // Consumer: gives chunks it is done with back for the producer to reuse,
  // and clears *chunks. Kept only while a consumer is attached (so a
  // command's stream of output costs no allocation per chunk) and at most
  // `capacity` of them; detaching the last consumer or closing frees them.
  void recycle(std::vector<std::string>* chunks);

  // While attached, a full queue makes the producer wait.
  void attachConsumer();
  void detachConsumer();
  // From now on the producer never waits (the session is closing).
  void stopBlocking();
  void close();

  size_t size() const;
  bool closed() const;
  // Chunks dropped by the drop-oldest rule since creation.
  size_t dropped() const;
  // Chunks given back and waiting for reuse.
  size_t spareChunks() const;
  // How often the producer met a full queue, and the time it spent there
  // (waiting for room while a consumer was attached).
  std::pair<size_t, std::chrono::nanoseconds> waitsForRoom() const;

 private:
  // Recycled storage smaller than this is not worth keeping.
  static constexpr size_t kSpareMinCapacity = 256;

  // Waits for room by the rules above; false when the queue is closed.
  bool waitForRoomLocked(std::unique_lock<std::mutex>& lk);
  // After one chunk was added: wakes the consumer if it waits for this many.
  bool addedLocked(std::unique_lock<std::mutex>& lk);
  bool blockingLocked() const { return consumers_ > 0 && !noBlocking_ && !closed_; }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::deque<std::string> q_;
  std::vector<std::string> spare_;  // storage given back by the consumer
  int consumers_ = 0;
  bool noBlocking_ = false;
  bool closed_ = false;
  size_t dropped_ = 0;
  size_t fullWaits_ = 0;
  std::chrono::nanoseconds waitedForRoom_{0};
  size_t wanted_ = 1;  // the producer wakes the consumer at this many chunks
};

}  // namespace terminal
