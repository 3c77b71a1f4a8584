// The real sidecar binary from its command line to its exit status: start-up
// failures, help and usage errors, stop signals, the log file, and the parent
// watch. No server runs here: --ws points at a closed loopback port, so the
// sidecar keeps redialling until it is stopped.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "controller/process.h"
#include "support/temp_dir.h"

namespace {

using controller::ProcessOptions;
using controller::SidecarProcess;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;

// posix_spawnp below is handed this process's own environment, so the sleeper inherits exactly
// what the test runs with.
extern "C" char** environ;

using testsupport::TempDir;

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string rather
// than an error, so content checks on it simply fail to match.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// lstat does not follow links, so a dangling symlink or a directory counts as existing too.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Returns -1 when stat fails, so a missing file never equals an expected size.
off_t sizeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Splits on '\n' and drops the separators, keeping a final unterminated piece: "a\nb" gives {"a",
// "b"}, "a\n" gives {"a"}, "" gives {}. This matches how captured standard error lines are
// compared below.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// Ends every line with '\n', so substring checks can pin the end of a line, as in "registering
// mount folder: link\n".
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// "sidecar-YYYY-MM-DD.log" for the local date of t.
std::string logName(time_t t) {
  // The name has a fixed length, so 64 bytes is ample for strftime.
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "sidecar-%Y-%m-%d.log", &tm);
  return buf;
}

// A loopback port nobody listens on.
int closedPort() {
  // Binding to port 0 lets the kernel choose a free loopback port; reading it back with
  // getsockname and then closing the socket leaves a port with no listener.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // sin_port is in network byte order and is converted back to a host integer.
  return ntohs(addr.sin_port);
}

// A child process running `sleep 600`, to stand in for the host.
pid_t startSleeper() {
  const char* argv[] = {"sleep", "600", nullptr};
  pid_t pid = -1;
  // posix_spawnp looks "sleep" up on PATH; -1 signals failure, which callers catch with
  // ASSERT_GT(pid, 0).
  if (::posix_spawnp(&pid, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  return pid;
}

// Kills and then reaps the child, retrying waitpid when a signal interrupts it; once reaped, the
// pid no longer names a process, so kill(pid, 0) fails on it.
void endChild(pid_t pid) {
  ::kill(pid, SIGKILL);
  int st;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
}

// "YYYY/MM/DD HH:MM:SS " is 20 characters, which is why plain lines are cut with substr(20).
const std::regex kPlainLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*)");
// With ".uuuuuu" the prefix grows to 27 characters, hence substr(27) for these lines.
const std::regex kMicrosLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} .*)");
constexpr auto kStartTimeout = seconds(20);
constexpr auto kExitTimeout = seconds(20);

// Each test gets a fresh temporary directory that already holds a "shared" subdirectory, plus a
// port with no listener.
class StartupTest : public ::testing::Test {
 protected:
  std::string wsArg() const { return "127.0.0.1:" + std::to_string(port_); }

  // The usual arguments of a sidecar that runs: shared folder, log dir and
  // the closed port.
  std::vector<std::string> runArgs() const {
    return {"--shared-folder", dir_ / "shared", "--log-dir", dir_ / "logs", "--ws", wsArg()};
  }

  // A launch failure is recorded as a non-fatal expectation with the error text, so the caller
  // goes on and decides for itself whether to stop.
  std::unique_ptr<SidecarProcess> start(ProcessOptions opts) {
    base::Result<std::unique_ptr<SidecarProcess>> r = SidecarProcess::Start(opts);
    EXPECT_TRUE(r.ok()) << r.err.text();
    return std::move(r.value);
  }
  // Only the arguments are set; every other field of ProcessOptions keeps its default.
  std::unique_ptr<SidecarProcess> start(std::vector<std::string> args) {
    ProcessOptions opts;
    opts.args = std::move(args);
    return start(std::move(opts));
  }

  // Waits for the start-up to complete (the signal watcher is in place).
  void waitStarted(SidecarProcess& p) {
    // On timeout, every line captured so far is printed to help diagnose the hang.
    ASSERT_TRUE(p.WaitForLine("registering mount folder: ", kStartTimeout))
        << joined(p.Lines());
  }

