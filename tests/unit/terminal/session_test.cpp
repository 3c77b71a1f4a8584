// Session I/O, lifecycle, history, settling and actions against a scripted
// terminal (no real shell).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fake_pty.h"
#include "terminal/session.h"
#include "test_support.h"

namespace terminal {
namespace {

using namespace std::chrono_literals;
using testing::FakePty;
using testing::Joined;
using testing::LogCapture;
using testing::Responses;
using testing::SignalingFakePty;
using testing::WaitUntil;
using Clock = std::chrono::steady_clock;

// Builds a session over a fake terminal running "bash" and closes it on destruction, so each test
// ends its session even after an early failed assertion; the null check skips close when creation
// gave no session.
template <typename Fake = FakePty>
struct Fixture {
  std::shared_ptr<Fake> pty;
  std::shared_ptr<Session> session;
  explicit Fixture(const std::string& name = "s", sessionTimings t = {}, unsigned fd = 7) {
    pty = std::make_shared<Fake>();
    // Only the plain fake takes a descriptor number; other fakes keep the instance built on the
    // line above.
    if constexpr (std::is_same_v<Fake, FakePty>) pty = std::make_shared<FakePty>(fd);
    auto r = newSessionWithHandle(name, pty, "bash", t);
    EXPECT_TRUE(r.ok());
    session = r.value;
  }
  ~Fixture() {
    if (session) session->close();
  }
};

// Returns a 1024-byte chunk that starts with the decimal index and is padded with dots, e.g. 76
// gives "76" plus 1022 dots, so each survivor shows which chunk it was.
std::string numberedChunk(int i) {
  std::string s = std::to_string(i);
  s.resize(1024, '.');
  return s;
}

// All 1100 chunks arrive while no command runs and only the newest 1024 stay, so 1100 - 1024 = 76
// are dropped and the survivors run from chunk 76 to chunk 1099.
TEST(SessionQueue, WhileNoCommandRunsOnlyTheNewest1024ChunksStay) {
  Fixture<> f;
  std::string all;
  for (int i = 0; i < 1100; ++i) all += numberedChunk(i);
  f.pty->Feed(all);
  auto& q = f.session->outputQueue();
  // Reading runs on another thread, so the count is polled; the streamed value shows how far it
  // got on failure.
  ASSERT_TRUE(WaitUntil([&] { return q.dropped() == 76; }, 10s)) << q.dropped();
  EXPECT_EQ(q.size(), 1024u);
  std::vector<std::string> chunks;
  ASSERT_EQ(q.popAll(Clock::now() + 1s, &chunks), OutputQueue::Status::Item);
  ASSERT_EQ(chunks.size(), 1024u);
  EXPECT_EQ(chunks.front(), numberedChunk(76));
  EXPECT_EQ(chunks.back(), numberedChunk(1099));
}

// A second close must do nothing: the kill count stays at 1. Closing also closes the output queue
// and logs the exit as killed by a signal.
TEST(SessionLifecycle, CloseIsIdempotentAndKillsTheShell) {
  LogCapture logs;
  Fixture<> f("idem");
  f.session->close();
  EXPECT_TRUE(f.session->isClosed());
  EXPECT_FALSE(f.session->IsRunning());
  EXPECT_EQ(f.pty->Kills(), 1);
  f.session->close();
  EXPECT_EQ(f.pty->Kills(), 1);
  EXPECT_TRUE(f.session->outputQueue().closed());
  EXPECT_TRUE(logs.Has("terminal idem exited: signal: killed"));
}

// With a reader that never returns, close waits only closeWait for its tasks, logs the timeout and
// still kills once; the 290 ms bound leaves timer slack.
TEST(SessionLifecycle, CloseGivesUpOnTasksThatDoNotFinish) {
  LogCapture logs;
  sessionTimings t;
  t.closeWait = 300ms;
  Fixture<> f("stuck", t);
  f.pty->SetStuckReader(true);
  auto start = Clock::now();
  f.session->close();
  auto took = Clock::now() - start;
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(logs.Has("terminal stuck close wait timeout after 300ms"));
  EXPECT_EQ(f.pty->Kills(), 1);
  // Once released, the tasks can still be waited for after the timed-out close.
  f.pty->Unstick();
  EXPECT_TRUE(f.session->waitTasks(5s));
}

// An empty exit reason is not logged; a reason such as a signal is logged with the terminal name.
TEST(SessionLifecycle, ExitLogOnlyForAnUncleanEnd) {
  LogCapture logs;
  Fixture<> clean("clean");
  clean.pty->Exit("");
  Fixture<> killed("killed");
  killed.pty->Exit("signal: killed");
  ASSERT_TRUE(clean.session->waitTasks(5s));
  ASSERT_TRUE(killed.session->waitTasks(5s));
  EXPECT_FALSE(logs.Has("terminal clean exited"));
  EXPECT_TRUE(logs.Has("terminal killed exited: signal: killed"));
  // The shell ended on its own: queue closed, session still not closed.
  EXPECT_TRUE(clean.session->outputQueue().closed());
  EXPECT_FALSE(clean.session->isClosed());
}

// Descriptor 0 makes the interrupt write nothing; with 7 it writes the single Ctrl-C byte 0x03.
TEST(SessionSignals, InterruptOnlyOnARealDescriptor) {
  Fixture<> zero("z", {}, 0);
  zero.session->sendInterrupt();
  EXPECT_EQ(zero.pty->Written(), "");
  Fixture<> seven("s", {}, 7);
  seven.session->sendInterrupt();
  EXPECT_EQ(seven.pty->Written(), "\x03");
}

// Without a signal-capable fake the graceful kill returns false; with one it records exactly one
// SIGTERM, and a failing signal returns false and logs the error text.
TEST(SessionSignals, GracefulKillNeedsTheSignalCapability) {
  LogCapture logs;
  Fixture<> plain("plain");
  EXPECT_FALSE(plain.session->killProcessGraceful());

  Fixture<SignalingFakePty> sig("sig");
  EXPECT_TRUE(sig.session->killProcessGraceful());
  ASSERT_EQ(sig.pty->signals.size(), 1u);
  EXPECT_EQ(sig.pty->signals[0], SIGTERM);

  Fixture<SignalingFakePty> failing("failing");
  failing.pty->failSignals = true;
  EXPECT_FALSE(failing.session->killProcessGraceful());
  EXPECT_TRUE(logs.Has("terminal failing SIGTERM failed: no such process"));
}

TEST(SessionWrites, FailedWriteIsLogged) {
  LogCapture logs;
  Fixture<> f("w");
  // Closing the fake first makes the next write fail, which writePTY reports only through the log.
  ASSERT_TRUE(f.pty->Close().ok());
  f.session->writePTY("x");
  EXPECT_TRUE(logs.Has("terminal w pty write failed: write /dev/ptmx: file already closed"));
}

// ---- history ------------------------------------------------------------------

TEST(History, SameCommandReusesTheNewestEntry) {
  // The same command as the newest entry replaces that entry's lines; a different command, or "ls"
  // again after "pwd", adds an entry, giving three. The non-full view returns only the newest
  // entry's lines.
  Fixture<> f;
  auto& s = *f.session;
  s.updateCurrentHistory("ls", {"a"});
  s.updateCurrentHistory("ls", {"a", "b"});
  EXPECT_EQ(s.historySize(), 1u);
  s.updateCurrentHistory("pwd", {"/x"});
  s.updateCurrentHistory("ls", {"c"});
  EXPECT_EQ(s.historySize(), 3u);
  EXPECT_EQ(s.HistoryLines(false, 0, ""), (std::vector<std::string>{"c"}));
  EXPECT_EQ(s.currentOutputLen(), 4u);
}

// 2001 distinct commands overflow the 2000-entry limit by one, so only the oldest entry, with
// output "0", is gone.
TEST(History, KeepsTheNewest2000Entries) {
  Fixture<> f;
  auto& s = *f.session;
  for (int i = 0; i < 2001; ++i) s.updateCurrentHistory("cmd " + std::to_string(i), {std::to_string(i)});
  EXPECT_EQ(s.historySize(), 2000u);
  auto all = s.HistoryLines(true, 0, "");
  ASSERT_EQ(all.size(), 2000u);
  EXPECT_EQ(all.front(), "1");
  EXPECT_EQ(all.back(), "2000");
}

// In the full view each older entry loses its trailing bare prompt, here a coloured one, while the
// newest entry keeps it.
TEST(History, FullViewDropsBarePromptsOfOlderEntriesOnly) {
  Fixture<> f;
  auto& s = *f.session;
  EXPECT_TRUE(s.HistoryLines(false, 0, "").empty());
  EXPECT_TRUE(s.HistoryLines(true, 0, "").empty());
  const std::string prompt = "\x1b[32m~/p$ \x1b[0m";
  s.updateCurrentHistory("a", {prompt + "a", "out a", prompt});
  s.updateCurrentHistory("b", {prompt + "b", "out b", prompt});
  s.updateCurrentHistory("c", {prompt + "c", "out c", prompt});
  auto lines = s.HistoryLines(true, 0, "");
  EXPECT_EQ(lines, (std::vector<std::string>{prompt + "a", "out a", prompt + "b", "out b",
                                             prompt + "c", "out c", prompt}));
  // Token budget: the newest entry's three lines cost 2 + 2 + 1 tokens.
  s.updateCurrentHistory("d", {"~/p$ d", "out d", "~/p$ "});
  // With no direction the cut keeps lines from the start: 2 + 2 fills the budget of 4, so the
  // trailing prompt is left out.
  EXPECT_EQ(s.HistoryLines(false, 4, ""), (std::vector<std::string>{"~/p$ d", "out d"}));
  // "front" keeps lines from the end: 1 + 2 fills 3, so the first line is left out.
  EXPECT_EQ(s.HistoryLines(false, 3, "front"), (std::vector<std::string>{"out d", "~/p$ "}));
}

// ---- settling -------------------------------------------------------------------

TEST(Settling, ReturnsSoonWhenNothingChanges) {
  // With no output at all the wait still lasts at least 250 ms, yet ends well before the 2 s
  // maximum.
  Fixture<> f;
  auto start = Clock::now();
  f.session->waitForOutputSettle(100ms, 2s);
  auto took = Clock::now() - start;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 1500ms);
}

// The writer adds a line every 30 ms until stopped, so the count never stands still and the wait
// must end at its 1 s maximum.
TEST(Settling, WaitsWhileTheLineCountMovesButNotPastTheMaximum) {
  Fixture<> f;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::vector<std::string> lines;
    while (!stop) {
      lines.push_back("x");
      f.session->updateCurrentHistory("cmd", lines);
      std::this_thread::sleep_for(30ms);
    }
  });
  auto start = Clock::now();
  f.session->waitForOutputSettle(100ms, 1s);
  auto took = Clock::now() - start;
  stop = true;
  writer.join();
  EXPECT_GE(took, 950ms);
  EXPECT_LT(took, 2500ms);
}

