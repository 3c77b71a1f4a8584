#include "logging/log.h"

#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace logging {

namespace {

struct State {
  std::mutex mu;
  LineWriter file;
  bool micros = false;
  std::function<void(std::string_view)> capture;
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

}  // namespace

std::string FormatPrefix(bool micros) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  localtime_r(&tv.tv_sec, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  std::string out(buf, n);
  if (micros) {
    char us[16];
    snprintf(us, sizeof us, ".%06ld", static_cast<long>(tv.tv_usec));
    out += us;
  }
  out.push_back(' ');
  return out;
}

void Line(std::string_view msg) {
  State& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  std::string line = FormatPrefix(s.micros);
  line.append(msg);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  writeAll(2, line.data(), line.size());
  if (s.file) s.file(line);
  if (s.capture) s.capture(msg);
}

void SetFileWriter(LineWriter file) {
  State& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  s.file = std::move(file);
  s.micros = true;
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
