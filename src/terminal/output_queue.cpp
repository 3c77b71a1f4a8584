#include "terminal/output_queue.h"

#include <algorithm>

namespace terminal {

bool OutputQueue::push(std::string chunk) {
  {
    std::unique_lock<std::mutex> lk(mu_);
    if (closed_) return false;
    if (q_.size() >= capacity_) {
      notFull_.wait(lk, [&] { return q_.size() < capacity_ || !blockingLocked(); });
      if (closed_) return false;
      if (q_.size() >= capacity_) {
        q_.pop_front();
        ++dropped_;
      }
    }
    q_.push_back(std::move(chunk));
    if (q_.size() < wanted_) return true;
  }
  notEmpty_.notify_one();
  return true;
}

OutputQueue::Status OutputQueue::popOne(std::chrono::steady_clock::time_point deadline,
                                        std::string* out) {
  std::unique_lock<std::mutex> lk(mu_);
  if (!notEmpty_.wait_until(lk, deadline, [&] { return !q_.empty() || closed_; })) {
    return Status::Timeout;
  }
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
  atLeast = std::max<size_t>(1, std::min(atLeast, capacity_));
  wanted_ = atLeast;
  bool ready = notEmpty_.wait_until(lk, deadline, [&] { return q_.size() >= atLeast || closed_; });
  wanted_ = 1;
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
    for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) q_.push_front(std::move(*it));
  }
  notEmpty_.notify_one();
}

void OutputQueue::attachConsumer() {
  std::lock_guard<std::mutex> lk(mu_);
  ++consumers_;
}

void OutputQueue::detachConsumer() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (consumers_ > 0) --consumers_;
  }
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
  {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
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

size_t OutputQueue::dropped() const {
  std::lock_guard<std::mutex> lk(mu_);
  return dropped_;
}

}  // namespace terminal
