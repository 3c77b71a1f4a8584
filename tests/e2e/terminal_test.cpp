// Terminal requests end to end: the real sidecar binary against the bundled
// controller's server, with bash shells.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "controller/process.h"
#include "controller/server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using terminal::v1::Request;
using terminal::v1::Response;
using Responses = std::vector<Response>;

// Joins the output lines, each ended by a newline, then strips SGR colour sequences (ESC, '[',
// digits or semicolons, 'm') so comparisons see only text; lines {"a", "b"} give "a\nb\n".
std::string plain(const Response& r) {
  std::string out;
  for (const auto& l : r.output()) out += l + "\n";
  return std::regex_replace(out, std::regex("\x1b\\[[0-9;]*m"), "");
}

// Each test gets its own temporary directory, a server on a free port and a real sidecar process
// dialled into it; every request goes through the peer the server accepted.
class TerminalE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so after the call tmpl holds the path it created.
    char tmpl[] = "/tmp/term-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The shared folder is passed as --shared-folder, and prompts in the expected output show it
    // as the working directory, as in "<shared>$ echo hello".
    ASSERT_EQ(mkdir((dir_ + "/shared").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir_ + "/logs").c_str(), 0755), 0);
    shared_ = dir_ + "/shared";

    controller::ServerOptions so;
    // Port 0 lets the server bind any free port; url() then hands the real one to the sidecar.
    so.port = 0;
    auto srv = controller::Server::Start(so);
    ASSERT_TRUE(srv.ok()) << srv.err.text();
    server_ = std::move(srv.value);

    controller::ProcessOptions po;
    po.args = {"--shared-folder", shared_, "--ws", server_->url(), "--log-dir", dir_ + "/logs"};
    auto proc = controller::SidecarProcess::Start(po);
    ASSERT_TRUE(proc.ok()) << proc.err.text();
    proc_ = std::move(proc.value);
    // Accept waits up to 20 s for the sidecar to dial in; every helper below dereferences peer_,
    // so a missing peer must stop the test here.
    peer_ = server_->Accept(20s);
    ASSERT_NE(peer_, nullptr) << "the sidecar did not connect";
  }

  // The sidecar gets SIGTERM and must exit with status 0 within 20 s, so a sidecar that hangs or
  // fails on TERM fails every test; the server is stopped only after that wait.
  void TearDown() override {
    if (proc_) {
      proc_->Signal(SIGTERM);
      auto status = proc_->Wait(20s);
      EXPECT_TRUE(status.has_value());
      if (status) {
        EXPECT_EQ(*status, 0);
      }
    }
    if (server_) server_->Stop();
    if (!dir_.empty()) {
      // The path is single-quoted for the shell; the mkdtemp template contains no quote
      // characters.
      std::string cmd = "rm -rf '" + dir_ + "'";
      (void)std::system(cmd.c_str());
    }
  }

  // Empty defaults mean no command, no mode and the default session, which the sidecar names
  // "shell".
  static Request req(const std::string& type, const std::string& command = "",
                     const std::string& name = "", const std::string& mode = "") {
    Request r;
    r.set_type(type);
    r.set_command(command);
    r.set_terminal(name);
    r.set_mode(mode);
    return r;
  }

  // Returns every response the peer gathered for one request within the timeout. A failed call is
  // recorded as a test failure, and either a failure or an empty reply yields one default
  // Response, so callers can always take back().
  Responses call(const Request& r, std::chrono::milliseconds timeout = 60s) {
    auto got = peer_->Terminal(r, timeout);
    EXPECT_TRUE(got.ok()) << got.err.text();
    if (!got.ok() || got.value.empty()) return {Response()};
    return got.value;
  }
  // For a command this is the closing finish or error; for actions and views it is the single
  // answer.
  Response last(const Request& r) { return call(r).back(); }
  Response run(const std::string& command, const std::string& name = "") {
    return last(req("command", command, name));
  }
  // Runs the command on its own thread so the test can send input, view or kill the session
  // meanwhile. A std::async future blocks in its destructor, so the call ends before the test body
  // returns and before TearDown.
  std::future<Responses> runAsync(const std::string& command, const std::string& name = "") {
    return std::async(std::launch::async, [this, command, name] { return call(req("command", command, name)); });
  }
  // Polls view_last until the session's newest output shows `needle`.
  bool waitOutput(const std::string& needle, const std::string& name = "") {
    // view_last is a request of its own, so polling goes through the sidecar every 100 ms while
    // the command runs, for at most 30 s.
    auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
      if (plain(last(req("view_last", "", name))).find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // True once the sidecar process reports a line matching the needle within the timeout, 10 s by
  // default.
  bool logged(const std::string& needle, std::chrono::milliseconds timeout = 10s) {
    return proc_->WaitForLine(needle, timeout).has_value();
  }

  // dir_ is the temporary root removed in TearDown; shared_ is its shared subfolder.
  std::string dir_, shared_;
  std::unique_ptr<controller::Server> server_;
  std::unique_ptr<controller::SidecarProcess> proc_;
  std::shared_ptr<controller::Peer> peer_;
};

// The type "  Command " and mode "RUN" are accepted despite padding and case, and an empty
// terminal name lands on "shell"; the finish echoes the action id.
TEST_F(TerminalE2E, FirstCommandOnANewSessionWithNormalisedFields) {
  Request r = req("  Command ", "echo hello", "", "RUN");
  r.set_action_id("a-1");
  Responses rs = call(r);
  const Response& fin = rs.back();
  EXPECT_EQ(fin.type(), "finish");
  EXPECT_EQ(fin.terminal(), "shell");
  EXPECT_EQ(fin.action_id(), "a-1");
  EXPECT_EQ(fin.result(), "");
  EXPECT_EQ(fin.terminal_status(), "idle");
  // Three lines: the prompt with the echoed command, "hello", then the fresh idle prompt, matching
  // lines=3 in the finish log checked below.
  EXPECT_EQ(plain(fin), shared_ + "$ echo hello\nhello\n" + shared_ + "$ \n");
  // Every response before the last must be a running update.
  for (size_t i = 0; i + 1 < rs.size(); ++i) {
    EXPECT_EQ(rs[i].type(), "update");
    EXPECT_EQ(rs[i].terminal_status(), "running");
  }
  EXPECT_TRUE(logged("handle terminal request action=a-1 type=command mode=RUN terminal=shell exec_dir="));
  EXPECT_TRUE(logged("terminal finish action=a-1 terminal=shell exit_code=0 lines=3"));
  // No mode runs the command too.
  EXPECT_EQ(run("true").type(), "finish");
}

// result is empty for status 0 and "exit code N" otherwise; "(exit 2)" exits a subshell, so the
// session's shell survives for the next run.
TEST_F(TerminalE2E, ExitCodesInTheResult) {
  EXPECT_EQ(run("false").result(), "exit code 1");
  EXPECT_EQ(run("(exit 2)").result(), "exit code 2");
  EXPECT_EQ(run("true").result(), "");
}

TEST_F(TerminalE2E, ExecDirWithASpace) {
  std::string sub = shared_ + "/my dir";
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  Request r = req("command", "pwd");
  r.set_exec_dir(sub);
  Response fin = last(r);
  EXPECT_EQ(fin.type(), "finish");
  // The surrounding newlines require pwd's output on a line of its own, not just the path inside
  // the prompt.
  EXPECT_NE(plain(fin).find("\n" + sub + "\n"), std::string::npos) << plain(fin);
  // The logged raw command stays the bare "pwd" even though exec_dir is set.
  EXPECT_TRUE(logged("raw_command=\"pwd\""));
}

// A trailing & makes the sidecar answer at once, well under 5 s, with the path of a log file that
// gets the job's output.
TEST_F(TerminalE2E, BackgroundJobAnswersAtOnceWithItsLogFile) {
  auto t0 = Clock::now();
  Response fin = run("sleep 0.2; echo bg-done &", "jobs");
  EXPECT_LT(Clock::now() - t0, 5s);
  EXPECT_EQ(fin.type(), "finish");
  std::smatch m;
  std::string out = plain(fin);
  ASSERT_TRUE(std::regex_search(out, m, std::regex("\\[backgrounded\\] log:(/tmp/terminal-bg-jobs-[0-9]+\\.log)")))
      << out;
  std::string path = m[1];
  struct stat st;
  // lstat does not follow links, so S_ISREG fails if the path is a symlink; the file must also be
  // mode 0600.
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The job writes only after 0.2 s, so the file is reread every 50 ms for up to 10 s until its
  // whole content is the job's line.
  auto deadline = Clock::now() + 10s;
  std::string content;
  while (Clock::now() < deadline && content != "bg-done\n") {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    content = ss.str();
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(content, "bg-done\n");
  // The log file lies outside dir_, so TearDown would not remove it.
  unlink(path.c_str());
}

// Every refusal answers with type error, a fixed text, no output and an idle session that keeps
// its name; "rm -rf /tmp/x" is refused because it contains "rm -rf /", and a whitespace-only
// command counts as empty.
TEST_F(TerminalE2E, GuardRefusals) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"rm -rf /tmp/x", "blocked: potentially destructive command (contains \"rm -rf /\")"},
      {":(){ :|:& };:", "blocked: fork bomb detected"},
      {"dd if=a of=/dev/sda", "blocked: raw disk write detected"},
      {"   ", "must provide command"},
  };
  for (const auto& [cmd, want] : cases) {
    Response r = run(cmd, "guarded");
    EXPECT_EQ(r.type(), "error") << cmd;
    EXPECT_EQ(r.result(), want) << cmd;
    EXPECT_EQ(r.terminal(), "guarded");
    EXPECT_EQ(r.terminal_status(), "idle");
    EXPECT_EQ(r.output_size(), 0);
  }
  // The log line names the session and repeats the refusal text.
  EXPECT_TRUE(logged("terminal guarded blocked dangerous command: blocked: fork bomb detected"));
}