TEST(Settling, ReturnsAfterTheCountStoodStillFor150ms) {
  // The writer stops by itself after 20 updates 25 ms apart, so the wait must end on stillness,
  // long before the 5 s maximum.
  Fixture<> f;
  std::thread writer([&] {
    std::vector<std::string> lines;
    for (int i = 0; i < 20; ++i) {
      lines.push_back("x");
      f.session->updateCurrentHistory("cmd", lines);
      std::this_thread::sleep_for(25ms);
    }
  });
  auto start = Clock::now();
  f.session->waitForOutputSettle(100ms, 5s);
  auto took = Clock::now() - start;
  writer.join();
  EXPECT_GE(took, 600ms);  // 500 ms of changes, then 150 ms still
  EXPECT_LT(took, 3s);
}

// ---- actions -----------------------------------------------------------------------

v1::Request request(const std::string& command, const std::string& id = "act-1") {
  v1::Request r;
  r.set_command(command);
  r.set_action_id(id);
  return r;
}

// SendLine writes the command plus a carriage return; the result text shows the line with an
// escaped newline, and the finish response carries the newest entry's lines and the status set by
// setRunning.
TEST(Actions, SendLineWritesTheDecodedTextAndACarriageReturn) {
  Fixture<> f("sl");
  f.session->updateCurrentHistory("cmd", {"line 1", "line 2"});
  Responses got;
  f.session->SendLine(request("ls"), got.Fn());
  EXPECT_EQ(f.pty->Written(), "ls\r");
  auto r = got.Last();
  EXPECT_EQ(r.type(), "action_finish");
  EXPECT_EQ(r.terminal(), "sl");
  EXPECT_EQ(r.action_id(), "act-1");
  EXPECT_EQ(r.result(), "string 'ls\\n' sent to the terminal");
  EXPECT_EQ(Joined(r), "line 1\nline 2\n");
  EXPECT_EQ(r.terminal_status(), "idle");

  // An empty command is still sent, as a lone carriage return.
  Fixture<> g("sl2");
  g.session->setRunning(true);
  Responses got2;
  g.session->SendLine(request(""), got2.Fn());
  EXPECT_EQ(g.pty->Written(), "\r");
  EXPECT_EQ(got2.Last().terminal_status(), "running");
  EXPECT_EQ(got2.Last().result(), "string '\\n' sent to the terminal");
}

