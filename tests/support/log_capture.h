// Collects every message the logger writes while a test runs, and waits on
// them with a deadline. One capture at a time: it replaces the logger's
// capture hook for its lifetime.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.h"

namespace testsupport {

class LogCapture {
 public:
  LogCapture() {
    logging::SetCaptureForTest([this](std::string_view msg) {
      std::lock_guard<std::mutex> lk(mu_);
      lines_.emplace_back(msg);
      cv_.notify_all();
    });
  }
  ~LogCapture() { logging::SetCaptureForTest(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lk(mu_);
    return lines_;
  }

  // Lines that contain `needle`.
  int Count(const std::string& needle) {
    return countIf([&](const std::string& l) { return l.find(needle) != std::string::npos; });
  }
  bool Has(const std::string& needle) { return Count(needle) > 0; }
  // Lines that start with `prefix`.
  size_t CountPrefix(const std::string& prefix) {
    return static_cast<size_t>(
        countIf([&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
  }

  // Waits until a line contains `needle`.
  bool WaitFor(const std::string& needle, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, timeout, [&] {
      return std::any_of(lines_.begin(), lines_.end(),
                         [&](const std::string& l) { return l.find(needle) != std::string::npos; });
    });
  }
  // Waits until one line is exactly `line`.
  bool WaitForLine(const std::string& line, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, timeout, [&] {
      return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    });
  }
  // Waits until `n` lines start with `prefix`; returns those seen by then.
  std::vector<std::string> WaitForPrefix(const std::string& prefix, size_t n,
                                         std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lk(mu_);
    std::vector<std::string> got;
    cv_.wait_for(lk, timeout, [&] {
      got.clear();
      for (const auto& l : lines_) {
        if (l.rfind(prefix, 0) == 0) got.push_back(l);
      }
      return got.size() >= n;
    });
    return got;
  }

 private:
  template <typename Pred>
  int countIf(Pred pred) {
    std::lock_guard<std::mutex> lk(mu_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), pred));
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace testsupport
