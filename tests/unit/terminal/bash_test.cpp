// Sessions with real bash shells, driven through the manager and the session
// operations (no network).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "terminal/manager.h"
#include "terminal/pty.h"
#include "test_support.h"

namespace terminal {
namespace {

using namespace std::chrono_literals;
using testing::Joined;
using testing::LogCapture;
using testing::Responses;
using testing::WaitUntil;
using Clock = std::chrono::steady_clock;

// Looks bash up on PATH, treating an unset PATH as empty.
bool haveBash() {
  const char* pv = ::getenv("PATH");
  return !lookPath("bash", pv ? pv : "").empty();
}

class Bash : public ::testing::Test {
 protected:
  // Skips the test when bash is missing. Each test gets its own temporary directory, which is
  // given to the manager and appears in the expected prompts as the shell's working directory.
  void SetUp() override {
    if (!haveBash()) GTEST_SKIP() << "bash not on the search path";
    char tmpl[] = "/tmp/term-bash-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    manager_ = Manager::NewManager(dir_);
  }
  // Also runs after a skip, when both members may still be unset. The manager is closed before its
  // directory is removed.
  void TearDown() override {
    if (manager_) manager_->Close();
    if (!dir_.empty()) {
      std::string cmd = "rm -rf '" + dir_ + "'";
      (void)std::system(cmd.c_str());
    }
  }

  // Builds a command request with a fixed action id. SendLine, SendControl, SendKey, View and
  // KillProcess reuse it, with command carrying the text to send.
  static v1::Request request(const std::string& command, const std::string& name = "shell") {
    v1::Request r;
    r.set_type("command");
    r.set_command(command);
    r.set_terminal(name);
    r.set_action_id("act");
    return r;
  }

  // One run the way the request handler does it; returns every response.
  std::vector<v1::Response> run(v1::Request req) {
    // GetOrCreateForRun may return a sibling session when the named one is busy. The request is
    // renamed so responses name the session that actually ran it, and rs.notice is passed on for
    // reporting.
    RunSession rs = manager_->GetOrCreateForRun(req.terminal());
    EXPECT_FALSE(rs.err) << rs.err.text();
    if (rs.err) return {};
    if (rs.name != req.terminal()) req.set_terminal(rs.name);
    Responses got;
    rs.session->ExecuteCommand(req, rs.notice, got.Fn());
    return got.All();
  }
  std::vector<v1::Response> run(const std::string& command, const std::string& name = "shell") {
    return run(request(command, name));
  }
  std::future<std::vector<v1::Response>> runAsync(const std::string& command,
                                                  const std::string& name = "shell") {
    // Runs on its own thread so the test can act on the session while the command blocks; the
    // future's destructor waits for it.
    return std::async(std::launch::async, [this, command, name] { return run(command, name); });
  }
  std::shared_ptr<Session> session(const std::string& name = "shell") {
    return manager_->GetOrCreate(name).value;
  }
  // Waits until the newest history entry of the session shows `needle`.
  bool waitOutput(const std::string& needle, const std::string& name = "shell") {
    // Polls the session's history for up to 20 seconds, so tests know a command has started before
    // they send input.
    auto s = session(name);
    return WaitUntil(
        [&] {
          for (const auto& l : s->HistoryLines(false, 0, "")) {
            if (l.find(needle) != std::string::npos) return true;
          }
          return false;
        },
        20s);
  }

