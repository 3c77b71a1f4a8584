#include "logging/log.h"

#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace logging {

namespace {

struct State {
  std::mutex mu;
  LineWriter file;
  bool micros = false;
  std::function<void(std::string_view)> capture;
  // "YYYY/MM/DD HH:MM:SS" of cachedSec: local time is converted at most once
  // per second.
  time_t cachedSec = -1;
  char cachedStamp[32] = {};
  size_t cachedLen = 0;
  std::string buf;  // the line being written, reused
};

State& state() {
  static State* s = new State();  // never destroyed: detached tasks may log at exit
  return *s;
}

void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Appends the prefix for the present moment to s.buf. Called under s.mu.
void appendPrefix(State& s, bool micros) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  if (tv.tv_sec != s.cachedSec) {
    struct tm tm;
    localtime_r(&tv.tv_sec, &tm);
    s.cachedLen = strftime(s.cachedStamp, sizeof s.cachedStamp, "%Y/%m/%d %H:%M:%S", &tm);
    s.cachedSec = tv.tv_sec;
  }
  s.buf.append(s.cachedStamp, s.cachedLen);
  if (micros) {
    unsigned us = static_cast<unsigned>(tv.tv_usec);
    char d[7];
    for (int i = 5; i >= 0; --i) {
      d[i] = static_cast<char>('0' + us % 10);
      us /= 10;
    }
    s.buf.push_back('.');
    s.buf.append(d, 6);
  }
  s.buf.push_back(' ');
}

}  // namespace

std::string FormatPrefix(bool micros) {
  State& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  s.buf.clear();
  appendPrefix(s, micros);
  return s.buf;
}

void Line(std::string_view msg) {
  State& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  s.buf.clear();
  appendPrefix(s, s.micros);
  s.buf.append(msg);
  if (s.buf.back() != '\n') s.buf.push_back('\n');
  writeAll(2, s.buf.data(), s.buf.size());
  if (s.file) s.file(s.buf);
  if (s.capture) s.capture(msg);
  // A huge line should not pin its memory for the life of the process.
  if (s.buf.capacity() > 64 * 1024) std::string().swap(s.buf);
}

void SetFileWriter(LineWriter file) {
  State& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  s.file = std::move(file);
  s.micros = true;
}

void DetachFileWriter() {
  State& s = state();
  LineWriter old;
  {
    std::lock_guard<std::mutex> lk(s.mu);
    old = std::move(s.file);
    s.file = nullptr;
  }
}

void ResetToStderr() {
  State& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  s.file = nullptr;
  s.micros = false;
}

void SetCaptureForTest(std::function<void(std::string_view)> capture) {
  State& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  s.capture = std::move(capture);
}

}  // namespace logging