// Waiting for the echoed "sleep 2" makes sure the first command occupies "shell" before the second
// request arrives; that request moves to "shell-1", and the switch notice comes in its first
// update, not its finish.
TEST_F(TerminalE2E, BusySessionSwitchesToShell1WithTheNoticeInTheFirstUpdate) {
  auto busy = runAsync("sleep 2");
  ASSERT_TRUE(waitOutput("sleep 2"));
  Responses rs = call(req("command", "echo elsewhere"));
  ASSERT_GE(rs.size(), 2u);
  EXPECT_EQ(rs[0].type(), "update");
  EXPECT_EQ(rs[0].terminal(), "shell-1");
  EXPECT_EQ(rs[0].result(),
            "---\n[INFO] Shell session 'shell' busy with running commands. Switched to session "
            "'shell-1'.\n---");
  EXPECT_EQ(rs.back().type(), "finish");
  EXPECT_EQ(rs.back().terminal(), "shell-1");
  EXPECT_EQ(rs.back().result(), "");
  // Also waits for the busy command's own finish, which ends with type finish.
  EXPECT_EQ(busy.get().back().type(), "finish");
}

TEST_F(TerminalE2E, SendLineAnswersAProgramWaitingForInput) {
  // The prompt is spelled so that the echo of the command line does not
  // contain it: a line sent before `read` runs would go to the shell instead.
  auto fut = runAsync("read -p 'nam''e? ' n; echo \"hello $n\"", "ask");
  // Waits for the text that only read prints, per the note above.
  ASSERT_TRUE(waitOutput("name?", "ask"));
  // send_line appends a newline; the result shows it as the two characters backslash and n.
  Response a = last(req("command", "world", "ask", "send_line"));
  EXPECT_EQ(a.type(), "action_finish");
  EXPECT_EQ(a.result(), "string 'world\\n' sent to the terminal");
  Response fin = fut.get().back();
  EXPECT_EQ(fin.type(), "finish");
  EXPECT_NE(plain(fin).find("\nhello world\n"), std::string::npos) << plain(fin);
}