  void SetUp() override {
    // Made before each test, so a run that reaches the sidecar always has a valid shared folder
    // unless a case points elsewhere.
    ASSERT_EQ(::mkdir((dir_ / "shared").c_str(), 0755), 0);
    port_ = closedPort();
  }

  TempDir dir_;
  int port_ = 0;
};

// ---- command line and fatal start-up errors --------------------------------

TEST_F(StartupTest, FatalErrorsBeforeFileLogging) {
  // The link points at a path that never exists, so following it fails just like a missing path,
  // as the DanglingLink case expects.
  ASSERT_EQ(::symlink((dir_ / "nowhere").c_str(), (dir_ / "dangling").c_str()), 0);
  {
    // A plain file, used both as a non-directory shared folder and as a middle path component.
    std::ofstream f(dir_ / "file");
    f << "x";
  }
  std::string logs = dir_ / "logs";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {"NoSharedFolder", {"--log-dir", logs}, "--shared-folder is required"},
      {"EmptySharedFolder", {"--shared-folder=", "--log-dir", logs}, "--shared-folder is required"},
      {"Missing",
       {"--shared-folder", dir_ / "missing", "--log-dir", logs},
       "shared folder invalid: stat " + (dir_ / "missing") + ": no such file or directory"},
      {"DanglingLink",
       {"--shared-folder", dir_ / "dangling", "--log-dir", logs},
       "shared folder invalid: stat " + (dir_ / "dangling") + ": no such file or directory"},
      {"NotADirectory",
       {"-shared-folder", dir_ / "file", "-log-dir", logs},
       "shared folder is not a directory: " + (dir_ / "file")},
      {"ThroughAFile",
       {"--shared-folder", dir_ / "file/sub", "--log-dir", logs},
       "shared folder invalid: stat " + (dir_ / "file/sub") + ": not a directory"},
  };
  for (const auto& c : cases) {
    auto p = start(c.args);
    ASSERT_TRUE(p);
    // Every fatal start-up error ends with status 1.
    EXPECT_EQ(p->Wait(kExitTimeout), 1) << c.name;
    std::vector<std::string> lines = p->Lines();
    // Exactly one line is expected: the error, with nothing logged before it.
    ASSERT_EQ(lines.size(), 1u) << c.name << "\n" << joined(lines);
    EXPECT_TRUE(std::regex_match(lines[0], kPlainLine)) << lines[0];
    EXPECT_EQ(lines[0].substr(20), c.line) << c.name;  // after "YYYY/MM/DD HH:MM:SS "
    // The log directory must still be absent after each failing case.
    EXPECT_FALSE(exists(logs)) << c.name << ": nothing may be created before file logging";
  }
}

TEST_F(StartupTest, UnreadableSharedFolderParent) {
  // The permission check below does not hold for root, so the test is skipped there.
  if (::geteuid() == 0) GTEST_SKIP() << "root looks up every path";
  ASSERT_EQ(::mkdir((dir_ / "locked").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir_ / "locked/in").c_str(), 0755), 0);
  // Mode 0 removes search permission on "locked", so stat of "locked/in" fails with permission
  // denied even though it exists.
  ASSERT_EQ(::chmod((dir_ / "locked").c_str(), 0), 0);
  auto p = start({"--shared-folder", dir_ / "locked/in", "--log-dir", dir_ / "logs"});
  EXPECT_EQ(p->Wait(kExitTimeout), 1);
  EXPECT_THAT(joined(p->Lines()),
              HasSubstr("shared folder invalid: stat " + (dir_ / "locked/in") + ": permission denied"));
}

