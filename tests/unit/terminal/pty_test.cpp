// The pseudo-terminal handle against real child processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "terminal/pty.h"
#include "terminal/session.h"
#include "terminal/shell.h"

namespace terminal {
namespace {

using namespace std::chrono_literals;

// Runs a script under /bin/sh -c with a minimal environment; LC_ALL=C keeps the tools' messages in
// a fixed language.
ptyCommand shCommand(const std::string& script) {
  ptyCommand c;
  c.path = "/bin/sh";
  c.args = {"-c", script};
  c.env = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
  return c;
}

// Reads until the terminal ends; returns everything read.
std::string readAll(PtyHandle& h) {
  std::string out;
  char buf[1024];
  for (;;) {
    ReadResult r = h.Read(buf, sizeof buf);
    // Bytes are appended before the error check, so data returned by the read that reports the end
    // is kept.
    out.append(buf, r.n);
    if (r.err) return out;
  }
}

// An absolute path fails with the errno text, and ENOENT stays readable through sysErrno. A bare
// name is searched in PATH and gets its own message.
TEST(StartPTY, MissingProgramFailsWithTheRealError) {
  ptyCommand c;
  c.path = "/nonexistent/prog";
  auto r = startPTY(c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err.text(), "fork/exec /nonexistent/prog: no such file or directory");
  EXPECT_EQ(r.err.sysErrno(), ENOENT);

  c.path = "no-such-program-xyz";
  r = startPTY(c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err.text(), "exec: \"no-such-program-xyz\": executable file not found in $PATH");
}

TEST(StartPTY, MissingDirectoryFailsWithTheRealError) {
  ptyCommand c = shCommand("true");
  c.dir = "/nonexistent-dir-for-term";
  auto r = startPTY(c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err.text(), "chdir /nonexistent-dir-for-term: no such file or directory");
}

TEST(StartPTY, ChildGetsTerminalSizeCleanSignalsAndNoStrayDescriptors) {
  // A descriptor without close-on-exec and a blocked and an ignored signal
  // in the parent: none of them may reach the shell.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  struct sigaction ign {}, oldQuit {};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGQUIT, &ign, &oldQuit), 0);

  // The script blocks on "go", so Setsize takes effect before stty reads the size. "24 500" is
  // kSessionRows and kSessionCols as stty prints them (rows, then columns).
  ptyCommand c = shCommand(
      "read go; stty size; tty >/dev/null && echo has-tty; "
      "grep -E '^Sig(Blk|Ign)' /proc/self/status; ls /proc/self/fd | tr '\\n' ' '; echo; "
      "pwd");
  c.dir = "/tmp";
  auto r = startPTY(c);

  // The parent's signal state and descriptor are restored right after the start, so only that
  // child start sees them.
  sigaction(SIGQUIT, &oldQuit, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(leaked);
  ASSERT_TRUE(r.ok()) << r.err.text();
  auto h = r.value;

  // The master descriptor is close-on-exec, so other children started later do not inherit it.
  int flags = fcntl(static_cast<int>(h->Fd()), F_GETFD);
  EXPECT_TRUE(flags & FD_CLOEXEC);
  ASSERT_FALSE(h->Setsize(kSessionRows, kSessionCols));
  ASSERT_TRUE(h->Write("go\n", 3).ok());
  std::string out = readAll(*h);
  EXPECT_TRUE(h->Wait().ok());
  EXPECT_TRUE(h->Close().ok());

  EXPECT_NE(out.find("24 500"), std::string::npos) << out;
  EXPECT_NE(out.find("has-tty"), std::string::npos) << out;
#ifdef __linux__
  EXPECT_NE(out.find("SigBlk:\t0000000000000000"), std::string::npos) << out;
  EXPECT_NE(out.find("SigIgn:\t0000000000000000"), std::string::npos) << out;
  // ls sees its own standard streams and the directory it reads, nothing else.
  EXPECT_NE(out.find("0 1 2 3 \r\n"), std::string::npos) << out;
#endif
  // pwd shows the requested directory. The terminal turns each newline into "\r\n".
  EXPECT_NE(out.find("/tmp\r\n"), std::string::npos) << out;
}

// After the child is reaped, Kill refuses to signal. The last case waits without reading, which
// works because "exit 0" prints nothing.
TEST(StartPTY, WaitDescribesHowTheChildEnded) {
  auto r = startPTY(shCommand("exit 3"));
  ASSERT_TRUE(r.ok());
  readAll(*r.value);
  base::Error err = r.value->Wait();
  EXPECT_EQ(err.text(), "exit status 3");
  // Reaped: signalling must not reach a recycled pid.
  EXPECT_EQ(r.value->Kill().text(), "os: process already finished");

  r = startPTY(shCommand("sleep 30"));
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r.value->Kill().ok());
  EXPECT_EQ(r.value->Wait().text(), "signal: killed");

  r = startPTY(shCommand("exit 0"));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value->Wait().ok());
}

// Close must release the reader blocked in readAll within 5 s. Later Close and Write calls fail
// instead of touching the closed descriptor.
TEST(StartPTY, CloseWakesABlockedReadAndASecondCloseFails) {
  auto r = startPTY(shCommand("sleep 30"));
  ASSERT_TRUE(r.ok());
  auto h = r.value;
  auto reader = std::async(std::launch::async, [&] { return readAll(*h); });
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(h->Close().ok());
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(h->Close().text(), "close /dev/ptmx: file already closed");
  EXPECT_FALSE(h->Write("x", 1).ok());
  (void)h->Kill();
  // Closing the master hangs the terminal up, which may end the shell first.
  std::string how = h->Wait().text();
  EXPECT_TRUE(how == "signal: killed" || how == "signal: hangup") << how;
}

// Another thread closes the handle right after the child exits. All 300000 'a' bytes already
// printed must still reach the reader.
TEST(StartPTY, OutputPrintedBeforeExitSurvivesTheExitWaitersClose) {
  const size_t total = 300000;
  auto r = startPTY(shCommand("head -c " + std::to_string(total) + " /dev/zero | tr '\\0' a"));
  ASSERT_TRUE(r.ok());
  auto h = r.value;
  std::thread waiter([&] {
    (void)h->Wait();
    (void)h->Close();
  });
  std::string out = readAll(*h);
  waiter.join();
  size_t as = 0;
  for (char ch : out) as += ch == 'a';
  EXPECT_EQ(as, total);
}

// Raw wait statuses: the exit code sits in the high byte (2 << 8 = 512 gives "exit status 2"), and
// a bare signal number describes a kill by that signal.
TEST(DescribeWaitStatus, Table) {
  EXPECT_EQ(describeWaitStatus(0), "");
  EXPECT_EQ(describeWaitStatus(2 << 8), "exit status 2");
  EXPECT_EQ(describeWaitStatus(SIGKILL), "signal: killed");
  EXPECT_EQ(describeWaitStatus(SIGTERM), "signal: terminated");
  EXPECT_EQ(describeWaitStatus(SIGHUP), "signal: hangup");
}

}  // namespace
}  // namespace terminal