// Escapes written as text, such as \x1b, are decoded before writing, an unknown one like \q is
// written unchanged, and a command of only spaces writes nothing and yields one error.
TEST(Actions, SendKeyTable) {
  struct Case {
    std::string command;
    std::string written;
    std::string type;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"\\x1b[A", "\x1b[A", "action_finish", "key '\x1b[A' sent to the terminal"},
      {"y", "y", "action_finish", "key 'y' sent to the terminal"},
      {"\\q", "\\q", "action_finish", "key '\\q' sent to the terminal"},
      {"   ", "", "error", "command must be defined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Fixture<> f("k");
    Responses got;
    f.session->SendKey(request(c.command), got.Fn());
    EXPECT_EQ(f.pty->Written(), c.written);
    ASSERT_EQ(got.All().size(), 1u);
    EXPECT_EQ(got.Last().type(), c.type);
    EXPECT_EQ(got.Last().result(), c.result);
    EXPECT_EQ(got.Last().terminal_status(), "idle");
    EXPECT_EQ(got.Last().terminal(), "k");
  }
}

// Commands are trimmed and matched in any letter case; c gives 0x03, d gives 0x04 and [ is written
// as itself. Anything not one character after trimming, empty included, gets one error with no
// output lines.
TEST(Actions, SendControlTable) {
  struct Case {
    std::string command;
    std::string written;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"c", "\x03"}, {"C", "\x03"}, {"  c ", "\x03"}, {"d", "\x04"},
      {"[", "["},    {"cc", ""},    {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Fixture<> f("c");
    Responses got;
    f.session->SendControl(request(c.command), got.Fn());
    EXPECT_EQ(f.pty->Written(), c.written);
    ASSERT_EQ(got.All().size(), 1u);
    auto r = got.Last();
    if (c.written.empty()) {
      EXPECT_EQ(r.type(), "error");
      EXPECT_EQ(r.result(), "Control command must be a single character");
      EXPECT_EQ(r.output_size(), 0);
    } else {
      EXPECT_EQ(r.type(), "action_finish");
      std::string trimmed = c.command == "  c " ? "c" : c.command;
      EXPECT_EQ(r.result(), "control '" + trimmed + "' sent to the terminal");
    }
    EXPECT_EQ(r.terminal_status(), "idle");
  }
}

