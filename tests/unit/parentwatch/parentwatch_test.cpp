/*
 * Checks ParsePid and isAlive. The parse table accepts only plain decimal digits with an optional
 * plus sign, within range and above 1. The liveness tests probe invalid ids, this process, and a
 * forked child before and after it is reaped. They also probe a process that may not be signalled,
 * which must count as gone.
 */
#include "parentwatch/parentwatch.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace parentwatch {
namespace {

// 0 and 1 are rejected along with negatives. Leading zeros are accepted, but any whitespace, base
// prefix, decimal point or exponent is not. The largest long long is the biggest value accepted.
TEST(ParsePidTest, Table) {
  struct Case {
    const char* in;
    std::optional<long long> want;
  } cases[] = {
      {"", std::nullopt},
      {"0", std::nullopt},
      {"1", std::nullopt},
      {"-1", std::nullopt},
      {"-42", std::nullopt},
      {"+1", std::nullopt},
      {"2", 2},
      {"+42", 42},
      {"12345", 12345},
      {"007", 7},
      {"abc", std::nullopt},
      {"12a", std::nullopt},
      {" 12", std::nullopt},
      {"12 ", std::nullopt},
      {"12\n", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"--5", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"3.0", std::nullopt},
      {"99999999999999999999", std::nullopt},  // out of range
      {"9223372036854775807", 9223372036854775807LL},
  };
  for (const auto& c : cases) EXPECT_EQ(ParsePid(c.in), c.want) << "input \"" << c.in << "\"";
}

TEST(IsAliveTest, Table) {
  EXPECT_FALSE(isAlive(0));
  EXPECT_FALSE(isAlive(1));
  EXPECT_FALSE(isAlive(-5));
  EXPECT_TRUE(isAlive(::getpid()));
  EXPECT_FALSE(isAlive(9223372036854775807LL));
}

TEST(IsAliveTest, EndedChildIsGone) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::pause();
    ::_exit(0);
  }
  EXPECT_TRUE(isAlive(pid));
  ::kill(pid, SIGKILL);
  int st;
  // waitpid reaps the killed child, so afterwards no process with that id exists.
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  EXPECT_FALSE(isAlive(pid));  // reaped: no such process
}

TEST(IsAliveTest, ProcessWeMayNotSignalCountsAsGone) {
  if (::geteuid() == 0) {
    // As root every process may be signalled: probe this (root) process from
    // a child that has given up root.
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Exit codes 3 and 4 mark a failed setup. The parent expects 0, meaning isAlive reported the
      // root process, which this child may not signal, as gone.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      // Confirms the probe really gets EPERM before isAlive is tested against it.
      bool denied = ::kill(parent, 0) != 0 && errno == EPERM;
      if (!denied) ::_exit(4);
      ::_exit(isAlive(parent) ? 1 : 0);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    return;
  }
  pid_t other = -1;
  // Without root, scans low ids for a process that kill refuses with EPERM, and skips the test
  // when none turns up.
  for (pid_t p = 2; p < 400 && other < 0; ++p) {
    if (::kill(p, 0) != 0 && errno == EPERM) other = p;
  }
  if (other < 0) GTEST_SKIP() << "no process of another user found";
  EXPECT_FALSE(isAlive(other));
}

}  // namespace
}  // namespace parentwatch
