// Channel<T>: a bounded queue between tasks. Push never waits; Pop waits for
// an item, the close, or a deadline (steady clock). Items pushed before Close
// are still delivered; Pop reports Closed only once the queue is empty.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace base {

enum class PopStatus { Item, Closed, Timeout };

template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity) {}

  // Adds an item unless the channel is full or closed; never waits.
  bool TryPush(T item) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closed_ || q_.size() >= capacity_) return false;
      q_.push_back(std::move(item));
    }
    cv_.notify_one();
    return true;
  }

  // Adds an item; when full, drops the oldest one first. Never waits.
  // Returns false only when closed.
  bool PushDropOldest(T item) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closed_) return false;
      if (q_.size() >= capacity_ && !q_.empty()) q_.pop_front();
      q_.push_back(std::move(item));
    }
    cv_.notify_one();
    return true;
  }

  void Close() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  // Waits until an item arrives, the channel is closed and drained, or the
  // deadline passes.
  PopStatus PopUntil(std::chrono::steady_clock::time_point deadline, T* out) {
    std::unique_lock<std::mutex> lk(mu_);
    if (!cv_.wait_until(lk, deadline, [&] { return !q_.empty() || closed_; })) {
      return PopStatus::Timeout;
    }
    if (!q_.empty()) {
      *out = std::move(q_.front());
      q_.pop_front();
      return PopStatus::Item;
    }
    return PopStatus::Closed;
  }

  template <typename Rep, typename Period>
  PopStatus PopFor(std::chrono::duration<Rep, Period> d, T* out) {
    return PopUntil(std::chrono::steady_clock::now() + d, out);
  }

  // Waits without deadline.
  PopStatus Pop(T* out) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return !q_.empty() || closed_; });
    if (!q_.empty()) {
      *out = std::move(q_.front());
      q_.pop_front();
      return PopStatus::Item;
    }
    return PopStatus::Closed;
  }

  // Takes every item waiting now without blocking; returns how many.
  template <typename Fn>
  size_t DrainNow(Fn&& fn) {
    std::deque<T> taken;
    {
      std::lock_guard<std::mutex> lk(mu_);
      taken.swap(q_);
    }
    for (auto& item : taken) fn(std::move(item));
    return taken.size();
  }

  size_t Size() const {
    std::lock_guard<std::mutex> lk(mu_);
    return q_.size();
  }
  bool Closed() const {
    std::lock_guard<std::mutex> lk(mu_);
    return closed_;
  }
  size_t Capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace base
