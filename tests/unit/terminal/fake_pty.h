// A scripted PtyHandle for session tests that need no real shell: output is
// fed by the test, writes are recorded, the "process" ends when killed.
#pragma once

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "terminal/pty.h"

namespace terminal::testing {

class FakePty : public PtyHandle {
 public:
  explicit FakePty(unsigned fd = 7) : fd_(fd) {}

  // Output the "shell" prints; each call is delivered by one Read at most
  // `len` bytes at a time.
  void Feed(const std::string& bytes) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      out_.append(bytes);
    }
    cv_.notify_all();
  }
  // The shell ends by itself with the given description ("" for status 0).
  void Exit(std::string how) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      exited_ = true;
      exitText_ = std::move(how);
    }
    cv_.notify_all();
  }
  // A reader that never wakes on Close (another process holds the terminal).
  void SetStuckReader(bool stuck) {
    std::lock_guard<std::mutex> lk(mu_);
    stuck_ = stuck;
  }
  void Unstick() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      stuck_ = false;
      eof_ = true;
    }
    cv_.notify_all();
  }
  std::string Written() {
    std::lock_guard<std::mutex> lk(mu_);
    return written_;
  }
  int Kills() {
    std::lock_guard<std::mutex> lk(mu_);
    return kills_;
  }
  bool WaitWritten(const std::string& needle, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return written_.find(needle) != std::string::npos; });
  }

  base::Error Close() override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closed_) return base::Error::Msg("close /dev/ptmx: file already closed");
      closed_ = true;
    }
    cv_.notify_all();
    return {};
  }
  unsigned Fd() const override { return fd_; }
  base::Error Kill() override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      ++kills_;
      if (!exited_) {
        exited_ = true;
        exitText_ = "signal: killed";
      }
    }
    cv_.notify_all();
    return {};
  }
  ReadResult Read(char* buf, size_t len) override {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return !out_.empty() || eof_ || (!stuck_ && (closed_ || exited_)); });
    if (!out_.empty()) {
      size_t n = std::min(len, out_.size());
      std::memcpy(buf, out_.data(), n);
      out_.erase(0, n);
      return {n, {}};
    }
    return {0, errEOF()};
  }
  base::Error Setsize(uint16_t, uint16_t) override { return {}; }
  base::Error Wait() override {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return exited_; });
    if (exitText_.empty()) return {};
    return base::Error::Msg(exitText_);
  }
  base::Result<size_t> Write(const char* buf, size_t len) override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closed_) return base::Result<size_t>(base::Error::Msg("write /dev/ptmx: file already closed"));
      written_.append(buf, len);
    }
    cv_.notify_all();
    return base::Result<size_t>(len);
  }

 private:
  const unsigned fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  std::string written_;
  bool closed_ = false;
  bool exited_ = false;
  bool stuck_ = false;
  bool eof_ = false;
  std::string exitText_;
  int kills_ = 0;
};

// A fake that can also deliver signals.
class SignalingFakePty : public FakePty, public processSignaler {
 public:
  base::Error Signal(int sig) override {
    if (failSignals) return base::Error::Sys(ESRCH);
    {
      std::lock_guard<std::mutex> lk(sigMu_);
      signals.push_back(sig);
    }
    if (sig == SIGTERM) Exit("signal: terminated");
    return {};
  }
  bool failSignals = false;
  std::mutex sigMu_;
  std::deque<int> signals;
};

}  // namespace terminal::testing
