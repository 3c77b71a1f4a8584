// The session registry with scripted sessions: free names, eviction, runs,
// resets, idle clean-up and shutdown.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "fake_pty.h"
#include "terminal/manager.h"
#include "test_support.h"

namespace terminal {
namespace {

using namespace std::chrono_literals;
using testing::FakePty;
using testing::LogCapture;
using testing::WaitUntil;
using Clock = std::chrono::steady_clock;

// Starts scripted sessions; names in `fail` refuse to start.
struct Starter {
  // These fields are locked because GetOrCreateForRun calls the starter from several threads at
  // once (see RunsArrivingTogetherNeverShareAShell).
  std::mutex m;
  int calls = 0;
  std::set<std::string> fail;
  std::vector<std::string> dirs;

  // The starter counts calls, records the requested directory, and fails names in `fail` with
  // "boom" before any session is made.
  sessionStarter Fn() {
    return [this](const std::string& name, const std::string& dir)
               -> base::Result<std::shared_ptr<Session>> {
      {
        std::lock_guard<std::mutex> lk(m);
        ++calls;
        dirs.push_back(dir);
        if (fail.count(name)) return base::Error::Msg("boom");
      }
      // Each session gets its own FakePty and the default timings.
      return newSessionWithHandle(name, std::make_shared<FakePty>(), "bash");
    };
  }
  int Calls() {
    std::lock_guard<std::mutex> lk(m);
    return calls;
  }
};

// Replaces the start function in the options. "/shared" is the default directory that the starter
// receives.
std::shared_ptr<Manager> newManager(Starter& st, managerOptions opts = {}) {
  opts.start = st.Fn();
  return Manager::NewManager("/shared", opts);
}

// Unwraps a result. A failure is recorded as a test failure and yields a null session.
std::shared_ptr<Session> must(base::Result<std::shared_ptr<Session>> r) {
  EXPECT_TRUE(r.ok()) << r.err.text();
  return r.value;
}

// The second lookup returns the same pointer without starting a new session. order() lists names
// in creation order.
TEST(Manager, GetOrCreateStartsOnceInTheDefaultDirectory) {
  Starter st;
  auto m = newManager(st);
  auto a = must(m->GetOrCreate("a"));
  auto again = must(m->GetOrCreate("a"));
  EXPECT_EQ(a, again);
  EXPECT_EQ(st.Calls(), 1);
  EXPECT_EQ(st.dirs, (std::vector<std::string>{"/shared"}));
  EXPECT_EQ(m->order(), (std::vector<std::string>{"a"}));
  m->Close();
}

TEST(Manager, FreeNameSearch) {
  struct Case {
    std::vector<std::string> busy;
    std::string asked;
    std::string want;
  };
  // Worked cases. A trailing "-N" is incremented ("build-7" → "build-8", "-5" → "-6"), and a sign
  // is dropped ("x-+3" → "x-4"). Names with no trailing number, or whose number does not fit
  // ("v-999…"), get "-1" appended ("job-" → "job--1"). The asked name is trimmed, and an empty
  // name acts as "shell".
  const std::vector<Case> cases = {
      {{}, "shell", "shell"},
      {{"shell"}, "shell", "shell-1"},
      {{"shell", "shell-1"}, "shell", "shell-2"},
      {{"shell"}, "  shell ", "shell-1"},
      {{"shell"}, "", "shell-1"},
      {{"build-7"}, "build-7", "build-8"},
      {{"a-b"}, "a-b", "a-b-1"},
      {{"job-"}, "job-", "job--1"},
      {{"x-+3"}, "x-+3", "x-4"},
      {{"n--2"}, "n--2", "n--3"},
      {{"-5"}, "-5", "-6"},
      {{"v-99999999999999999999"}, "v-99999999999999999999", "v-99999999999999999999-1"},
      {{"idle-only"}, "idle-only", "idle-only-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    Starter st;
    auto m = newManager(st);
    // setRunning(true) makes each listed name busy. "free" is registered but idle, so it is
    // returned unchanged.
    for (const auto& b : c.busy) must(m->GetOrCreate(b))->setRunning(true);
    must(m->GetOrCreate("free"));  // registered but idle
    EXPECT_EQ(m->findAvailableShell(c.asked), c.want);
    EXPECT_EQ(m->findAvailableShell("free"), "free");
    m->Close();
  }
}

TEST(Manager, RunOnABusySessionSwitchesWithANotice) {
  Starter st;
  auto m = newManager(st);
  RunSession first = m->GetOrCreateForRun("shell");
  ASSERT_FALSE(first.err);
  EXPECT_EQ(first.name, "shell");
  EXPECT_EQ(first.notice, "");
  EXPECT_TRUE(first.session->IsRunning());  // taken before the lock was released

  // With "shell" busy, the run moves to the first free suffix and explains the switch in the
  // notice. Freeing "shell" later makes it the choice again.
  RunSession second = m->GetOrCreateForRun("shell");
  EXPECT_EQ(second.name, "shell-1");
  EXPECT_EQ(second.notice,
            "---\n[INFO] Shell session 'shell' busy with running commands. Switched to session "
            "'shell-1'.\n---");
  RunSession third = m->GetOrCreateForRun("shell");
  EXPECT_EQ(third.name, "shell-2");

  first.session->setRunning(false);
  EXPECT_EQ(m->GetOrCreateForRun("shell").name, "shell");
  m->Close();
}

// Eight runs race for "shell". Each ends with its own name and session because a session is marked
// running before the manager lock is released.
TEST(Manager, RunsArrivingTogetherNeverShareAShell) {
  Starter st;
  auto m = newManager(st);
  must(m->GetOrCreate("shell"));
  std::vector<std::future<RunSession>> runs;
  for (int i = 0; i < 8; ++i) {
    runs.push_back(std::async(std::launch::async, [&] { return m->GetOrCreateForRun("shell"); }));
  }
  std::set<std::string> names;
  std::set<Session*> sessions;
  for (auto& f : runs) {
    RunSession r = f.get();
    ASSERT_FALSE(r.err);
    names.insert(r.name);
    sessions.insert(r.session.get());
  }
  EXPECT_EQ(names.size(), 8u);
  EXPECT_EQ(sessions.size(), 8u);
  m->Close();
}

// A failed start passes the starter's error text through. It leaves nothing in the registry or in
// the order.
TEST(Manager, LaunchFailureRegistersNothing) {
  Starter st;
  st.fail.insert("bad");
  auto m = newManager(st);
  auto r = m->GetOrCreate("bad");
  EXPECT_EQ(r.err.text(), "boom");
  RunSession run = m->GetOrCreateForRun("bad");
  EXPECT_EQ(run.err.text(), "boom");
  EXPECT_EQ(run.session, nullptr);
  EXPECT_EQ(m->size(), 0u);
  EXPECT_TRUE(m->order().empty());
  m->Close();
}

TEST(Manager, EvictsTheIdleSessionUsedLongestAgoFirst) {
  LogCapture logs;
  Starter st;
  auto m = newManager(st);
  auto now = Clock::now();
  std::vector<std::shared_ptr<Session>> all;
  // Session s_i was last used i minutes ago. s19 and s18 are running and are skipped, so s17 is
  // the oldest idle one.
  for (int i = 0; i < 20; ++i) {
    auto s = must(m->GetOrCreate("s" + std::to_string(i)));
    s->setLastAccess(now - std::chrono::minutes(i));
    all.push_back(s);
  }
  all[19]->setRunning(true);  // oldest of all, but running
  all[18]->setRunning(true);
  auto c = m->chooseEvictionCandidate(now);
  EXPECT_EQ(c.name, "s17");
  EXPECT_FALSE(c.running);
  EXPECT_EQ(c.idle, std::chrono::minutes(17));

  // A 21st session brings the count back to 20 by evicting s17. s17 is closed and removed from the
  // order.
  must(m->GetOrCreate("new"));
  EXPECT_EQ(m->size(), 20u);
  EXPECT_EQ(m->find("s17"), nullptr);
  EXPECT_TRUE(all[17]->isClosed());
  auto order = m->order();
  EXPECT_EQ(order.back(), "new");
  EXPECT_EQ(std::count(order.begin(), order.end(), "s17"), 0);
  bool logged = false;
  for (const auto& l : logs.Lines()) {
    // The idle time is logged as "17m0" followed by the seconds that passed during the test, so
    // only the prefix is compared.
    logged = logged || (l.rfind("evicting terminal: victim=s17 running=false idle=17m0", 0) == 0 &&
                        l.find(" reason=capacity") != std::string::npos);
  }
  EXPECT_TRUE(logged);
  m->Close();
}

// With every session running, the least recently used one (r7, 100 s) is chosen. A running victim
// is logged with idle=0s whatever its last access.
TEST(Manager, EvictsTheOldestRunningSessionWhenAllRun) {
  LogCapture logs;
  Starter st;
  auto m = newManager(st);
  auto now = Clock::now();
  for (int i = 0; i < 20; ++i) {
    auto s = must(m->GetOrCreate("r" + std::to_string(i)));
    s->setRunning(true);
    s->setLastAccess(now - std::chrono::seconds(i == 7 ? 100 : 1));
  }
  auto c = m->chooseEvictionCandidate(now);
  EXPECT_EQ(c.name, "r7");
  EXPECT_TRUE(c.running);
  must(m->GetOrCreate("r20"));
  EXPECT_EQ(m->size(), 20u);
  EXPECT_EQ(m->find("r7"), nullptr);
  EXPECT_TRUE(logs.Has("evicting terminal: victim=r7 running=true idle=0s reason=capacity"));
  m->Close();
}

// Equal last-access times must resolve the same way on every call.
TEST(Manager, EvictionTiesKeepTheFirstVisited) {
  Starter st;
  auto m = newManager(st);
  auto t = Clock::now() - 1h;
  for (const char* n : {"b", "a", "c"}) must(m->GetOrCreate(n))->setLastAccess(t);
  auto first = m->chooseEvictionCandidate(Clock::now()).name;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(m->chooseEvictionCandidate(Clock::now()).name, first);
  m->Close();
}

// Resetting an unknown name succeeds without starting anything. A successful reset closes the old
// session and registers a new one at the same position in the order. A failed reset returns the
// starter's error and leaves the closed session registered.
TEST(Manager, ResetReplacesOrReportsTheLaunchError) {
  Starter st;
  auto m = newManager(st);
  EXPECT_TRUE(m->Reset("missing").ok());
  EXPECT_EQ(st.Calls(), 0);
  EXPECT_EQ(m->size(), 0u);

  auto a = must(m->GetOrCreate("a"));
  must(m->GetOrCreate("b"));
  EXPECT_TRUE(m->Reset("a").ok());
  auto a2 = m->find("a");
  EXPECT_NE(a2, a);
  EXPECT_TRUE(a->isClosed());
  EXPECT_FALSE(a2->isClosed());
  EXPECT_EQ(m->order(), (std::vector<std::string>{"a", "b"}));

  st.fail.insert("a");
  EXPECT_EQ(m->Reset("a").text(), "boom");
  EXPECT_EQ(m->find("a"), a2);  // the closed session stays registered
  EXPECT_TRUE(a2->isClosed());
  m->Close();
}

// A failure on one session is logged, and the remaining sessions are still reset.
TEST(Manager, ResetAllLogsFailuresAndResetsTheRest) {
  LogCapture logs;
  Starter st;
  auto m = newManager(st);
  auto a = must(m->GetOrCreate("a"));
  auto b = must(m->GetOrCreate("b"));
  st.fail.insert("a");
  m->ResetAll();
  EXPECT_TRUE(logs.Has("reset terminal a failed: boom"));
  EXPECT_EQ(m->find("a"), a);
  EXPECT_TRUE(a->isClosed());
  EXPECT_NE(m->find("b"), b);
  EXPECT_FALSE(m->find("b")->isClosed());
  m->Close();
}

// "old" (2h0m1s) is removed, while "edge" (1h59m55s) and "fresh" are kept. This places the default
// idle limit between those two ages. "busy" is kept despite 3 h of idleness because it is running.
TEST(Manager, CleanupClosesIdleSessionsPastTheLimitOnly) {
  LogCapture logs;
  Starter st;
  auto m = newManager(st);
  auto now = Clock::now();
  auto old = must(m->GetOrCreate("old"));
  auto busy = must(m->GetOrCreate("busy"));
  auto fresh = must(m->GetOrCreate("fresh"));
  auto edge = must(m->GetOrCreate("edge"));
  old->setLastAccess(now - 2h - 1s);
  busy->setLastAccess(now - 3h);
  busy->setRunning(true);
  fresh->setLastAccess(now - 1h);
  edge->setLastAccess(now - 2h + 5s);
  m->cleanupInactive();
  EXPECT_EQ(m->find("old"), nullptr);
  EXPECT_TRUE(old->isClosed());
  EXPECT_EQ(m->order(), (std::vector<std::string>{"busy", "fresh", "edge"}));
  EXPECT_TRUE(logs.Has("cleaning up inactive terminal: old (idle 2h0m1."));
  EXPECT_EQ(logs.Count("cleaning up inactive terminal"), 1);
  m->Close();
}

// With a 50 ms tick and a 100 ms limit, the background pass removes the idle "x" but keeps the
// running "kept". Close then empties the registry and closes the sessions still in it.
TEST(Manager, CleanupTaskRunsOnItsTickAndStopsAtClose) {
  Starter st;
  managerOptions opts;
  opts.cleanupInterval = 50ms;
  opts.idleLimit = 100ms;
  auto m = newManager(st, opts);
  must(m->GetOrCreate("x"));
  auto kept = must(m->GetOrCreate("kept"));
  kept->setRunning(true);
  ASSERT_TRUE(WaitUntil([&] { return m->find("x") == nullptr; }, 10s));
  EXPECT_NE(m->find("kept"), nullptr);
  m->Close();
  EXPECT_EQ(m->size(), 0u);
  EXPECT_TRUE(m->order().empty());
  EXPECT_TRUE(kept->isClosed());
}

}  // namespace
}  // namespace terminal
