// The controller's command-line tool driving the real sidecar: it starts the
// sidecar as its child, shows its greeting and runs scripted commands.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "controller/paths.h"
#include "controller/server.h"

// environ is handed to posix_spawn, so the controller inherits the test process's whole
// environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The outcome of one controller run. If the pipes or the spawn fail, it is returned with status -1
// and both outputs empty.
struct RunResult {
  int status = -1;  // exit status, or 128+signal
  std::string out, err;
  bool timedOut = false;
};

// The controller binary is looked up next to the sidecar binary. For example, if the sidecar path
// is /x/bin/sidecar, this gives /x/bin/sidecar-controller.
std::string controllerBinary() {
  return (fs::path(controller::sidecarBinaryPath()).parent_path() / "sidecar-controller").string();
}

// Runs sidecar-controller with `args`, feeding `input` on standard input
// (then end of input, unless `onOutput` is given: it keeps standard input open
// and sees the process id and the standard output so far after every read),
// and collects both output streams.
RunResult runController(const std::vector<std::string>& args, const std::string& input = "",
                        std::chrono::seconds timeout = 180s,
                        std::function<void(pid_t, const std::string&)> onOutput = {}) {
  RunResult res;
  int in[2], out[2], err[2];
  // Every pipe end is close-on-exec, so the child keeps only the copies dup2'd onto descriptors 0,
  // 1 and 2, which dup2 leaves without the flag.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) {
    ADD_FAILURE() << "pipe failed";
    return res;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  const std::string bin = controllerBinary();
  std::vector<std::string> all = {bin};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings held by `all`, so `all` must stay alive until posix_spawn
  // returns; argv[0] is the binary path.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  // posix_spawn reports failure through its return value rather than errno, which is why rc is
  // passed to strerror.
  int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ);
  // After the spawn the parent drops the child's pipe ends. If the parent kept out[1] and err[1],
  // its reads would never see end-of-file after the child exits.
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << bin << ": " << std::strerror(rc);
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return res;
  }
  // The loop resumes after partial writes. A write that returns zero or fails abandons the rest of
  // the input.
  if (!input.empty()) {
    size_t off = 0;
    while (off < input.size()) {
      ssize_t n = ::write(in[1], input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  }
  // Closing stdin gives the child end of input, which ends the interactive prompt. With onOutput
  // set, stdin stays open until after the read loop, so the callback can act while the child is
  // still waiting.
  if (!onOutput) ::close(in[1]);

  // One absolute deadline covers the whole run, and each poll waits only for the time that is
  // left.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* dest[2] = {&res.out, &res.err};
  int open = 2;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // On timeout the child is killed and collection stops. The waitpid below still reaps it, so
    // status becomes 128+SIGKILL.
    if (left <= 0ms) {
      res.timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    // An interrupted poll is retried. A zero result simply loops back to the deadline check.
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; i++) {
      // Hang-up and error events also trigger a read, so a closed stream reads 0 bytes and is
      // retired. Slots set to -1 are skipped here.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t k = ::read(fds[i].fd, buf, sizeof buf);
      if (k > 0) {
        dest[i]->append(buf, static_cast<size_t>(k));
        // The callback sees only standard output, and always the whole text gathered so far, not
        // just the latest chunk.
        if (onOutput && i == 0) onOutput(pid, res.out);
      } else if (k == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll ignores negative descriptors, so this stream no longer wakes the loop.
        fds[i].fd = -1;
        open--;
      }
    }
  }
  // Streams still open at this point are left over from a timeout.
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  // Closing stdin only now means the callback had the whole run to act before end of input
  // arrived.
  if (onOutput) ::close(in[1]);
  int st = 0;
  // The child is always reaped, retrying when a signal interrupts the wait.
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // A signal death is folded into the status. For example, SIGTERM (15) gives 143, which is what
  // the stop-signal test compares against 128 + SIGTERM.
  res.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return res;
}

class ControllerCli : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name carries the pid and the test name, so parallel runs and separate tests
    // never share it, for example ctl-e2e-4242-InteractivePromptQuitsAtEndOfInput.
    root_ = fs::temp_directory_path() /
            ("ctl-e2e-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Leftovers from an earlier run with the same pid and name are cleared first.
    fs::remove_all(root_);
    fs::create_directories(root_ / "share");
    fs::create_directories(root_ / "logs");
    fs::create_directories(root_ / "local");
  }
  void TearDown() override { fs::remove_all(root_); }

  // --spawn on an ephemeral port, sharing root_/share, logging to root_/logs.
  std::vector<std::string> spawnArgs() const {
    // Port 0 lets the controller's server pick a free port.
    return {"--spawn", "--listen", "127.0.0.1:0", "--folder", (root_ / "share").string(),
            "--log-dir", (root_ / "logs").string()};
  }

  // Runs the commands with the default 180-second limit. A timeout is only an EXPECT, so the
  // partial result still reaches the caller's assertions.
  RunResult exec(const std::string& commands) {
    auto args = spawnArgs();
    args.push_back("--exec");
    args.push_back(commands);
    auto r = runController(args);
    EXPECT_FALSE(r.timedOut) << r.out << r.err;
    return r;
  }

  fs::path root_;
};