TEST_F(StartupTest, InvalidURLIsFatalAfterFileLogging) {
  // The unclosed IPv6 bracket makes the URL unparsable.
  std::vector<std::string> args = {"--shared-folder", dir_ / "shared", "--log-dir", dir_ / "logs",
                                   "--ws", "ws://[::1"};
  auto p = start(args);
  EXPECT_EQ(p->Wait(kExitTimeout), 1);
  std::vector<std::string> lines = p->Lines();
  ASSERT_FALSE(lines.empty());
  // The microsecond form shows that file logging was already active when the fatal error was
  // logged.
  EXPECT_TRUE(std::regex_match(lines.back(), kMicrosLine)) << lines.back();
  EXPECT_THAT(lines.back(), HasSubstr(" ws url invalid: "));
  EXPECT_THAT(joined(lines), HasSubstr("sidecar starting"));
  // The URL is rejected before the shared folder line would have been logged.
  EXPECT_THAT(joined(lines), ::testing::Not(HasSubstr("shared folder: ")));
  // The fatal line reached the file too.
  std::string file = readFile(dir_ / ("logs/" + logName(time(nullptr))));
  EXPECT_THAT(file, HasSubstr("ws url invalid: "));
}

// Help exits 0 with only the usage text; usage errors exit 2 with the complaint as the first line.
// The complaint always uses one dash, even for "--bogus".
TEST_F(StartupTest, HelpAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string complaint;  // empty for help
  } cases[] = {
      {{"-h"}, 0, ""},
      {{"-help"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"--shared-folder", dir_ / "shared", "-h"}, 0, ""},
      {{"--bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"-shared-folder", dir_ / "shared", "-x=1"}, 2, "flag provided but not defined: -x"},
      {{"--shared-folder"}, 2, "flag needs an argument: -shared-folder"},
      {{"--shared-folder", dir_ / "shared", "--ws"}, 2, "flag needs an argument: -ws"},
  };
  for (const auto& c : cases) {
    auto p = start(c.args);
    EXPECT_EQ(p->Wait(kExitTimeout), c.status) << c.args[0];
    std::vector<std::string> lines = p->Lines();
    std::string text = joined(lines);
    size_t usage = 0;
    if (!c.complaint.empty()) {
      ASSERT_GE(lines.size(), 1u);
      EXPECT_EQ(lines[0], c.complaint);
      usage = 1;
    }
    // The usage block is 7 lines: the header plus two lines for each of the three flags.
    ASSERT_EQ(lines.size(), usage + 7) << text;
    // SIDECAR_BINARY_PATH comes from the build; the header names the binary exactly as it was
    // started.
    EXPECT_EQ(lines[usage], "Usage of " + std::string(SIDECAR_BINARY_PATH) + ":");
    EXPECT_THAT(text, HasSubstr("  -shared-folder string\n    \tpath to the shared folder\n"));
    EXPECT_THAT(text, HasSubstr("  -ws string\n    \twebsocket server url (default \"ws://127.0.0.1:19780/sidecar\")\n"));
    EXPECT_THAT(text, HasSubstr("  -log-dir string\n    \tlog directory (default: ~/.tavro/logs)\n"));
    // Neither help nor a usage error may create the log directory.
    EXPECT_FALSE(exists(dir_ / "logs"));
  }
}

// ---- running and stopping ----------------------------------------------------

class StopSignalTest : public StartupTest, public ::testing::WithParamInterface<int> {};

// Run once per stop signal; both must log the shutdown line as the last line, both on standard
// error and in the file, and exit 0.
TEST_P(StopSignalTest, OrderlyShutdownWithStatusZero) {
  auto p = start(runArgs());
  waitStarted(*p);
  p->Signal(GetParam());
  EXPECT_EQ(p->Wait(kExitTimeout), 0) << joined(p->Lines());
  std::vector<std::string> lines = p->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), HasSubstr(" sidecar shutting down"));
  std::string file = readFile(dir_ / ("logs/" + logName(time(nullptr))));
  EXPECT_THAT(file, HasSubstr(" sidecar shutting down\n"));
}

// The name generator gives the instances readable suffixes instead of numbers.
INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "SIGTERM" : "SIGINT"; });