TEST_F(TerminalE2E, SendControlCInterruptsSleep) {
  // Waits for the command's own output rather than the echo of its line: the
  // echo comes before the shell has handed the terminal to the command, and a
  // ^C in between would reach the shell instead.
  auto fut = runAsync("sh -c \"echo sl''eeping; exec sleep 60\"", "intr");
  ASSERT_TRUE(waitOutput("sleeping", "intr"));
  Response a = last(req("command", "c", "intr", "send_control"));
  EXPECT_EQ(a.type(), "action_finish");
  EXPECT_EQ(a.result(), "control 'c' sent to the terminal");
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  Response fin = fut.get().back();
  EXPECT_EQ(fin.type(), "finish");
  // 130 is 128 plus SIGINT's number 2, the status bash reports for a command ended by that signal.
  EXPECT_EQ(fin.result(), "exit code 130");
}

// read -rsn 3 takes exactly three raw characters without echo; printf %q prints them in bash's
// $'...' form, so ESC [ B shows as $'\E[B'.
TEST_F(TerminalE2E, SendKeyWithEscapes) {
  auto fut = runAsync("read -rsn 3 k; printf '<%q>\\n' \"$k\"", "keys");
  ASSERT_TRUE(waitOutput("read -rsn 3", "keys"));
  // The command holds the literal text backslash, x, 1, b; the result shows a real ESC byte, so
  // send_key expands \x escapes before sending.
  Response a = last(req("command", "\\x1b[B", "keys", "send_key"));
  EXPECT_EQ(a.type(), "action_finish");
  EXPECT_EQ(a.result(), "key '\x1b[B' sent to the terminal");
  Response fin = fut.get().back();
  EXPECT_NE(plain(fin).find("<$'\\E[B'>"), std::string::npos) << plain(fin);
}