// An empty history still yields one history response with no lines and an empty result. After two
// entries the full view drops the older entry's bare prompt, and the last view shows only the
// newest entry.
TEST(Actions, ViewFullAndLast) {
  Fixture<> f("v");
  Responses empty;
  f.session->View(request(""), false, empty.Fn());
  EXPECT_EQ(empty.Last().type(), "history");
  EXPECT_EQ(empty.Last().output_size(), 0);
  EXPECT_EQ(empty.Last().result(), "");

  f.session->updateCurrentHistory("a", {"~/p$ a", "1", "~/p$ "});
  f.session->updateCurrentHistory("b", {"~/p$ b", "2", "~/p$ "});
  f.session->setRunning(true);
  Responses full, last;
  f.session->View(request(""), true, full.Fn());
  f.session->View(request(""), false, last.Fn());
  EXPECT_EQ(Joined(full.Last()), "~/p$ a\n1\n~/p$ b\n2\n~/p$ \n");
  EXPECT_EQ(Joined(last.Last()), "~/p$ b\n2\n~/p$ \n");
  EXPECT_EQ(full.Last().terminal_status(), "running");
}

// On a fake without signals the kill writes Ctrl-C, waits about 400 ms, kills the shell and clears
// the running flag, reporting idle.
TEST(Actions, KillProcessTimingAndStatus) {
  {
    Fixture<> f("k1");
    f.session->setRunning(true);
    Responses got;
    auto start = Clock::now();
    f.session->KillProcess(request(""), got.Fn());
    auto took = Clock::now() - start;
    EXPECT_GE(took, 390ms);
    EXPECT_LT(took, 1500ms);  // no 500 ms wait after a SIGTERM that was not sent
    EXPECT_EQ(f.pty->Written(), "\x03");
    EXPECT_EQ(got.Last().type(), "action_finish");
    EXPECT_EQ(got.Last().result(), "process killed");
    EXPECT_EQ(got.Last().terminal_status(), "idle");
    EXPECT_FALSE(f.session->IsRunning());
    EXPECT_GE(f.pty->Kills(), 1);
  }
  {
    Fixture<SignalingFakePty> f("k2");
    f.session->setRunning(true);
    Responses got;
    auto start = Clock::now();
    f.session->KillProcess(request(""), got.Fn());
    auto took = Clock::now() - start;
    // A fake that takes signals adds about 500 ms more, the wait after a SIGTERM that was sent.
    EXPECT_GE(took, 890ms);
    EXPECT_EQ(got.Last().terminal_status(), "idle");
  }
}

}  // namespace
}  // namespace terminal
