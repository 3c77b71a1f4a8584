// Helpers shared by the terminal tests: captured log lines, collected
// responses, and waiting on conditions with a deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logging/log.h"
#include "support/log_capture.h"
#include "terminal/session.h"

namespace terminal::testing {

using LogCapture = testsupport::LogCapture;

// Collects the responses a session operation sends.
class Responses {
 public:
  SendFn Fn() {
    return [this](const v1::Response& r) {
      std::lock_guard<std::mutex> lk(mu_);
      all_.push_back(r);
      cv_.notify_all();
      return base::Error();
    };
  }
  std::vector<v1::Response> All() {
    std::lock_guard<std::mutex> lk(mu_);
    return all_;
  }
  v1::Response Last() {
    std::lock_guard<std::mutex> lk(mu_);
    return all_.empty() ? v1::Response() : all_.back();
  }
  // Waits until a response of a final type has arrived.
  bool WaitFinal(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, timeout, [&] {
      for (const auto& r : all_) {
        if (r.type() != "update") return true;
      }
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<v1::Response> all_;
};

inline bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

inline std::string Joined(const v1::Response& r) {
  std::string out;
  for (const auto& l : r.output()) {
    out += l;
    out += '\n';
  }
  return out;
}

}  // namespace terminal::testing