TEST_F(TerminalE2E, ActionAndRequestErrors) {
  struct Case {
    Request r;
    std::string result;
  };
  // Each case fails a check on its mode or type, the unknown mode text is echoed as given, and
  // every answer is an idle error with no output.
  const std::vector<Case> cases = {
      {req("command", "   ", "e", "send_key"), "command must be defined"},
      {req("command", "cc", "e", "send_control"), "Control command must be a single character"},
      {req("command", "x", "e", "Send_Keys"), "Invalid mode: Send_Keys"},
      {req("bogus", "", "created-anyway"), "Invalid message type: bogus"},
  };
  for (const auto& c : cases) {
    Response r = last(c.r);
    EXPECT_EQ(r.type(), "error") << c.result;
    EXPECT_EQ(r.result(), c.result);
    EXPECT_EQ(r.terminal_status(), "idle");
    EXPECT_EQ(r.output_size(), 0);
  }
  // The unknown type still created its session: a view of it has no history.
  Response v = last(req("view", "", "created-anyway"));
  EXPECT_EQ(v.type(), "history");
  EXPECT_EQ(v.output_size(), 0);
}

// view returns the session's whole history, view_last only from the newest command's prompt on;
// both come as history with an empty result.
TEST_F(TerminalE2E, ViewAndViewLast) {
  run("echo first", "v");
  run("echo second", "v");
  Response full = last(req("view", "", "v"));
  Response newest = last(req("view_last", "", "v"));
  EXPECT_EQ(full.type(), "history");
  EXPECT_EQ(full.result(), "");
  EXPECT_EQ(plain(full), shared_ + "$ echo first\nfirst\n" + shared_ + "$ echo second\nsecond\n" + shared_ + "$ \n");
  EXPECT_EQ(plain(newest), shared_ + "$ echo second\nsecond\n" + shared_ + "$ \n");
  EXPECT_EQ(newest.terminal_status(), "idle");
}

// MARK set before the kill shows afterwards whether the shell is new; trap '' INT makes the
// command ignore Ctrl-C, and the kill answer is expected to take at least 400 ms.
TEST_F(TerminalE2E, KillProcessLeavesAFreshShell) {
  run("export MARK=old", "k");
  auto fut = runAsync("trap '' INT; sleep 20", "k");
  ASSERT_TRUE(waitOutput("sleep 20", "k"));
  auto t0 = Clock::now();
  Response a = last(req("kill_process", "", "k"));
  EXPECT_EQ(a.type(), "action_finish");
  EXPECT_EQ(a.result(), "process killed");
  EXPECT_EQ(a.terminal_status(), "idle");
  EXPECT_GE(Clock::now() - t0, 400ms);
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  // The pending command must close with a finish or error, not stop at an update.
  EXPECT_NE(fut.get().back().type(), "update");
  // The reset that follows the kill runs after its answer has gone out, so a
  // run sent at once can still land on the old shell and be cut short by that
  // reset. Depending on when the reset closes that shell, such a run answers
  // "terminal closed before command finished" or fails to write its command
  // to the already closed terminal.
  Response fin;
  // At most five tries; each error must be one of the two reset races described above.
  for (int attempt = 0; attempt < 5; ++attempt) {
    fin = run("echo \"mark=[$MARK]\"", "k");
    if (fin.type() != "error") break;
    EXPECT_TRUE(fin.result() == "terminal closed before command finished" ||
                fin.result().rfind("failed to run command: write ", 0) == 0)
        << fin.result();
  }
  EXPECT_EQ(fin.type(), "finish");
  // An empty MARK proves the next run got a new shell, not the one that held the export.
  EXPECT_NE(plain(fin).find("\nmark=[]\n"), std::string::npos) << plain(fin);
}

// Resetting a name never used still succeeds and reports that name with no output.
TEST_F(TerminalE2E, ResetAndResetAll) {
  Response r = last(req("reset", "", "never-seen"));
  EXPECT_EQ(r.type(), "action_finish");
  EXPECT_EQ(r.result(), "terminal reset success");
  EXPECT_EQ(r.terminal(), "never-seen");
  EXPECT_EQ(r.output_size(), 0);
  EXPECT_EQ(r.terminal_status(), "idle");

  run("export MARK=a", "ra");
  run("export MARK=b", "rb");
  r = last(req("reset", "", "ra"));
  EXPECT_EQ(r.result(), "terminal reset success");
  // Resetting ra clears only its environment, rb keeps MARK=b; reset_all then clears rb too, and
  // its answer is filed under the default "shell".
  EXPECT_NE(plain(run("echo \"[$MARK]\"", "ra")).find("\n[]\n"), std::string::npos);
  EXPECT_NE(plain(run("echo \"[$MARK]\"", "rb")).find("\n[b]\n"), std::string::npos);
  r = last(req("reset_all"));
  EXPECT_EQ(r.type(), "action_finish");
  EXPECT_EQ(r.result(), "all terminals reset success");
  EXPECT_EQ(r.terminal(), "shell");
  EXPECT_NE(plain(run("echo \"[$MARK]\"", "rb")).find("\n[]\n"), std::string::npos);
}