// Sends TERM, INT, TERM, INT, TERM in quick succession; the extra signals must not change the zero
// exit status.
TEST_F(StartupTest, RepeatedSignalsStillExitZero) {
  auto p = start(runArgs());
  waitStarted(*p);
  for (int i = 0; i < 5; ++i) p->Signal(i % 2 ? SIGINT : SIGTERM);
  EXPECT_EQ(p->Wait(kExitTimeout), 0);
}

TEST_F(StartupTest, LogLinesInOrderOnStderrAndInTheFile) {
  // before and after bracket the run, so a date change during the test still finds the file.
  const time_t before = time(nullptr);
  auto p = start(runArgs());
  waitStarted(*p);
  p->Signal(SIGTERM);
  ASSERT_EQ(p->Wait(kExitTimeout), 0);
  const time_t after = time(nullptr);

  // The file is named for the start date (two candidates around midnight).
  std::string path = dir_ / ("logs/" + logName(before));
  if (!exists(path)) path = dir_ / ("logs/" + logName(after));
  ASSERT_TRUE(exists(path));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file is expected to be created with mode 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // The first five log lines, in this order, without their timestamps.
  std::vector<std::string> want = {
      "logging to " + path,
      "sidecar starting",
      "shared folder: " + (dir_ / "shared"),
      "ws url: ws://" + wsArg() + "/sidecar",
      "registering mount folder: shared",
  };
  std::vector<std::string> stderrLines = p->Lines();
  std::vector<std::string> fileLines = splitLines(readFile(path));
  for (const auto* lines : {&stderrLines, &fileLines}) {
    // At least one more line than want, so the final shutdown line is separate from the checked
    // prefix.
    ASSERT_GE(lines->size(), want.size() + 1) << joined(*lines);
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_TRUE(std::regex_match((*lines)[i], kMicrosLine)) << (*lines)[i];
      EXPECT_EQ((*lines)[i].substr(27), want[i]);  // after "YYYY/MM/DD HH:MM:SS.uuuuuu "
    }
    EXPECT_EQ(lines->back().substr(27), "sidecar shutting down");
  }
  // Every line that reached the file reached standard error too, in order.
  EXPECT_EQ(fileLines, stderrLines);
}

TEST_F(StartupTest, SharedFolderThroughALinkAndTrailingArgumentsIgnored) {
  // The mount folder name is expected to come from the given path's last element, "link", not from
  // the target it resolves to.
  ASSERT_EQ(::symlink((dir_ / "shared").c_str(), (dir_ / "link").c_str()), 0);
  std::vector<std::string> args = {"--shared-folder", dir_ / "link", "--log-dir", dir_ / "logs",
                                   "--ws", wsArg(), "extra", "--bogus"};
  auto p = start(args);
  waitStarted(*p);
  EXPECT_THAT(joined(p->Lines()), HasSubstr("registering mount folder: link\n"));
  EXPECT_THAT(joined(p->Lines()), HasSubstr("shared folder: " + (dir_ / "link") + "\n"));
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(kExitTimeout), 0);
}

TEST_F(StartupTest, DefaultLogDirectoryUnderHome) {
  ProcessOptions opts;
  opts.args = {"--shared-folder", dir_ / "shared", "--ws", wsArg()};
  // No --log-dir is given, so the default directory under this HOME is used; dir_/home does not
  // exist yet.
  opts.env["HOME"] = dir_ / "home";
  auto p = start(opts);
  waitStarted(*p);
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(kExitTimeout), 0);
  std::string logs = dir_ / "home/.tavro/logs";
  EXPECT_THAT(joined(p->Lines()), HasSubstr("logging to " + logs + "/sidecar-"));
  struct stat st;
  ASSERT_EQ(::stat(logs.c_str(), &st), 0);
  // The whole chain down to the logs directory is created, and the last one is checked for mode
  // 0755.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// Each case leaves the sidecar without a log file; it must still start, with the warning as its
