// The child-process helper the end-to-end tests start the sidecar with,
// driven here with /bin/sh as the child: environment, standard error lines,
// signals, exit statuses, launch failures and the end of a running child.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>

#include "controller/process.h"

namespace controller {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;

std::unique_ptr<SidecarProcess> sh(const std::string& script, ProcessOptions opts = {}) {
  opts.binary = "/bin/sh";
  opts.args = {"-c", script};
  base::Result<std::unique_ptr<SidecarProcess>> r = SidecarProcess::Start(opts);
  EXPECT_TRUE(r.ok()) << r.err.text();
  return std::move(r.value);
}

TEST(ProcessTest, StderrLinesAndExitStatus) {
  auto p = sh("printf 'one\\ntwo\\n' >&2; echo out; printf 'partial' >&2; exit 7");
  EXPECT_EQ(p->Wait(seconds(20)), 7);
  EXPECT_THAT(p->Lines(), ElementsAre("one", "two", "partial"));
  EXPECT_EQ(p->WaitForLine("two", milliseconds(0)), 1u);
  EXPECT_EQ(p->WaitForLine("o", milliseconds(0), 1), 1u);
  // The child is gone and its output complete: no waiting for a missing line.
  EXPECT_EQ(p->WaitForLine("never", seconds(20)), std::nullopt);
}

TEST(ProcessTest, Environment) {
  ::setenv("PROCESS_TEST_INHERITED", "yes", 1);
  ::setenv("PROCESS_TEST_DROPPED", "yes", 1);
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> unset;
    std::string want;
  } cases[] = {
      {"Defaults", {}, {}, "pp=" + std::to_string(::getpid()) + " in=yes dr=yes x="},
      {"ParentUnset", {{"PARENT_PID", ""}}, {}, "pp=unset in=yes dr=yes x="},
      {"ParentGiven", {{"PARENT_PID", "abc"}}, {}, "pp=abc in=yes dr=yes x="},
      {"AddAndUnset", {{"X", "1 2"}}, {"PROCESS_TEST_DROPPED"}, "pp=" + std::to_string(::getpid()) + " in=yes dr= x=1 2"},
  };
  for (const auto& c : cases) {
    ProcessOptions opts;
    opts.env = c.env;
    opts.unsetEnv = c.unset;
    auto p = sh("echo \"pp=${PARENT_PID-unset} in=$PROCESS_TEST_INHERITED dr=$PROCESS_TEST_DROPPED x=$X\" >&2", opts);
    EXPECT_EQ(p->Wait(seconds(20)), 0) << c.name;
    EXPECT_THAT(p->Lines(), ElementsAre(c.want)) << c.name;
  }
  ::unsetenv("PROCESS_TEST_INHERITED");
  ::unsetenv("PROCESS_TEST_DROPPED");
}

TEST(ProcessTest, SignalsAndStatus) {
  // The child's signal dispositions and mask are reset even when ours differ.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  auto prev = ::signal(SIGINT, SIG_IGN);
  auto term = sh("echo ready >&2; while :; do sleep 0.05; done");
  auto intr = sh("echo ready >&2; while :; do sleep 0.05; done");
  ::signal(SIGINT, prev);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  ASSERT_TRUE(term->WaitForLine("ready", seconds(20)));
  ASSERT_TRUE(intr->WaitForLine("ready", seconds(20)));
  EXPECT_EQ(term->Wait(milliseconds(0)), std::nullopt);  // still running
  term->Signal(SIGTERM);
  intr->Signal(SIGINT);
  EXPECT_EQ(term->Wait(seconds(20)), 128 + SIGTERM);
  EXPECT_EQ(intr->Wait(seconds(20)), 128 + SIGINT);
  term->Signal(SIGKILL);  // after the end: nothing happens
  EXPECT_EQ(term->Wait(milliseconds(0)), 128 + SIGTERM);
}

TEST(ProcessTest, HelperDescriptorsDoNotReachTheChild) {
  // Descriptors this test process itself lets children inherit.
  std::set<int> inheritable;
  for (int fd = 3; fd < 1024; ++fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) inheritable.insert(fd);
  }
  auto other = sh("echo ready >&2; exec sleep 600");  // a second capture pipe is open now
  ASSERT_TRUE(other->WaitForLine("ready", seconds(20)));
  auto q = sh("{ ls /proc/self/fd 2>/dev/null || ls /dev/fd; } >&2");
  EXPECT_EQ(q->Wait(seconds(20)), 0);
  ASSERT_GE(q->Lines().size(), 3u);  // at least 0, 1 and 2 were listed
  std::vector<int> extra;
  for (const auto& line : q->Lines()) {
    int fd = std::atoi(line.c_str());
    if (line.empty() || fd <= 2 || inheritable.count(fd)) continue;
    extra.push_back(fd);
  }
  // Only the directory ls itself has open may show.
  EXPECT_LE(extra.size(), 1u) << ::testing::PrintToString(q->Lines());
}

TEST(ProcessTest, LaunchFailure) {
  ProcessOptions opts;
  opts.binary = "/nonexistent/sidecar";
  base::Result<std::unique_ptr<SidecarProcess>> r = SidecarProcess::Start(opts);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err.text(), "fork/exec /nonexistent/sidecar: no such file or directory");
}

TEST(ProcessTest, DestructorEndsARunningChild) {
  pid_t pid;
  {
    auto p = sh("echo ready >&2; exec sleep 600");
    ASSERT_TRUE(p->WaitForLine("ready", seconds(20)));
    pid = p->pid();
  }
  // Killed and reaped: the pid no longer names a process of ours.
  EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
}  // namespace controller