  std::string dir_;
  std::shared_ptr<Manager> manager_;
};

// Joins the response output and strips SGR colour sequences of the form ESC [ digits ; m, leaving
// only text.
std::string plain(const v1::Response& r) {
  std::string out = Joined(r);
  return std::regex_replace(out, std::regex("\x1b\\[[0-9;]*m"), "");
}

TEST_F(Bash, FirstCommandOnANewSession) {
  auto rs = run("echo hello");
  ASSERT_FALSE(rs.empty());
  auto fin = rs.back();
  EXPECT_EQ(fin.type(), "finish");
  EXPECT_EQ(fin.result(), "");
  EXPECT_EQ(fin.terminal(), "shell");
  EXPECT_EQ(fin.terminal_status(), "idle");
  // The finish carries the whole screen: the prompt with the command, its output, then the next
  // bare prompt, with the working directory as the prompt text.
  EXPECT_EQ(plain(fin), dir_ + "$ echo hello\nhello\n" + dir_ + "$ \n");
  // The raw first entry keeps the prompt's colour codes, which plain() removes.
  EXPECT_EQ(fin.output(0), "\x1b[32m" + dir_ + "$ \x1b[0mecho hello");
  // Every response before the finish is an update.
  for (size_t i = 0; i + 1 < rs.size(); ++i) EXPECT_EQ(rs[i].type(), "update");
  EXPECT_TRUE(session()->promptSynced());
}

// A zero exit gives an empty result and any other status gives its code; 127 is bash's status for
// a command not found.
TEST_F(Bash, ExitCodesInTheResult) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"true", ""}, {"false", "exit code 1"}, {"(exit 2)", "exit code 2"}, {"sh -c 'exit 7'", "exit code 7"},
      {"no-such-command-xyz", "exit code 127"},
  };
  for (const auto& [cmd, want] : cases) {
    auto rs = run(cmd);
    ASSERT_FALSE(rs.empty());
    EXPECT_EQ(rs.back().type(), "finish") << cmd;
    EXPECT_EQ(rs.back().result(), want) << cmd;
  }
}

TEST_F(Bash, ExecDirWithASpace) {
  std::string sub = dir_ + "/a b";
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  auto req = request("pwd");
  // Whitespace around exec_dir is trimmed, while the space inside the path is kept.
  req.set_exec_dir("  " + sub + " ");
  auto rs = run(req);
  auto fin = rs.back();
  EXPECT_EQ(fin.type(), "finish");
  // The echoed command gets the prompt that follows it and shows the
  // command as given; then pwd's answer.
  EXPECT_EQ(plain(fin), sub + "$ pwd\n" + sub + "\n" + sub + "$ \n");
}

TEST_F(Bash, BackgroundJobAnswersAtOnceWithItsLogFile) {
  auto start = Clock::now();
  auto rs = run("sleep 0.3; echo from-bg &");
  // The run returns at once instead of waiting out the job's 0.3 s sleep.
  EXPECT_LT(Clock::now() - start, 3s);
  auto fin = rs.back();
  EXPECT_EQ(fin.type(), "finish");
  std::smatch m;
  std::string out = plain(fin);
  ASSERT_TRUE(std::regex_search(out, m, std::regex("\\[backgrounded\\] log:(/tmp/terminal-bg-shell-[0-9]+\\.log)")))
      << out;
  // The user's form of the command is on the prompt line.
  EXPECT_NE(out.find("$ sleep 0.3; echo from-bg &\n"), std::string::npos) << out;
  std::string path = m[1];
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // lstat rejects a symlink: the log must be a regular file owned by this user and readable only
  // by them.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, getuid());
  // The background job writes into the log after the run has already finished, so the test polls
  // for it.
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::ifstream f(path);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str() == "from-bg\n";
      },
      10s));
  unlink(path.c_str());
}

TEST_F(Bash, SendLineAnswersAProgramWaitingForInput) {
  // The prompt is spelled so that the echo of the command line does not
  // contain it: a line typed before `read` runs can be taken by the shell's
  // line editor as its next command instead.
  auto fut = runAsync("read -p 'nam''e? ' n; echo \"hi $n\"");
  ASSERT_TRUE(waitOutput("name?"));
  Responses got;
  // The line is written with a newline appended, as the result text shows.
  session()->SendLine(request("bob"), got.Fn());
  auto r = got.Last();
  EXPECT_EQ(r.type(), "action_finish");
  EXPECT_EQ(r.result(), "string 'bob\\n' sent to the terminal");
  auto rs = fut.get();
  auto fin = rs.back();
  EXPECT_EQ(fin.type(), "finish");
  EXPECT_NE(plain(fin).find("\nhi bob\n"), std::string::npos) << plain(fin);
}

