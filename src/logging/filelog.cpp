/*
 * Sets up and maintains the log file: Setup resolves the directory, creates it with mkdirAll,
 * prunes old files through cleanupBefore, rotates an oversized file to ".1", opens today's file
 * for appending and hands the logger a closure owning a CappedWriter on the descriptor. The writer
 * starts from the file's current size, so the cap holds across restarts on one day. CloseLogFile
 * detaches that closure before closing the descriptor.
 */
#include "logging/filelog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "base/lexpath.h"
#include "logging/log.h"

namespace logging {

namespace {

// Creates `dir` and every missing parent with mode 0755; an existing
// directory is fine, an existing non-directory is ENOTDIR.
base::Error mkdirAll(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Error::PathOp("mkdir", dir, ENOTDIR);
  }
  std::string parent = base::DirPath(dir);
  // Recursion stops at "." and "/" and when DirPath returns its input. Example: "/h/.tavro/logs"
  // first ensures "/h/.tavro".
  if (parent != dir && parent != "." && parent != "/") {
    if (base::Error err = mkdirAll(parent)) return err;
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    int e = errno;
    // Someone else may have made it meanwhile.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return base::Error::PathOp("mkdir", dir, e);
  }
  return {};
}

bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool hasSuffix(std::string_view s, std::string_view x) {
  return s.size() >= x.size() && s.substr(s.size() - x.size()) == x;
}

struct timespec mtimeOf(const struct stat& st) {
#if defined(__APPLE__)
  return st.st_mtimespec;
#else
  return st.st_mtim;
#endif
}

void cleanupBefore(const std::string& logDir, struct timespec cutoff) {
  DIR* d = ::opendir(logDir.c_str());
  if (d == nullptr) return;
  while (struct dirent* ent = ::readdir(d)) {
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    bool match = (hasPrefix(name, "sidecar-") && hasSuffix(name, ".log")) || hasSuffix(name, ".log.1");
    if (!match) continue;
    std::string path = base::JoinPath(logDir, name);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    struct timespec m = mtimeOf(st);
    // Strictly earlier than the cutoff, seconds first, then nanoseconds; a file exactly at the
    // cutoff is kept.
    bool before = m.tv_sec < cutoff.tv_sec || (m.tv_sec == cutoff.tv_sec && m.tv_nsec < cutoff.tv_nsec);
    if (before) ::unlink(path.c_str());
  }
  ::closedir(d);
}

// The present moved back by 7 calendar days in local time.
struct timespec cutoffFrom(struct timespec now) {
  struct tm tm;
  localtime_r(&now.tv_sec, &tm);
  // mktime normalises a day below 1 into the previous month, and tm_isdst = -1 lets it pick that
  // day's offset. Example: 3 March 10:00 becomes day -4, read as 24 February, or 25 February in a
  // leap year.
  tm.tm_mday -= 7;
  tm.tm_isdst = -1;
  struct timespec out;
  out.tv_sec = mktime(&tm);
  out.tv_nsec = now.tv_nsec;
  return out;
}

}  // namespace

CappedWriter::WriteResult CappedWriter::Write(std::string_view p) {
  const int64_t len = static_cast<int64_t>(p.size());
  // Past the cap nothing is written but the full length is still returned. Example: Written
  // 52428790 and a 20-byte line write 10 bytes and return 20.
  if (Written < MaxSize) {
    size_t want = static_cast<size_t>(std::min<int64_t>(len, MaxSize - Written));
    const char* data = p.data();
    size_t done = 0;
    while (done < want) {
      ssize_t w = ::write(File, data + done, want - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        Written += static_cast<int64_t>(done);
        // Bytes that landed before the failure still count, keeping Written in step with the file.
        return {static_cast<int64_t>(done), base::Error::Sys(e)};
      }
      done += static_cast<size_t>(w);
    }
    Written += static_cast<int64_t>(done);
  }
  return {len, {}};
}

std::string LogFileName(time_t t) {
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "sidecar-%Y-%m-%d.log", &tm);
  return std::string(buf, n);
}

void CleanupOldLogs(const std::string& logDir) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  cleanupBefore(logDir, cutoffFrom(now));
}

void CleanupOldLogsAt(const std::string& logDir, time_t now) {
  cleanupBefore(logDir, cutoffFrom(timespec{now, 0}));
}

base::Result<LogFile> Setup(const std::string& logDir) {
  std::string dir = logDir;
  if (dir.empty()) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
      return base::Error::Wrap("cannot determine home dir",
                               base::Error::Msg("$HOME is not defined"));
    }
    dir = base::JoinPath(home, ".tavro/logs");
  }
  if (base::Error err = mkdirAll(dir)) return base::Error::Wrap("cannot create log dir", err);

  CleanupOldLogs(dir);

  LogFile out;
  out.path = base::JoinPath(dir, LogFileName(time(nullptr)));

  struct stat st;
  // Size is checked only here at start-up; while running, CappedWriter drops bytes instead of
  // rotating.
  if (::stat(out.path.c_str(), &st) == 0 && st.st_size > kMaxLogFileSize) {
    std::string rotated = out.path + ".1";
    ::unlink(rotated.c_str());
    ::rename(out.path.c_str(), rotated.c_str());
  }

  int fd;
  do {
    fd = ::open(out.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Error::PathOp("open", out.path, errno);
  out.fd = fd;

  auto writer = std::make_shared<CappedWriter>();
  writer->File = fd;
  writer->MaxSize = kMaxLogFileSize;
  // If fstat fails, Written stays 0 and the cap counts from this start.
  if (::fstat(fd, &st) == 0) writer->Written = st.st_size;
  // The closure holds the writer by shared_ptr, so it lives as long as the logger keeps the
  // closure.
  SetFileWriter([writer](std::string_view line) { (void)writer->Write(line); });
  return out;
}

void CloseLogFile(LogFile& file) {
  if (file.fd < 0) return;
  // Detaching first means no line is being written to fd when it is closed; resetting fd makes a
  // second call do nothing.
  DetachFileWriter();
  ::close(file.fd);
  file.fd = -1;
}

}  // namespace logging
