/*
 * Holds string chunks in a bounded FIFO queue between producers and consumers, all under one
 * mutex. push and pushBytes either wait for room while blockingLocked() holds or drop the oldest
 * chunk. popOne and popAll wait until a deadline; popAll drains everything and can ask for a
 * minimum batch. Consumers hand drained strings back through recycle, and pushBytes reuses them as
 * buffers while a consumer is attached. Counters record drops and time spent waiting for room.
 */
#include "terminal/output_queue.h"

#include <algorithm>

namespace terminal {

bool OutputQueue::push(std::string chunk) {
  std::unique_lock<std::mutex> lk(mu_);
  if (!waitForRoomLocked(lk)) return false;
  q_.push_back(std::move(chunk));
  return addedLocked(lk);
}

bool OutputQueue::pushBytes(std::string_view bytes) {
  std::unique_lock<std::mutex> lk(mu_);
  if (!waitForRoomLocked(lk)) return false;
  // A recycled string lets the bytes go into an existing buffer instead of a new one.
  if (spare_.empty()) {
    q_.emplace_back(bytes);
  } else {
    q_.push_back(std::move(spare_.back()));
    spare_.pop_back();
    q_.back().assign(bytes.data(), bytes.size());
  }
  return addedLocked(lk);
}

bool OutputQueue::waitForRoomLocked(std::unique_lock<std::mutex>& lk) {
  if (closed_) return false;
  // When the queue is still full after the wait, or blocking is off, the oldest chunk is dropped
  // so the new one fits.
  if (q_.size() >= capacity_) {
    if (blockingLocked()) {
      const auto t0 = std::chrono::steady_clock::now();
      notFull_.wait(lk, [&] { return q_.size() < capacity_ || !blockingLocked(); });
      ++fullWaits_;
      waitedForRoom_ += std::chrono::steady_clock::now() - t0;
      // A close during the wait refuses the chunk.
      if (closed_) return false;
    }
    if (q_.size() >= capacity_) {
      q_.pop_front();
      ++dropped_;
    }
  }
  return true;
}

bool OutputQueue::addedLocked(std::unique_lock<std::mutex>& lk) {
  // The consumer is woken only once as many chunks wait as it asked for.
  if (q_.size() < wanted_) return true;
  lk.unlock();
  notEmpty_.notify_one();
  return true;
}

void OutputQueue::recycle(std::vector<std::string>* chunks) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Spares are kept only while a consumer is attached and the queue is open. At most capacity_
    // are kept, and small strings are not kept.
    if (consumers_ > 0 && !closed_) {
      for (auto& c : *chunks) {
        if (spare_.size() >= capacity_) break;
        if (c.capacity() >= kSpareMinCapacity) spare_.push_back(std::move(c));
      }
    }
  }
  chunks->clear();  // what was not kept is freed outside the lock
}

OutputQueue::Status OutputQueue::popOne(std::chrono::steady_clock::time_point deadline,
                                        std::string* out) {
  std::unique_lock<std::mutex> lk(mu_);
  if (!notEmpty_.wait_until(lk, deadline, [&] { return !q_.empty() || closed_; })) {
    return Status::Timeout;
  }
  // Closed is reported only once the queue is empty, so chunks queued before close still drain.
  if (q_.empty()) return Status::Closed;
  *out = std::move(q_.front());
  q_.pop_front();
  lk.unlock();
  notFull_.notify_one();
  return Status::Item;
}

OutputQueue::Status OutputQueue::popAll(std::chrono::steady_clock::time_point deadline,
                                        std::vector<std::string>* out, size_t atLeast) {
  std::unique_lock<std::mutex> lk(mu_);
  // atLeast is clamped to the range 1 to capacity_: 0 becomes 1, and 500 with a capacity of 64
  // becomes 64.
  atLeast = std::max<size_t>(1, std::min(atLeast, capacity_));
  wanted_ = atLeast;
  bool ready = notEmpty_.wait_until(lk, deadline, [&] { return q_.size() >= atLeast || closed_; });
  wanted_ = 1;
  // On timeout, any chunks already waiting are still returned as Item.
  if (!ready && q_.empty()) return Status::Timeout;
  if (q_.empty()) return Status::Closed;
  out->reserve(out->size() + q_.size());
  for (auto& c : q_) out->push_back(std::move(c));
  q_.clear();
  lk.unlock();
  notFull_.notify_one();
  return Status::Item;
}

void OutputQueue::unshift(std::vector<std::string> chunks) {
  if (chunks.empty()) return;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Pushing in reverse puts the chunks back at the front in their original order. This skips the
    // capacity check and never drops.
    for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) q_.push_front(std::move(*it));
  }
  notEmpty_.notify_one();
}

void OutputQueue::attachConsumer() {
  std::lock_guard<std::mutex> lk(mu_);
  ++consumers_;
}

void OutputQueue::detachConsumer() {
  std::vector<std::string> spare;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (consumers_ > 0) --consumers_;
    // When the last consumer leaves, the spare buffers are freed outside the lock.
    if (consumers_ == 0) spare.swap(spare_);
  }
  // Wakes waiting producers so they recheck whether to keep blocking.
  notFull_.notify_all();
}

void OutputQueue::stopBlocking() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    noBlocking_ = true;
  }
  notFull_.notify_all();
}

void OutputQueue::close() {
  std::vector<std::string> spare;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // After this, pushes fail and consumers get Closed once the queue drains.
    closed_ = true;
    spare.swap(spare_);
  }
  notEmpty_.notify_all();
  notFull_.notify_all();
}

size_t OutputQueue::size() const {
  std::lock_guard<std::mutex> lk(mu_);
  return q_.size();
}

bool OutputQueue::closed() const {
  std::lock_guard<std::mutex> lk(mu_);
  return closed_;
}

std::pair<size_t, std::chrono::nanoseconds> OutputQueue::waitsForRoom() const {
  std::lock_guard<std::mutex> lk(mu_);
  return {fullWaits_, waitedForRoom_};
}

size_t OutputQueue::spareChunks() const {
  std::lock_guard<std::mutex> lk(mu_);
  return spare_.size();
}

size_t OutputQueue::dropped() const {
  std::lock_guard<std::mutex> lk(mu_);
  return dropped_;
}

}  // namespace terminal
