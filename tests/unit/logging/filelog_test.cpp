/*
 * Tests the file side of logging. CappedWriter counts bytes against a maximum, writes only the
 * part of a line that fits, and still reports the whole line as taken. CleanupOldLogs deletes
 * log-named files whose modification time lies before a cutoff counted in calendar days. Setup
 * creates the log directory, rotates an oversized day file, cleans old logs and sends log lines to
 * the opened file. The SetupTest fixture closes that file and calls ResetToStderr after each test,
 * because the log destination is shared process state.
 */
#include "logging/filelog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>

#include "logging/log.h"
#include "support/temp_dir.h"

namespace logging {
namespace {

using testsupport::TempDir;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

off_t sizeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Sets a file's modification time to `t`.
void setMtime(const std::string& path, time_t t) {
  // The first entry is the access time and the second the modification time; both get t.
  // AT_SYMLINK_NOFOLLOW makes the call act on the path itself.
  struct timespec ts[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The local time `days` calendar days before `now`, plus `extra` seconds.
time_t daysBefore(time_t now, int days, int extra) {
  struct tm tm;
  localtime_r(&now, &tm);
  // Subtracting from tm_mday and letting mktime normalize counts calendar days, so day 3 minus 7
  // falls back into the previous month. tm_isdst = -1 lets mktime choose the offset, so a
  // daylight-saving change in between keeps the same wall-clock time.
  tm.tm_mday -= days;
  tm.tm_isdst = -1;
  return mktime(&tm) + extra;
}

// ---- CappedWriter ---------------------------------------------------------

TEST(CappedWriterTest, Table) {
  // written is the count the writer starts from, as if earlier lines were already in the file.
  // wantInFile is what Write should add to the file.
  struct Case {
    const char* name;
    int64_t maxSize;
    int64_t written;  // bytes already counted
    size_t lineLen;
    size_t wantInFile;
  } cases[] = {
      {"RoomLeft", 1000, 0, 100, 100},
      {"CutAtCap", 140, 100, 100, 40},  // 40 bytes left: the first 40 go in
      {"ExactlyFits", 200, 100, 100, 100},
      {"AtCap", 100, 100, 100, 0},
      {"PastCap", 100, 150, 100, 0},
      {"Empty", 100, 0, 0, 0},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string path = dir / "f.log";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    CappedWriter w{fd, c.maxSize, c.written};
    std::string line(c.lineLen, 'x');
    CappedWriter::WriteResult r = w.Write(line);
    ::close(fd);
    EXPECT_TRUE(r.err.ok()) << c.name;
    // Example, CutAtCap: 140 - 100 leaves 40, so 40 bytes reach the file while n is still 100, and
    // Written becomes 140.
    EXPECT_EQ(r.n, static_cast<int64_t>(c.lineLen)) << c.name;  // always reported whole
    EXPECT_EQ(readFile(path), std::string(c.wantInFile, 'x')) << c.name;
    EXPECT_EQ(w.Written, c.written + static_cast<int64_t>(c.wantInFile)) << c.name;
  }
}

TEST(CappedWriterTest, DropsEverythingOnceFull) {
  TempDir dir;
  std::string path = dir / "f.log";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  CappedWriter w{fd, 25, 0};
  // The writes put 10, 10 and then 5 bytes in, and the last two put in nothing, yet each reports
  // 10.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(w.Write("0123456789").n, 10);
  ::close(fd);
  EXPECT_EQ(readFile(path), "0123456789012345678901234");
  EXPECT_EQ(w.Written, 25);
}

TEST(CappedWriterTest, WriteFailureReturnsCountAndError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  // Writing to a pipe's read end fails with EBADF.
  CappedWriter w{fds[0], 100, 0};  // the read end cannot be written
  CappedWriter::WriteResult r = w.Write("abc");
  ::close(fds[0]);
  EXPECT_FALSE(r.err.ok());
  // On failure nothing is counted: n is 0 and Written stays 0.
  EXPECT_EQ(r.n, 0);
  EXPECT_EQ(w.Written, 0);
}

// ---- CleanupOldLogs ---------------------------------------------------------

TEST(CleanupOldLogsTest, RemovesOnlyOldMatchingFiles) {
  TempDir dir;
  const time_t now = time(nullptr);
  const time_t old = daysBefore(now, 7, -60);    // just past the cutoff
  const time_t recent = daysBefore(now, 7, 60);  // just inside the week
  // Only names shaped "sidecar-*.log" or ending in ".log.1" are candidates, and directories never
  // are. A candidate goes only if its time lies before the cutoff.
  struct Case {
    const char* name;
    time_t mtime;
    bool dir;
    bool removed;
  } cases[] = {
      {"sidecar-2020-01-01.log", old, false, true},
      {"sidecar-2020-01-02.log", recent, false, false},
      {"sidecar-2020-01-01.log.1", old, false, true},
      {"other.log.1", old, false, true},
      {"other.log.1.bak", old, false, false},
      {"sidecar-x.txt", old, false, false},
      {"other.log", old, false, false},
      {"sidecar-.log", old, false, true},
      {"sidecar-dir.log", old, true, false},
      {"dir.log.1", old, true, false},
      {"sidecar-today.log", now, false, false},
  };
  for (const auto& c : cases) {
    std::string p = dir / c.name;
    if (c.dir) {
      ASSERT_EQ(::mkdir(p.c_str(), 0755), 0);
    } else {
      writeFile(p, "x");
    }
    setMtime(p, c.mtime);
  }
  CleanupOldLogs(dir.path());
  for (const auto& c : cases) EXPECT_EQ(exists(dir / c.name), !c.removed) << c.name;
}

TEST(CleanupOldLogsTest, CalendarDaysFromAGivenPresent) {
  TempDir dir;
  // Noon on 31 March: 7 calendar days back is noon on 24 March, local time.
  struct tm tm = {};
  tm.tm_year = 2026 - 1900;
  // tm_mon counts months from zero.
  tm.tm_mon = 2;
  tm.tm_mday = 31;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  const time_t now = mktime(&tm);
  tm = {};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 24;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  const time_t cutoff = mktime(&tm);
  writeFile(dir / "sidecar-a.log", "x");
  writeFile(dir / "sidecar-b.log", "x");
  writeFile(dir / "sidecar-c.log", "x");
  setMtime(dir / "sidecar-a.log", cutoff - 1);
  // The cutoff itself is kept; only times strictly before it are removed.
  setMtime(dir / "sidecar-b.log", cutoff);  // not before the cutoff
  setMtime(dir / "sidecar-c.log", cutoff + 1);
  CleanupOldLogsAt(dir.path(), now);
  EXPECT_FALSE(exists(dir / "sidecar-a.log"));
  EXPECT_TRUE(exists(dir / "sidecar-b.log"));
  EXPECT_TRUE(exists(dir / "sidecar-c.log"));
}

TEST(CleanupOldLogsTest, MissingDirectoryIsIgnored) {
  // A missing directory is no error.
  CleanupOldLogs("/nonexistent/filelog_test/dir");
  SUCCEED();  // nothing to check but that it returns
}

// ---- Setup ------------------------------------------------------------------

class SetupTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (file_.fd >= 0) CloseLogFile(file_);
    ResetToStderr();
  }
  // Runs Setup and keeps the file so TearDown closes it.
  base::Result<LogFile> setup(const std::string& dir) {
    base::Result<LogFile> r = logging::Setup(dir);
    // Keeping the file in the fixture lets TearDown close it even when a test stops at a failed
    // ASSERT.
    if (r.ok()) file_ = r.value;
    return r;
  }
  LogFile file_;
};

TEST_F(SetupTest, CreatesDirectoryAndWritesLinesWithMicroseconds) {
  TempDir dir;
  std::string logDir = dir / "a/b/logs";
  base::Result<LogFile> r = setup(logDir);
  ASSERT_TRUE(r.ok()) << r.err.text();
  // The file is named after today's local date and sits directly in the given directory.
  EXPECT_EQ(r.value.path, logDir + "/" + LogFileName(time(nullptr)));
  struct stat st;
  ASSERT_EQ(::stat(logDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(r.value.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  int flags = ::fcntl(r.value.fd, F_GETFD);
  // FD_CLOEXEC keeps the log descriptor out of programs started by exec.
  EXPECT_TRUE(flags & FD_CLOEXEC);

  Logf("hello {}", 42);
  // Line adds no second newline to text that already ends in one. Logf fills the braces with its
  // arguments first.
  Line("already ends\n");
  std::string got = readFile(r.value.path);
  std::regex want(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} hello 42\n)"
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} already ends\n)");
  EXPECT_TRUE(std::regex_match(got, want)) << got;
}

TEST_F(SetupTest, FileNameIsTheLocalDate) {
  struct tm tm = {};
  tm.tm_year = 2026 - 1900;
  // tm_mon is zero-based, so the month in the name is one more than tm_mon.
  tm.tm_mon = 3;
  tm.tm_mday = 7;
  tm.tm_hour = 23;
  tm.tm_min = 59;
  tm.tm_isdst = -1;
  EXPECT_EQ(LogFileName(mktime(&tm)), "sidecar-2026-04-07.log");
}

TEST_F(SetupTest, LogDirUsedVerbatim) {
  TempDir dir;
  base::Result<LogFile> r = setup(dir.path() + "/");
  ASSERT_TRUE(r.ok()) << r.err.text();
  EXPECT_EQ(r.value.path, dir / LogFileName(time(nullptr)));
  // An explicit directory is used as given, without the hidden subdirectory used under HOME.
  EXPECT_FALSE(exists(dir / ".tavro"));
}

TEST_F(SetupTest, HomeDirectoryWhenNoLogDir) {
  TempDir dir;
  const char* oldHome = std::getenv("HOME");
  std::string saved = oldHome ? oldHome : "";
  ::setenv("HOME", dir.path().c_str(), 1);
  base::Result<LogFile> r = setup("");
  if (oldHome) ::setenv("HOME", saved.c_str(), 1); else ::unsetenv("HOME");
  ASSERT_TRUE(r.ok()) << r.err.text();
  // With no directory given, logs go to a logs folder inside a hidden directory under HOME.
  EXPECT_EQ(r.value.path, dir / (".tavro/logs/" + LogFileName(time(nullptr))));
}

TEST_F(SetupTest, Errors) {
  TempDir dir;
  writeFile(dir / "file", "x");
  const char* oldHome = std::getenv("HOME");
  std::string saved = oldHome ? oldHome : "";

  ::unsetenv("HOME");
  base::Result<LogFile> noHome = setup("");
  if (oldHome) ::setenv("HOME", saved.c_str(), 1);
  ASSERT_FALSE(noHome.ok());
  // The error carries an underlying cause besides its message.
  EXPECT_EQ(noHome.err.text(), "cannot determine home dir: $HOME is not defined");
  ASSERT_NE(noHome.err.cause(), nullptr);

  base::Result<LogFile> notDir = setup(dir / "file/logs");
  ASSERT_FALSE(notDir.ok());
  // The message names the element mkdir tripped on, which is the file, and keeps ENOTDIR as the
  // errno.
  EXPECT_EQ(notDir.err.text(), "cannot create log dir: mkdir " + (dir / "file") + ": not a directory");
  ASSERT_NE(notDir.err.cause(), nullptr);
  EXPECT_EQ(notDir.err.sysErrno(), ENOTDIR);

  // An existing directory of the log file's name: the open fails.
  std::string logDir = dir / "logs";
  ASSERT_EQ(::mkdir(logDir.c_str(), 0755), 0);
  std::string path = logDir + "/" + LogFileName(time(nullptr));
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  base::Result<LogFile> openFail = setup(logDir);
  ASSERT_FALSE(openFail.ok());
  EXPECT_EQ(openFail.err.text(), "open " + path + ": is a directory");
}

TEST_F(SetupTest, RotationOnlyAboveTheCap) {
  // Rotation needs a size strictly above kMaxLogFileSize. A file of exactly that size is kept and,
  // being full, takes no more lines that day.
  struct Case {
    const char* name;
    off_t size;
    bool rotated;
  } cases[] = {
      {"AtCap", kMaxLogFileSize, false},
      {"AboveCap", kMaxLogFileSize + 1, true},
      {"Small", 10, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string path = dir / LogFileName(time(nullptr));
    {
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, c.size), 0);
      ::close(fd);
    }
    writeFile(path + ".1", "older rotated");
    base::Result<LogFile> r = setup(dir.path());
    ASSERT_TRUE(r.ok()) << r.err.text();
    Line("after start");
    if (c.rotated) {
      // The rotated copy replaces the older ".1", so its size equals the day file's old size, and
      // a new day file receives later lines.
      EXPECT_EQ(sizeOf(path + ".1"), c.size) << c.name;  // replaced the older one
      EXPECT_NE(readFile(path).find("after start"), std::string::npos) << c.name;
    } else {
      EXPECT_EQ(readFile(path + ".1"), "older rotated") << c.name;
      if (c.size >= kMaxLogFileSize) {
        EXPECT_EQ(sizeOf(path), c.size) << c.name;  // full: nothing more written today
      } else {
        EXPECT_NE(readFile(path).find("after start"), std::string::npos) << c.name;
      }
    }
    // The file is closed inside the loop because file_ is replaced each round and TearDown only
    // closes the last one.
    CloseLogFile(file_);
    ResetToStderr();
  }
}

TEST_F(SetupTest, CleansOldLogsAtStart) {
  TempDir dir;
  writeFile(dir / "sidecar-2001-01-01.log", "old");
  // The file is thirty days old, well past the seven-day cutoff.
  setMtime(dir / "sidecar-2001-01-01.log", time(nullptr) - 30 * 86400);
  ASSERT_TRUE(setup(dir.path()).ok());
  EXPECT_FALSE(exists(dir / "sidecar-2001-01-01.log"));
}

TEST_F(SetupTest, CloseDetachesTheFile) {
  TempDir dir;
  base::Result<LogFile> r = setup(dir.path());
  ASSERT_TRUE(r.ok());
  Line("before close");
  std::string path = r.value.path;
  CloseLogFile(file_);
  // CloseLogFile marks the LogFile closed with -1, which TearDown checks.
  EXPECT_EQ(file_.fd, -1);
  Line("after close");
  std::string got = readFile(path);
  EXPECT_NE(got.find("before close"), std::string::npos);
  // Lines written after the close no longer reach the file.
  EXPECT_EQ(got.find("after close"), std::string::npos);
}

TEST(LogPrefixTest, Formats) {
  std::regex plain(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::regex micros(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} )");
  // Without microseconds the prefix ends at whole seconds; with them, six digits follow a dot.
  // Both forms end with a space.
  EXPECT_TRUE(std::regex_match(FormatPrefix(false), plain)) << FormatPrefix(false);
  EXPECT_TRUE(std::regex_match(FormatPrefix(true), micros)) << FormatPrefix(true);
}

}  // namespace
}  // namespace logging
