// File logging: at start-up the process-wide logger is pointed at standard
// error and a daily log file ("sidecar-YYYY-MM-DD.log", named for the start
// date) at the same time. The file is capped at 50 MiB; a file found larger
// than that at start-up becomes the one rotated generation ".1"; log files
// older than 7 calendar days are removed.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "base/error.h"

namespace logging {

inline constexpr int64_t kMaxLogFileSize = 52428800;  // 50 MiB

// The writer in front of the log file. Bytes past MaxSize are dropped while
// the caller is told they were written; a line crossing the cap is cut at
// it. No lock of its own: the logger's lock serialises it.
struct CappedWriter {
  int File = -1;
  int64_t MaxSize = kMaxLogFileSize;
  int64_t Written = 0;

  struct WriteResult {
    int64_t n = 0;
    base::Error err;
  };
  WriteResult Write(std::string_view p);
};

// The log file as Setup leaves it: open, and already a logger destination.
struct LogFile {
  int fd = -1;
  std::string path;
};

// Creates the log directory (`logDir`, or ~/.tavro/logs when empty), removes
// old logs, rotates an oversized file, opens today's file and points the
// process-wide logger at standard error plus the file, with microseconds.
base::Result<LogFile> Setup(const std::string& logDir);

// Detaches the file from the logger (standard error stays, format unchanged)
// and closes it.
void CloseLogFile(LogFile& file);

// Removes, from `logDir`, non-directories named "sidecar-*.log" or "*.log.1"
// whose modification time is more than 7 calendar days (local time) before
// now. Never fails; any failure just skips the entry.
void CleanupOldLogs(const std::string& logDir);
// The same with an explicit present, for tests.
void CleanupOldLogsAt(const std::string& logDir, time_t now);

// "sidecar-YYYY-MM-DD.log" for the local date of `t`.
std::string LogFileName(time_t t);

}  // namespace logging