// max_token caps the output; by default the head is kept, and truncate_from "front" keeps the
// tail. With 8 tokens the head is the prompt line (4) plus 1 to 4, the tail the bare prompt (2)
// plus 35 to 40.
TEST_F(TerminalE2E, MaxTokenWithBothEnds) {
  Request r = req("command", "seq 1 40", "tok");
  r.set_max_token(8);
  Response head = last(r);
  // Prompt line with the command: 4 tokens; then one per number.
  ASSERT_EQ(head.output_size(), 5);
  EXPECT_EQ(head.output(4), "4");
  r.set_truncate_from("front");
  Response tail = last(r);
  // The bare prompt costs 2 tokens; then the last six numbers.
  ASSERT_EQ(tail.output_size(), 7);
  EXPECT_EQ(tail.output(0), "35");
  EXPECT_EQ(tail.output(5), "40");
}

// seq 1 120000 prints about 729 000 bytes; the answer stays below 256 KiB, keeps the tail with
// 120000 just before the final prompt, and drops the command line from the top.
TEST_F(TerminalE2E, OutputOver256KiB) {
  Response fin = run("seq 1 120000", "big");
  EXPECT_EQ(fin.type(), "finish");
  ASSERT_GE(fin.output_size(), 2);
  EXPECT_EQ(fin.output(fin.output_size() - 2), "120000");
  EXPECT_LT(plain(fin).size(), 262144u);
  EXPECT_EQ(plain(fin).find("seq 1 120000"), std::string::npos);
}

TEST_F(TerminalE2E, CarriageReturnProgressBar) {
  // %3d pads 50 to " 50"; each \r returns to the line start, so only the last state, "progress
  // 100%", remains once echo ends the line.
  Response fin = run("for p in 10 50 100; do printf '\\rprogress %3d%%' $p; sleep 0.1; done; echo", "bar");
  EXPECT_NE(plain(fin).find("\nprogress 100%\n"), std::string::npos) << plain(fin);
  EXPECT_EQ(plain(fin).find("progress  50%"), std::string::npos);
}

// exit 4 ends the session's shell during the command: the answer is an error, keeps the output
// printed before the exit, and the shell's exit status is logged.
TEST_F(TerminalE2E, ShellExitingDuringACommand) {
  run("true", "ex");
  Response r = run("echo leaving; exit 4", "ex");
  EXPECT_EQ(r.type(), "error");
  EXPECT_EQ(r.result(), "terminal closed before command finished");
  EXPECT_NE(plain(r).find("leaving"), std::string::npos);
  EXPECT_TRUE(logged("terminal ex exited: exit status 4"));
}

// Each view_last under a new name creates a session; the 21st of them evicts ev0, the oldest and
// not running.
TEST_F(TerminalE2E, EvictionAt20Sessions) {
  for (int i = 0; i < 21; ++i) {
    Response v = last(req("view_last", "", "ev" + std::to_string(i)));
    ASSERT_EQ(v.type(), "history");
  }
  EXPECT_TRUE(logged("evicting terminal: victim=ev0 running=false idle="));
}

// The background sleep holds the session's terminal while reset closes it; reset must still answer
// within 5 s, and the next run on that name must finish.
TEST_F(TerminalE2E, ResetOfASessionWhoseTerminalAnotherProcessHolds) {
  Response fin = run("sleep 60 & echo holder=$!", "held");
  std::smatch m;
  std::string out = plain(fin);
  ASSERT_TRUE(std::regex_search(out, m, std::regex("holder=([0-9]+)"))) << out;
  pid_t holder = std::stoi(m[1]);
  auto t0 = Clock::now();
  Response r = last(req("reset", "", "held"));
  EXPECT_EQ(r.result(), "terminal reset success");
  EXPECT_LT(Clock::now() - t0, 5s);
  ::kill(holder, SIGKILL);
  EXPECT_EQ(run("echo again", "held").type(), "finish");
}

}  // namespace