// first line.
TEST_F(StartupTest, FileLoggingUnavailableIsAWarning) {
  {
    std::ofstream f(dir_ / "file");
    f << "x";
  }
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::vector<std::string> unset;
    std::string warning;
  } cases[] = {
      {"LogDirUnderAFile",
       {"--log-dir", dir_ / "file/logs"},
       {},
       {},
       "warning: file logging unavailable: cannot create log dir: mkdir " + (dir_ / "file") +
           ": not a directory"},
      {"NoHome", {}, {}, {"HOME"}, "warning: file logging unavailable: cannot determine home dir: $HOME is not defined"},
      {"EmptyHome", {}, {{"HOME", ""}}, {}, "warning: file logging unavailable: cannot determine home dir: $HOME is not defined"},
  };
  for (const auto& c : cases) {
    ProcessOptions opts;
    opts.args = {"--shared-folder", dir_ / "shared", "--ws", wsArg()};
    // Case arguments go after the common ones.
    opts.args.insert(opts.args.end(), c.args.begin(), c.args.end());
    opts.env = c.env;
    opts.unsetEnv = c.unset;
    auto p = start(opts);
    waitStarted(*p);
    std::vector<std::string> lines = p->Lines();
    ASSERT_GE(lines.size(), 2u);
    // Without file logging, lines keep the plain second-resolution form.
    EXPECT_TRUE(std::regex_match(lines[0], kPlainLine)) << lines[0];  // no microseconds
    EXPECT_EQ(lines[0].substr(20), c.warning) << c.name;
    EXPECT_EQ(lines[1].substr(20), "sidecar starting") << c.name;
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(kExitTimeout), 0) << c.name;
  }
}

// ---- rotation and clean-up at start ------------------------------------------

TEST_F(StartupTest, RotationAndCleanupAtStart) {
  std::string logs = dir_ / "logs";
  // Created in advance so the files below can be placed in it before the sidecar starts.
  ASSERT_EQ(::mkdir(logs.c_str(), 0755), 0);
  const time_t now = time(nullptr);
  std::string today = logs + "/" + logName(now);
  {
    int fd = ::open(today.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // ftruncate sets the size without writing data, so the over-cap file is quick to make.
    ASSERT_EQ(::ftruncate(fd, 52428801), 0);  // one byte over the cap
    ::close(fd);
  }
  {
    // This older generation must be replaced: afterwards ".1" holds the over-cap file.
    std::ofstream f(today + ".1");
    f << "older generation";
  }
  // Old files: two that go, and ones that stay.
  const time_t old = now - 8 * 86400;
  for (const char* name : {"sidecar-2001-01-01.log", "other.log.1", "sidecar-x.txt"}) {
    std::ofstream(logs + "/" + name) << "old";
    // Both access and modification times are set to the old value.
    struct timespec ts[2] = {{old, 0}, {old, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (logs + "/" + name).c_str(), ts, 0), 0);
  }
  // A directory with a log-like name must survive the clean-up.
  ASSERT_EQ(::mkdir((logs + "/sidecar-dir.log").c_str(), 0755), 0);

  auto p = start(runArgs());
  waitStarted(*p);
  p->Signal(SIGTERM);
  ASSERT_EQ(p->Wait(kExitTimeout), 0);

  EXPECT_EQ(sizeOf(today + ".1"), 52428801);
  std::string fresh = readFile(today);
  EXPECT_THAT(fresh, HasSubstr("sidecar starting"));
  // The rotated-in file holds only this run's few lines.
  EXPECT_LT(fresh.size(), 4096u);
  EXPECT_FALSE(exists(logs + "/sidecar-2001-01-01.log"));
  EXPECT_FALSE(exists(logs + "/other.log.1"));
  EXPECT_TRUE(exists(logs + "/sidecar-x.txt"));
  EXPECT_TRUE(exists(logs + "/sidecar-dir.log"));
}

// A file exactly at the cap is expected to stay as it is: no rotation, no appended lines.
TEST_F(StartupTest, FullLogFileIsNeitherRotatedNorWritten) {
  std::string logs = dir_ / "logs";
  ASSERT_EQ(::mkdir(logs.c_str(), 0755), 0);
  std::string today = logs + "/" + logName(time(nullptr));
  {
    int fd = ::open(today.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 52428800), 0);  // exactly the cap
    ::close(fd);
  }
  auto p = start(runArgs());
  waitStarted(*p);
  p->Signal(SIGTERM);
  ASSERT_EQ(p->Wait(kExitTimeout), 0);
  EXPECT_EQ(sizeOf(today), 52428800);
  EXPECT_FALSE(exists(today + ".1"));
  // Standard error still receives every line while the file stays full.
  EXPECT_THAT(joined(p->Lines()), HasSubstr("sidecar shutting down"));  // stderr gets everything
}