TEST_F(Bash, SendControlCInterruptsSleep) {
  // The echo of the command line comes before bash has handed the terminal
  // to the command; a ^C in between would reach bash and the sleep would
  // start afterwards. The child prints once it holds the terminal (bash's
  // children take it themselves before they run anything).
  auto fut = runAsync("sh -c \"echo sl''eeping; exec sleep 30\"");
  ASSERT_TRUE(waitOutput("sleeping"));
  Responses got;
  auto start = Clock::now();
  // Spaces around the control name are trimmed, so " c " sends control c.
  session()->SendControl(request(" c "), got.Fn());
  EXPECT_EQ(got.Last().result(), "control 'c' sent to the terminal");
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_LT(Clock::now() - start, 10s);
  auto fin = fut.get().back();
  EXPECT_EQ(fin.type(), "finish");
  // 130 is 128 plus SIGINT, bash's status for a command ended by ^C.
  EXPECT_EQ(fin.result(), "exit code 130");
}

TEST_F(Bash, SendKeyWithEscapes) {
  // Reads three raw characters silently and prints them with %q; the test waits for the command's
  // echo first.
  auto fut = runAsync("read -rsn 3 k; printf '<%q>\\n' \"$k\"");
  ASSERT_TRUE(waitOutput("read -rsn 3"));
  Responses got;
  // The backslash escape in the text is decoded before sending, and %q shows the escape character
  // back as \E.
  session()->SendKey(request("\\x1b[A"), got.Fn());
  EXPECT_EQ(got.Last().type(), "action_finish");
  auto fin = fut.get().back();
  EXPECT_EQ(fin.type(), "finish");
  EXPECT_NE(plain(fin).find("<$'\\E[A'>"), std::string::npos) << plain(fin);
}

TEST_F(Bash, ViewAndViewLast) {
  run("echo one");
  run("echo two");
  Responses full, last;
  // The flag selects either the whole history or only the last command with the prompt that
  // follows it.
  session()->View(request(""), true, full.Fn());
  session()->View(request(""), false, last.Fn());
  EXPECT_EQ(full.Last().type(), "history");
  EXPECT_EQ(plain(full.Last()), dir_ + "$ echo one\none\n" + dir_ + "$ echo two\ntwo\n" + dir_ + "$ \n");
  EXPECT_EQ(plain(last.Last()), dir_ + "$ echo two\ntwo\n" + dir_ + "$ \n");
  EXPECT_EQ(last.Last().terminal_status(), "idle");
}

TEST_F(Bash, KillProcessThenResetLeavesAFreshShell) {
  auto pid1 = plain(run("echo pid=$$").back());
  auto fut = runAsync("sleep 30");
  ASSERT_TRUE(waitOutput("sleep 30"));
  Responses got;
  // Kills the foreground process, and the test expects the session to report idle right away.
  session()->KillProcess(request(""), got.Fn());
  EXPECT_EQ(got.Last().type(), "action_finish");
  EXPECT_EQ(got.Last().result(), "process killed");
  EXPECT_EQ(got.Last().terminal_status(), "idle");
  // Reset replaces the shell, so the next run reports a different $$.
  ASSERT_TRUE(manager_->Reset("shell").ok());
  // The interrupt may end sleep before the shell is killed: either way the
  // run is over.
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_NE(fut.get().back().type(), "update");
  auto pid2 = plain(run("echo pid=$$").back());
  EXPECT_NE(pid1, pid2);
  EXPECT_EQ(run("echo alive").back().type(), "finish");
}