void writeFile(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The output is deterministic for a given seed: each byte is the low 8 bits of one mt19937 draw.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Both arguments are evaluated twice, so they should be plain expressions without side effects.
#define EXPECT_HAS(haystack, needle) \
  EXPECT_NE((haystack).find(needle), std::string::npos) << "missing: " << (needle) << "\n" << (haystack)

TEST_F(ControllerCli, ShowsTheGreetingAndServesFileCommands) {
  // The commands are separated by semicolons and run in order on the spawned sidecar's shared
  // folder.
  auto r = exec(
      "ping; mkdir d; touch d/f.txt; write d/f.txt 0 hello world; cat d/f.txt; stat d/f.txt; "
      "ls d; mv d/f.txt d/g.txt; truncate d/g.txt 5; cat d/g.txt 1 3; rm d/g.txt; rm d -r; ls");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string& o = r.out;
  EXPECT_HAS(o, "greeting: ping id=1 message=ping (answered pong)");
  EXPECT_HAS(o, "greeting: mount id=2 folder=share (answered /mnt/share)");
  EXPECT_HAS(o, "\npong (");
  EXPECT_HAS(o, "created directory d");
  // 11 is the length of "hello world".
  EXPECT_HAS(o, "wrote 11 bytes");
  EXPECT_HAS(o, "\nhello world\n");
  EXPECT_HAS(o, "d/f.txt: size=11 mode=-rw-r--r-- perm=644");
  EXPECT_HAS(o, " f.txt\n1 entries");
  EXPECT_HAS(o, "renamed d/f.txt to d/g.txt");
  EXPECT_HAS(o, "truncated d/g.txt to 5 bytes");
  // "cat d/g.txt 1 3" reads 3 bytes from offset 1 of the truncated "hello", which gives "ell".
  EXPECT_HAS(o, "> cat d/g.txt 1 3\nell\n");
  EXPECT_HAS(o, "removed d\n");
  EXPECT_HAS(o, "\n0 entries");
  // The greeting shows before the first command runs.
  EXPECT_LT(o.find("greeting: mount"), o.find("> ping"));
  // After rm the shared folder on disk must be empty again.
  EXPECT_TRUE(fs::is_empty(root_ / "share"));
  // The sidecar was stopped at the end and wrote its log where told.
  EXPECT_HAS(o, "sidecar exited with status 0");
  EXPECT_FALSE(fs::is_empty(root_ / "logs"));
}

TEST_F(ControllerCli, CopiesWholeFilesInAndOutInRanges) {
  // (9u << 20) + 123 is 9,437,307 bytes, a 123-byte tail beyond a whole number of mebibytes.
  const std::string big = randomBytes((9u << 20) + 123, 7);
  writeFile(root_ / "local" / "big.bin", big);
  writeFile(root_ / "local" / "small.bin", "small");
  const auto local = (root_ / "local").string();
  auto r = exec("put " + local + "/big.bin in.bin; get in.bin " + local + "/back.bin; put " +
                local + "/small.bin in.bin; get in.bin " + local + "/small-back.bin");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_HAS(r.out, "copied " + std::to_string(big.size()) + " bytes to in.bin");
  // The comparison uses EXPECT_TRUE on == so a mismatch does not print several mebibytes of data.
  EXPECT_TRUE(readFile(root_ / "local" / "back.bin") == big);
  // A second put replaces the file's contents.
  EXPECT_EQ(readFile(root_ / "share" / "in.bin"), "small");
  EXPECT_EQ(readFile(root_ / "local" / "small-back.bin"), "small");
}

TEST_F(ControllerCli, FailedCommandsShowTheErrorAndSetTheExitStatus) {
  // Three of the four commands fail: a missing file, an unknown command, and a path that leaves
  // the shared folder.
  auto r = exec("stat missing.txt; bogus; touch ../out.txt; ping");
  // Any failed command turns the exit status into 1.
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_HAS(r.out, "error code=2 message=");
  EXPECT_HAS(r.out, "error: unknown command: bogus");
  EXPECT_HAS(r.out, "error code=22 message=invalid path");
  // Later commands still run.
  EXPECT_HAS(r.out, "\npong (");
  // ../out.txt would resolve to root_ itself, since the shared folder is root_/share.
  EXPECT_FALSE(fs::exists(root_ / "out.txt"));
}

TEST_F(ControllerCli, RunsShellCommandsAndReportsExitCodes) {
  auto r = exec(
      "run echo hello; run --terminal t2 'echo one; (exit 3)'; view-last --terminal t2; "
      "send-line --terminal t3 echo typed; kill --terminal t3; reset t2; reset-all");
  // Exit status 1 here comes from the shell command's nonzero exit, not from a transport error.
  EXPECT_EQ(r.status, 1) << r.out << r.err;  // the second run exits 3
  const std::string& o = r.out;
  EXPECT_HAS(o, "\nhello\n");
  EXPECT_HAS(o, "[finished terminal=shell exit=0]");
  EXPECT_HAS(o, "\none\n");
  EXPECT_HAS(o, "exit code 3");
  EXPECT_HAS(o, "[finished terminal=t2 exit=3]");
  EXPECT_HAS(o, "[history terminal=t2 status=idle]");
  EXPECT_HAS(o, "sent to the terminal");
  EXPECT_HAS(o, "process killed");
  EXPECT_HAS(o, "terminal reset success");
  EXPECT_HAS(o, "all terminals reset success");
}

TEST_F(ControllerCli, RunsAScriptFileOnAFreshTemporaryFolder) {
  const auto script = root_ / "local" / "script.txt";
  // The script has a comment line and a blank line, and a line holding two commands separated by
  // ";".
  writeFile(script, "# a comment\n\nping\nrun pwd; ls\n");
  // Without --folder, the controller creates its own temporary folder, which is reported in the
  // greeting.
  auto r = runController({"--spawn", "--listen", "127.0.0.1:0", "--log-dir",
                          (root_ / "logs").string(), "--script", script.string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::smatch m;
  // The captured group is the temporary folder path as printed in the greeting's folder= field.
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("folder=(\\S+sidecar-demo-\\S+)"))) << r.out;
  const std::string folder = m[1];
  EXPECT_HAS(r.out, "\n" + folder + "\n");  // pwd inside the shared folder
  EXPECT_HAS(r.out, "README.txt");
  // Comment lines are skipped and never echoed.
  EXPECT_EQ(r.out.find("# a comment"), std::string::npos);
  // The temporary folder goes away with the controller.
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(ControllerCli, InteractivePromptQuitsAtEndOfInput) {
  // "!1" reruns history entry 1 (ping), so pong must appear twice. Input then ends, which quits
  // the prompt.
  auto r = runController(spawnArgs(), "ping\nhistory\n!1\n");
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  size_t first = r.out.find("\npong (");
  ASSERT_NE(first, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\npong (", first + 1), std::string::npos) << r.out;
  // History is numbered from 1, with two spaces before each command.
  EXPECT_HAS(r.out, "1  ping\n2  history\n");
  EXPECT_HAS(r.out, "sidecar exited with status 0");
}

TEST_F(ControllerCli, StopSignalEndsTheSidecarAndRemovesTheTemporaryFolder) {
  bool sent = false;
  // There is no input, and stdin is held open. The callback sends SIGTERM to the controller once,
  // as soon as the mount greeting is visible.
  auto r = runController({"--spawn", "--listen", "127.0.0.1:0", "--log-dir", (root_ / "logs").string()},
                         "", 120s, [&](pid_t pid, const std::string& out) {
                           if (!sent && out.find("greeting: mount") != std::string::npos) {
                             sent = true;
                             ::kill(pid, SIGTERM);
                           }
                         });
  ASSERT_TRUE(sent) << r.out << r.err;
  // The controller is expected to end by the signal itself rather than exiting normally.
  EXPECT_EQ(r.status, 128 + SIGTERM) << r.out << r.err;
  EXPECT_HAS(r.err, "interrupted, stopping");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("pid=(\\d+) folder=(\\S+)"))) << r.out;
  EXPECT_FALSE(fs::exists(std::string(m[2])));
  // The sidecar stopped in order before the controller ended.
  std::string logs;
  // All log files in the directory are concatenated, because their names are not fixed.
  for (const auto& e : fs::directory_iterator(root_ / "logs")) logs += readFile(e.path());
  EXPECT_HAS(logs, "sidecar shutting down");
}

TEST_F(ControllerCli, CommandLineAndStartFailures) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string text;  // expected in standard error
  };
  // This server holds a port so that a controller told to listen on the same address fails to
  // start.
  auto busy = controller::Server::Start([] {
    controller::ServerOptions o;
    o.port = 0;
    return o;
  }());
  ASSERT_TRUE(busy.ok());
  const std::string busyAddr = "127.0.0.1:" + std::to_string(busy.value->port());
  const Case cases[] = {
      {{"--bogus"}, 2, "unknown option: --bogus"},
      {{"--listen", "nonsense"}, 2, "--listen:"},
      {{"--exec"}, 2, "option needs a value"},
      {{"--tls-cert", "x"}, 2, "--tls-cert and --tls-key go together"},
      {{"--listen", busyAddr, "--exec", "ping"}, 1, "cannot start server: listen " + busyAddr},
      {{"--listen", "127.0.0.1:0", "--wait", "1", "--exec", "ping"}, 1,
       "no sidecar connected within 1s"},
      {{"--spawn", "--listen", "127.0.0.1:0", "--sidecar", "/nonexistent/sidecar", "--exec",
        "ping"},
       1, "cannot start sidecar"},
  };
  for (const auto& c : cases) {
    // Each case gets 60 seconds. Only standard error is checked for the text.
    auto r = runController(c.args, "", 60s);
    EXPECT_EQ(r.status, c.status) << c.args[0] << "\n" << r.out << r.err;
    EXPECT_HAS(r.err, c.text);
  }
  // --help exits 0 and prints its usage on standard output, not standard error.
  auto help = runController({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_HAS(help.out, "--spawn");
}

}  // namespace
