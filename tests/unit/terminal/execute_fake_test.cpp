// Command execution against a scripted terminal: the prompt wait, the
// thresholds, the raw window, batching under fast output, the idle timeout,
// and the responses of each outcome.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "fake_pty.h"
#include "terminal/background_log.h"
#include "terminal/session.h"
#include "test_support.h"

namespace terminal {
namespace {

using namespace std::chrono_literals;
using testing::FakePty;
using testing::Joined;
using testing::LogCapture;
using testing::Responses;
using testing::WaitUntil;

// Prompt marker as the scripted shell prints it. The digits between the double underscores carry
// the exit code: a marker with 3 ends in "exit code 3", and one with 0 ends with an empty result.
// The text after the marker is rendered as the green "~$ " in the joined output.
const std::string kPrompt = "__TAVRO_PROMPT__0__~$ ";

struct Shell {
  std::shared_ptr<FakePty> pty = std::make_shared<FakePty>();
  std::shared_ptr<Session> session;
  // These default timings keep the prompt wait and quiet period short so tests finish fast. The 10
  // s idle timeout does not fire unless a test lowers it.
  explicit Shell(sessionTimings t = quick()) {
    auto r = newSessionWithHandle("s", pty, "bash", t);
    EXPECT_TRUE(r.ok());
    session = r.value;
  }
  // Closes the session when the test body ends, including after a failed assertion.
  ~Shell() { session->close(); }
  static sessionTimings quick() {
    sessionTimings t;
    t.promptWait = 200ms;
    t.quietPeriod = 100ms;
    t.commandIdleTimeout = 10s;
    return t;
  }
  // Runs the command on a task of its own.
  std::future<void> Run(const std::string& command, Responses& got, std::string notice = "") {
    v1::Request req;
    req.set_command(command);
    req.set_action_id("a1");
    req.set_terminal("s");
    return std::async(std::launch::async, [this, req, notice, fn = got.Fn()] {
      session->ExecuteCommand(req, notice, fn);
    });
  }
};

// Waiting for the queue size between the two feeds makes each half arrive as a separate chunk, so
// the marker has to be matched across the chunk boundary. The two halves are 11 bytes each, giving
// the 22 bytes logged, which is the whole of kPrompt.
TEST(ExecuteFake, PromptMarkerSplitBetweenTwoChunksIsFound) {
  LogCapture logs;
  Shell sh;
  auto& q = sh.session->outputQueue();
  sh.pty->Feed("__TAVRO_PRO");
  ASSERT_TRUE(WaitUntil([&] { return q.size() == 1; }, 5s));
  sh.pty->Feed("MPT__0__~$ ");
  ASSERT_TRUE(WaitUntil([&] { return q.size() == 2; }, 5s));
  EXPECT_TRUE(sh.session->drainUntilPrompt(2s));
  EXPECT_TRUE(logs.Has("terminal s drainUntilPrompt: found marker after 22 bytes"));
}

// The first drain consumes "abc" and times out at 3 bytes. Exit makes Read return end of file,
// which closes the queue. The second drain then reports "channel closed", with 0 bytes because
// "abc" was already consumed.
TEST(ExecuteFake, PromptWaitTimeoutAndClosedQueueAreLogged) {
  LogCapture logs;
  Shell sh;
  sh.pty->Feed("abc");
  EXPECT_FALSE(sh.session->drainUntilPrompt(200ms));
  EXPECT_TRUE(logs.Has("terminal s drainUntilPrompt: timeout after 3 bytes"));
  sh.pty->Exit("");
  EXPECT_FALSE(sh.session->drainUntilPrompt(5s));
  EXPECT_TRUE(logs.Has("terminal s drainUntilPrompt: channel closed after 0 bytes"));
}

// The prompt is fed before Run, so the session is already at its prompt and one new marker ends
// the command. The history holds three lines: "~$ echo hi", "hi" and the closing "~$ ".
TEST(ExecuteFake, FirstCommandAtThePromptFinishesAtOneMarker) {
  Shell sh;
  sh.pty->Feed(kPrompt);
  Responses got;
  auto done = sh.Run("echo hi", got);
  ASSERT_TRUE(sh.pty->WaitWritten("echo hi\n", 5s));
  sh.pty->Feed("echo hi\r\nhi\r\n" + kPrompt);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  auto all = got.All();
  ASSERT_GE(all.size(), 2u);
  // Every response before the last must be a running update; only the final one is the finish.
  for (size_t i = 0; i + 1 < all.size(); ++i) {
    EXPECT_EQ(all[i].type(), "update");
    EXPECT_EQ(all[i].terminal_status(), "running");
  }
  auto fin = all.back();
  EXPECT_EQ(fin.type(), "finish");
  EXPECT_EQ(fin.result(), "");
  EXPECT_EQ(fin.terminal_status(), "idle");
  EXPECT_EQ(fin.action_id(), "a1");
  // Carriage-return/newline pairs become "\n", and each marker is replaced by the coloured prompt.
  // The opening prompt fed before Run is included.
  EXPECT_EQ(Joined(fin), "\x1b[32m~$ \x1b[0mecho hi\nhi\n\x1b[32m~$ \x1b[0m\n");
  EXPECT_TRUE(sh.session->promptSynced());
  EXPECT_EQ(sh.session->HistoryLines(false, 0, "").size(), 3u);
}

// Nothing has been fed, so the 100 ms prompt wait times out with 0 bytes. The prompt then arrives
// while the 1 s quiet period is still draining. It still counts as being at the prompt, so the
// threshold stays at 1 ("promptCount=1/1").
TEST(ExecuteFake, PromptThatComesDuringTheDrainCountsAsAtPrompt) {
  LogCapture logs;
  sessionTimings t = Shell::quick();
  t.promptWait = 100ms;
  t.quietPeriod = 1s;
  Shell sh(t);
  Responses got;
  auto done = sh.Run("echo hi", got);
  ASSERT_TRUE(logs.WaitFor("terminal s drainUntilPrompt: timeout after 0 bytes", 5s));
  sh.pty->Feed(kPrompt);
  ASSERT_TRUE(sh.pty->WaitWritten("echo hi\n", 5s));
  sh.pty->Feed("echo hi\r\nhi\r\n" + kPrompt);
  // With a threshold of 2 this would wait for the 10 s idle timeout.
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(got.Last().type(), "finish");
  EXPECT_TRUE(logs.Has("promptCount=1/1"));
}

// Nothing is fed before Run, so the session is not at its prompt and needs two markers. The first
// marker is pushed out of the raw window by the flood. Completion still works because markers that
// leave the window stay counted.
TEST(ExecuteFake, CompletionStaysDetectableWhenTheFirstMarkerLeavesTheWindow) {
  Shell sh;
  Responses got;
  auto done = sh.Run("big", got);
  ASSERT_TRUE(sh.pty->WaitWritten("big\n", 5s));
  // Not at its prompt: threshold 2. The old prompt, then over 256 KiB.
  std::string out = kPrompt + "big\r\n";
  for (int i = 0; i < 30000; ++i) out += "output line " + std::to_string(i) + "\r\n";
  out += kPrompt;
  ASSERT_GT(out.size(), kMaxRawOutput + 100000);
  sh.pty->Feed(out);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  auto fin = got.Last();
  EXPECT_EQ(fin.type(), "finish");
  ASSERT_GE(fin.output_size(), 2);
  // The last output entry is the closing prompt line, so the second-to-last entry is the final
  // line of command output.
  EXPECT_EQ(fin.output(fin.output_size() - 2), "output line 29999");
  // Only the last 256 KiB were rendered.
  EXPECT_LT(Joined(fin).size(), kMaxRawOutput);
  EXPECT_EQ(Joined(fin).find("output line 0\n"), std::string::npos);
}

TEST(ExecuteFake, FastOutputIsBatchedAndNothingIsDropped) {
  LogCapture logs;
  Shell sh;
  sh.pty->Feed(kPrompt);
  Responses got;
  auto done = sh.Run("flood", got);
  ASSERT_TRUE(sh.pty->WaitWritten("flood\n", 5s));
  std::string out = "flood\r\n";
  const int n = 200000;  // about 3.5 MiB: several times the queue's room
  for (int i = 0; i < n; ++i) out += "line " + std::to_string(i) + "\r\n";
  out += "__TAVRO_PROMPT__3__~$ ";
  sh.pty->Feed(out);
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  // An attached consumer makes the reader wait for room instead of dropping the oldest chunk. This
  // is why a flood several times the queue's capacity still loses nothing.
  EXPECT_EQ(sh.session->outputQueue().dropped(), 0u);
  auto all = got.All();
  auto fin = all.back();
  EXPECT_EQ(fin.type(), "finish");
  EXPECT_EQ(fin.result(), "exit code 3");
  ASSERT_GE(fin.output_size(), 2);
  EXPECT_EQ(fin.output(fin.output_size() - 2), "line " + std::to_string(n - 1));
  // One update per batch, far fewer than the 3500-odd chunks read.
  EXPECT_LT(all.size(), out.size() / 1024 / 2);
}

// Checks state from inside the finish callback. The running flag is already cleared and the prompt
// is already synced when the finish response is sent, so a caller reacting to it can start the
// next command at once.
TEST(ExecuteFake, SessionIsFreeBeforeTheFinalResponseLeaves) {
  Shell sh;
  sh.pty->Feed(kPrompt);
  bool runningAtFinish = true;
  bool syncedAtFinish = false;
  std::promise<void> finished;
  v1::Request req;
  req.set_command("true");
  std::thread t([&] {
    sh.session->ExecuteCommand(req, "", [&](const v1::Response& r) {
      if (r.type() == "finish") {
        runningAtFinish = sh.session->IsRunning();
        syncedAtFinish = sh.session->promptSynced();
        finished.set_value();
      }
      return base::Error();
    });
  });
  ASSERT_TRUE(sh.pty->WaitWritten("true\n", 5s));
  sh.pty->Feed("true\r\n" + kPrompt);
  ASSERT_EQ(finished.get_future().wait_for(10s), std::future_status::ready);
  t.join();
  EXPECT_FALSE(runningAtFinish);
  EXPECT_TRUE(syncedAtFinish);
}

// Only the echo arrives, then silence. After 300 ms without output the run ends with an error that
// carries the echo as output. It leaves the session not running and no longer synced to a prompt.
TEST(ExecuteFake, IdleTimeoutEndsTheExecution) {
  LogCapture logs;
  sessionTimings t = Shell::quick();
  t.commandIdleTimeout = 300ms;
  Shell sh(t);
  sh.pty->Feed(kPrompt);
  Responses got;
  auto done = sh.Run("sleep 100", got);
  ASSERT_TRUE(sh.pty->WaitWritten("sleep 100\n", 5s));
  sh.pty->Feed("sleep 100\r\n");
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  auto r = got.Last();
  EXPECT_EQ(r.type(), "error");
  EXPECT_EQ(r.result(), "terminal closed before command finished");
  EXPECT_EQ(r.terminal(), "s");
  EXPECT_EQ(Joined(r), "sleep 100\n");
  EXPECT_TRUE(logs.Has("terminal s command idle timeout after 300ms"));
  EXPECT_FALSE(sh.session->IsRunning());
  EXPECT_FALSE(sh.session->promptSynced());
}

// Waiting for at least one update ensures "partial" was read before the shell exits. The error
// must then still carry that last snapshot.
TEST(ExecuteFake, ShellEndingDuringTheCommandAnswersWithTheLastSnapshot) {
  Shell sh;
  sh.pty->Feed(kPrompt);
  Responses got;
  auto done = sh.Run("work", got);
  ASSERT_TRUE(sh.pty->WaitWritten("work\n", 5s));
  sh.pty->Feed("work\r\npartial\r\n");
  ASSERT_TRUE(WaitUntil([&] { return got.All().size() >= 1; }, 5s));
  sh.pty->Exit("exit status 1");
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  auto r = got.Last();
  EXPECT_EQ(r.type(), "error");
  EXPECT_EQ(r.result(), "terminal closed before command finished");
  EXPECT_NE(Joined(r).find("partial\n"), std::string::npos);
}

// The three cases are a whitespace-only command, a command containing "rm -rf /" ("rm -rf /tmp/x"
// matches as a substring), and a write to an already closed handle. Each one gives exactly one
// error. The error echoes the request's terminal " asked " verbatim, spaces included, rather than
// the session name "s".
TEST(ExecuteFake, RefusalsAndWriteFailureAnswerWithTheRequestsTerminal) {
  LogCapture logs;
  struct Case {
    std::string command;
    bool closeFirst;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"  \t ", false, "must provide command"},
      {"rm -rf /tmp/x", false, "blocked: potentially destructive command (contains \"rm -rf /\")"},
      {"echo ok", true, "failed to run command: write /dev/ptmx: file already closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Shell sh;
    if (c.closeFirst) {
      // After Close, FakePty::Write fails with "write /dev/ptmx: file already closed".
      // ExecuteCommand prefixes that text with "failed to run command: ".
      ASSERT_TRUE(sh.pty->Close().ok());
    }
    Responses got;
    v1::Request req;
    req.set_command(c.command);
    req.set_terminal(" asked ");
    sh.session->ExecuteCommand(req, "notice", got.Fn());
    ASSERT_EQ(got.All().size(), 1u);
    auto r = got.Last();
    EXPECT_EQ(r.type(), "error");
    EXPECT_EQ(r.result(), c.result);
    EXPECT_EQ(r.terminal(), " asked ");
    EXPECT_EQ(r.terminal_status(), "idle");
    EXPECT_EQ(r.output_size(), 0);
    EXPECT_FALSE(sh.session->IsRunning());
    // The two refusals happen before anything is sent, so the fake records no written bytes.
    if (!c.closeFirst) {
      EXPECT_EQ(sh.pty->Written(), "");
    }
  }
  EXPECT_TRUE(logs.Has(
      "terminal s blocked dangerous command: blocked: potentially destructive command (contains "
      "\"rm -rf /\")"));
}

// The notice passed to Run appears only as the first update's result. Later updates never repeat
// it, and the finish carries the exit code 2 from the marker.
TEST(ExecuteFake, NoticeGoesOutInTheFirstUpdateOnly) {
  Shell sh;
  sh.pty->Feed(kPrompt);
  Responses got;
  auto done = sh.Run("step", got, "NOTICE");
  ASSERT_TRUE(sh.pty->WaitWritten("step\n", 5s));
  sh.pty->Feed("step\r\none\r\n");
  ASSERT_TRUE(WaitUntil([&] { return got.All().size() >= 1; }, 5s));
  sh.pty->Feed("two\r\n__TAVRO_PROMPT__2__~$ ");
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  auto all = got.All();
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all[0].result(), "NOTICE");
  for (size_t i = 1; i < all.size(); ++i) EXPECT_EQ(all[i].result().find("NOTICE"), std::string::npos);
  EXPECT_EQ(all.back().result(), "exit code 2");
}

// "sleep 30 &" is sent as "(sleep 30) > /tmp/terminal-bg-s-….log". By the time the line is
// written, the log already exists as an empty regular file with mode 0600.
TEST(ExecuteFake, BackgroundCommandGetsItsLogFileBeforeTheShellRunsIt) {
  Shell sh;
  sh.pty->Feed(kPrompt);
  Responses got;
  auto done = sh.Run("sleep 30 &", got);
  ASSERT_TRUE(sh.pty->WaitWritten("\n", 5s));
  std::string written = sh.pty->Written();
  const std::string prefix = "(sleep 30) > /tmp/terminal-bg-s-";
  ASSERT_EQ(written.rfind(prefix, 0), 0u) << written;
  size_t end = written.find(".log", prefix.size());
  ASSERT_NE(end, std::string::npos);
  size_t at = written.find("/tmp/");
  // Adding 4 keeps the ".log" suffix in the extracted path.
  std::string path = written.substr(at, end + 4 - at);
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  // Simulates the shell's reply, then the prompt that ends the command. The unlink below removes
  // the log this test created.
  sh.pty->Feed("[backgrounded] log:" + path + "\r\n" + kPrompt);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(got.Last().type(), "finish");
  unlink(path.c_str());
}

TEST(BackgroundLog, RefusesAnythingAlreadyAtTheName) {
  // The process id in the name keeps parallel test runs from colliding on the same paths.
  std::string base = "/tmp/term-bglog-test-" + std::to_string(getpid());
  std::string link = base + ".link";
  std::string file = base + ".file";
  // Removes leftovers from an earlier run so that symlink() and the first create can succeed.
  unlink(link.c_str());
  unlink(file.c_str());
  // The link points at a missing target. Following it would create that target, which the lstat
  // below checks did not happen.
  ASSERT_EQ(symlink("/tmp/elsewhere-term-target", link.c_str()), 0);
  base::Error err = createBackgroundLog(link);
  EXPECT_EQ(err.text(), "open " + link + ": file exists");
  struct stat st;
  EXPECT_NE(lstat("/tmp/elsewhere-term-target", &st), 0);  // the link was not followed

  // Umask 0277 would reduce a plain 0600 request to 0400. Getting 0600 anyway shows the mode is
  // applied regardless of the umask.
  mode_t old = umask(0277);
  EXPECT_TRUE(createBackgroundLog(file).ok());
  umask(old);
  ASSERT_EQ(lstat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(createBackgroundLog(file).text(), "open " + file + ": file exists");
  unlink(link.c_str());
  unlink(file.c_str());
}

}  // namespace
}  // namespace terminal