TEST_F(Bash, ResetAndResetAllStartNewShells) {
  auto pidOf = [&](const std::string& name) {
    std::string out = plain(run("echo pid=$$", name).back());
    std::smatch m;
    // Anchoring on a newline skips the echoed command, whose line also contains "pid=" after the
    // prompt.
    std::regex_search(out, m, std::regex("\npid=([0-9]+)"));
    return m.size() > 1 ? std::string(m[1]) : std::string();
  };
  std::string a1 = pidOf("a"), b1 = pidOf("b");
  ASSERT_FALSE(a1.empty());
  ASSERT_TRUE(manager_->Reset("a").ok());
  std::string a2 = pidOf("a");
  EXPECT_NE(a1, a2);
  EXPECT_EQ(pidOf("b"), b1);
  // ResetAll gives every session a new shell but keeps the session names and their order.
  manager_->ResetAll();
  EXPECT_NE(pidOf("a"), a2);
  EXPECT_NE(pidOf("b"), b1);
  EXPECT_EQ(manager_->order(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(Bash, MaxTokenKeepsEitherEnd) {
  auto req = request("seq 1 50");
  req.set_max_token(10);
  // The coloured prompt line with the command costs 4 tokens, the bare
  // prompt 2, each number 1.
  auto head = run(req).back();
  // Budget of 10: the prompt with the command costs 4 and numbers 1 to 6 cost 6, giving 7 entries.
  ASSERT_EQ(head.output_size(), 7);
  EXPECT_EQ(head.output(1), "1");
  EXPECT_EQ(head.output(6), "6");
  // FRONT drops from the start instead: numbers 43 to 50 cost 8 and the bare prompt 2, giving 9
  // entries with the prompt last.
  req.set_truncate_from("FRONT");
  auto tail = run(req).back();
  ASSERT_EQ(tail.output_size(), 9);
  EXPECT_EQ(tail.output(0), "43");
  EXPECT_EQ(tail.output(7), "50");
}

TEST_F(Bash, OutputOver256KiBKeepsTheNewestPart) {
  auto fin = run("seq 1 100000").back();  // 588,895 bytes
  EXPECT_EQ(fin.type(), "finish");
  EXPECT_EQ(fin.result(), "");
  ASSERT_GE(fin.output_size(), 2);
  EXPECT_EQ(fin.output(fin.output_size() - 2), "100000");
  std::string out = plain(fin);
  // Raw output is capped at kMaxRawOutput and the oldest part is dropped. The prompt with the
  // command is gone, while the last number, just before the final prompt, remains.
  EXPECT_LT(out.size(), kMaxRawOutput);
  EXPECT_EQ(out.find("seq 1 100000"), std::string::npos);
}

TEST_F(Bash, CarriageReturnProgressBarShowsItsLastState) {
  auto fin = run("for i in 1 2 3; do printf '\\r%d%%' $((i*33)); sleep 0.05; done; echo; echo done").back();
  std::string out = plain(fin);
  // Carriage returns overwrite the line, so only the final 99% remains.
  EXPECT_NE(out.find("\n99%\ndone\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("33%"), std::string::npos) << out;
}

TEST_F(Bash, ShellExitingDuringACommand) {
  run("echo warm");
  // The shell exits mid-command, so the run ends in an error, but output produced before the exit
  // still comes back.
  auto rs = run("echo bye; exit 3");
  auto r = rs.back();
  EXPECT_EQ(r.type(), "error");
  EXPECT_EQ(r.result(), "terminal closed before command finished");
  EXPECT_NE(plain(r).find("bye"), std::string::npos);
  // The session stays registered with its shell gone until a reset.
  auto again = run("echo x");
  EXPECT_EQ(again.back().type(), "error");
  ASSERT_TRUE(manager_->Reset("shell").ok());
  EXPECT_EQ(run("echo x").back().type(), "finish");
}

TEST_F(Bash, BusySessionSwitchesToASiblingWithANotice) {
  auto fut = runAsync("sleep 1");
  ASSERT_TRUE(waitOutput("sleep 1"));
  auto rs = run("echo other");
  ASSERT_GE(rs.size(), 2u);
  EXPECT_EQ(rs[0].type(), "update");
  // While shell is busy the run moves to shell-1, and the first update carries the notice.
  EXPECT_EQ(rs[0].terminal(), "shell-1");
  EXPECT_EQ(rs[0].result(),
            "---\n[INFO] Shell session 'shell' busy with running commands. Switched to session "
            "'shell-1'.\n---");
  EXPECT_EQ(rs.back().type(), "finish");
  EXPECT_EQ(rs.back().result(), "");
  EXPECT_EQ(fut.get().back().type(), "finish");
}

// Sessions are capped at 20 and the least recently used one is evicted. Touching s0 leaves s1 the
// oldest, so adding s20 removes s1.
TEST_F(Bash, EvictionAt20Sessions) {
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(manager_->GetOrCreate("s" + std::to_string(i)).ok());
  auto first = session("s0");
  run("echo touched", "s0");  // s0 is now the most recently used
  ASSERT_TRUE(manager_->GetOrCreate("s20").ok());
  EXPECT_EQ(manager_->size(), 20u);
  EXPECT_NE(manager_->find("s0"), nullptr);
  EXPECT_EQ(manager_->find("s1"), nullptr);
  EXPECT_EQ(run("echo fine", "s20").back().type(), "finish");
}

TEST_F(Bash, CloseWhileAnotherProcessHoldsTheTerminal) {
  LogCapture logs;
  std::string out = plain(run("sleep 30 & echo holder=$!").back());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("holder=([0-9]+)"))) << out;
  pid_t holder = std::stoi(m[1]);
  auto s = session();
  ASSERT_TRUE(manager_->Reset("shell").ok());
  // Reset must close the session and its output queue even though a background sleep still holds
  // the terminal, and without reaching the close-wait timeout.
  EXPECT_TRUE(s->isClosed());
  EXPECT_TRUE(s->outputQueue().closed());
  EXPECT_FALSE(logs.Has("close wait timeout"));
  ::kill(holder, SIGKILL);
  EXPECT_EQ(run("echo fresh").back().type(), "finish");
}

// Output produced at full speed must arrive without loss. The queue counts no dropped chunks, and
// the tail shows the last line and the pipeline's exit status.
TEST_F(Bash, NoChunkDroppedUnderFullSpeedOutput) {
  auto fin2 = run("yes abcdefghijklmnopqrstuvwxyz | head -n 400000; echo end-$?").back();
  EXPECT_EQ(fin2.type(), "finish");
  EXPECT_EQ(fin2.result(), "");
  ASSERT_GE(fin2.output_size(), 3);
  EXPECT_EQ(fin2.output(fin2.output_size() - 2), "end-0");
  EXPECT_EQ(fin2.output(fin2.output_size() - 3), "abcdefghijklmnopqrstuvwxyz");
  EXPECT_EQ(session()->outputQueue().dropped(), 0u);
}

TEST_F(Bash, NewSessionReportsItsWindowSize) {
  auto fin = run("stty size").back();
  // The test expects new shells to start with 24 rows and 500 columns.
  EXPECT_NE(plain(fin).find("\n24 500\n"), std::string::npos) << plain(fin);
}

TEST(BashLaunch, MissingWorkingDirectoryFailsCreation) {
  auto r = newSession("x", "/nonexistent-term-dir");
  ASSERT_FALSE(r.ok());
  // A missing working directory fails creation with a chdir error text.
  EXPECT_EQ(r.err.text(), "chdir /nonexistent-term-dir: no such file or directory");
  // A directory of only spaces is ignored: the shell starts where we are.
  auto ok = newSession("y", "   ");
  ASSERT_TRUE(ok.ok()) << ok.err.text();
  ok.value->close();
}

}  // namespace
}  // namespace terminal