// ---- parent watch --------------------------------------------------------------

TEST_F(StartupTest, ParentEndsSidecarExitsZero) {
  // The sleeper's pid becomes PARENT_PID, so ending it simulates the host going away.
  pid_t parent = startSleeper();
  ASSERT_GT(parent, 0);
  ProcessOptions opts;
  opts.args = runArgs();
  opts.env["PARENT_PID"] = std::to_string(parent);
  auto p = start(opts);
  waitStarted(*p);
  endChild(parent);  // killed and reaped: kill(pid, 0) now fails
  auto ended = std::chrono::steady_clock::now();
  EXPECT_EQ(p->Wait(kExitTimeout), 0);
  auto took = std::chrono::steady_clock::now() - ended;
  // The bound leaves room for several 2-second polls after the kill.
  EXPECT_LT(took, seconds(8)) << "the watch polls every 2 seconds";
  std::vector<std::string> lines = p->Lines();
  ASSERT_FALSE(lines.empty());
  // The parent-exit message is the last line, and the normal shutdown line must not appear.
  EXPECT_EQ(lines.back().substr(27), "parent process " + std::to_string(parent) + " exited, shutting down");
  EXPECT_THAT(joined(lines), ::testing::Not(HasSubstr("sidecar shutting down")));
}

TEST_F(StartupTest, UnusablePARENT_PIDIsIgnored) {
  // Sidecars with values that must be ignored start first; a control sidecar
  // whose parent is already gone starts last. Once the control has exited on
  // its first tick, every other sidecar has passed its first tick as well.
  std::vector<std::string> values = {"", "abc", "0", "1", "-5", "+1", " 42", "42x", "0x10"};
  std::vector<std::unique_ptr<SidecarProcess>> procs;
  for (size_t i = 0; i < values.size(); ++i) {
    ProcessOptions opts;
    // A separate log directory per sidecar keeps them from writing to one file.
    opts.args = {"--shared-folder", dir_ / "shared", "--log-dir", dir_ / ("logs" + std::to_string(i)),
                 "--ws", wsArg()};
    if (values[i].empty()) {
      opts.env["PARENT_PID"] = "";  // unset
    } else {
      opts.env["PARENT_PID"] = values[i];
    }
    procs.push_back(start(opts));
  }
  // All ignored-value sidecars are up before the control starts, which the timing argument above
  // relies on.
  for (auto& p : procs) waitStarted(*p);

  // Spawned and reaped at once, so its pid names no live process.
  pid_t gone = startSleeper();
  ASSERT_GT(gone, 0);
  endChild(gone);
  ProcessOptions control;
  control.args = runArgs();
  control.env["PARENT_PID"] = std::to_string(gone);
  auto c = start(control);
  EXPECT_EQ(c->Wait(kExitTimeout), 0);
  // Confirms the control exited because of the parent watch and not for another reason.
  EXPECT_TRUE(c->WaitForLine("parent process " + std::to_string(gone) + " exited", milliseconds(0)));

  for (size_t i = 0; i < procs.size(); ++i) {
    // A short margin for the first; the others have had it meanwhile.
    EXPECT_FALSE(procs[i]->Wait(milliseconds(i == 0 ? 500 : 0)).has_value()) << "PARENT_PID=" << values[i];
    EXPECT_THAT(joined(procs[i]->Lines()), ::testing::Not(HasSubstr("parent process")));
    procs[i]->Signal(SIGTERM);
  }
  // Each remaining sidecar must end with status 0 after SIGTERM.
  for (auto& p : procs) EXPECT_EQ(p->Wait(kExitTimeout), 0);
}

}  // namespace
