// Starts the sidecar binary as a child with posix_spawn: every signal back to
// its default action and none blocked, standard input from /dev/null,
// standard error into a close-on-exec pipe that a reader thread splits into
// lines. A waiter thread learns the exit with waitid(WNOWAIT) first and reaps
// only after marking the child as ended under the lock, so Signal() never
// hits a recycled pid.
#include "controller/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace controller {

namespace {

using Clock = std::chrono::steady_clock;

// The inherited environment with `opts` applied; PARENT_PID is our pid unless
// the options name it ("" leaves it unset).
std::vector<std::string> buildEnv(const ProcessOptions& opts) {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    size_t eq = kv.find('=');
    if (eq == std::string::npos) continue;
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& k : opts.unsetEnv) env.erase(k);
  env["PARENT_PID"] = std::to_string(::getpid());
  for (const auto& [k, v] : opts.env) env[k] = v;
  auto pp = opts.env.find("PARENT_PID");
  if (pp != opts.env.end() && pp->second.empty()) env.erase("PARENT_PID");
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// A pipe whose two ends are close-on-exec. macOS has no pipe2: there the
// flag is set right after, and our own spawns close every descriptor not
// named (POSIX_SPAWN_CLOEXEC_DEFAULT), which covers spawns from this helper.
bool cloexecPipe(int fds[2]) {
#if defined(__APPLE__)
  if (::pipe(fds) != 0) return false;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return true;
#else
  return ::pipe2(fds, O_CLOEXEC) == 0;
#endif
}

class ProcessImpl : public SidecarProcess {
 public:
  ProcessImpl(pid_t pid, int errFd, bool echo) : pid_(pid), errFd_(errFd), echo_(echo) {}

  ~ProcessImpl() override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (!exited_) ::kill(pid_, SIGKILL);
    }
    if (waiter_.joinable()) waiter_.join();
    stopping_.store(true);
    if (reader_.joinable()) reader_.join();
    if (errFd_ >= 0) ::close(errFd_);
  }

  // Starts the two threads; on failure the child is killed and reaped
  // (by the waiter when it runs, here otherwise).
  base::Error startThreads() {
    try {
      waiter_ = std::thread([this] { waitLoop(); });
    } catch (const std::exception& e) {
      ::kill(pid_, SIGKILL);
      int st;
      while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
      std::lock_guard<std::mutex> lk(mu_);
      exited_ = reaped_ = true;
      return base::Error::Msg(std::string("start threads: ") + e.what());
    }
    try {
      reader_ = std::thread([this] { readLoop(); });
    } catch (const std::exception& e) {
      return base::Error::Msg(std::string("start threads: ") + e.what());
    }
    return {};
  }

  int pid() const override { return pid_; }

  std::vector<std::string> Lines() const override {
    std::lock_guard<std::mutex> lk(mu_);
    return lines_;
  }

  std::optional<size_t> WaitForLine(const std::string& needle, std::chrono::milliseconds timeout,
                                    size_t from) override {
    auto deadline = Clock::now() + timeout;
    std::unique_lock<std::mutex> lk(mu_);
    size_t next = from;
    for (;;) {
      for (; next < lines_.size(); ++next) {
        if (lines_[next].find(needle) != std::string::npos) return next;
      }
      if (eof_) return std::nullopt;
      if (cv_.wait_until(lk, deadline) == std::cv_status::timeout) {
        for (; next < lines_.size(); ++next) {
          if (lines_[next].find(needle) != std::string::npos) return next;
        }
        return std::nullopt;
      }
    }
  }

  void Signal(int sig) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (!exited_) ::kill(pid_, sig);
  }

  std::optional<int> Wait(std::chrono::milliseconds timeout) override {
    auto deadline = Clock::now() + timeout;
    std::unique_lock<std::mutex> lk(mu_);
    if (!cv_.wait_until(lk, deadline, [this] { return reaped_; })) return std::nullopt;
    // Give the reader the chance to drain what the child wrote last; a
    // grandchild that kept the pipe open must not hold us for long.
    cv_.wait_until(lk, Clock::now() + std::chrono::seconds(2), [this] { return eof_; });
    return status_;
  }

 private:
  void waitLoop() {
    try {
      siginfo_t info;
      for (;;) {
        std::memset(&info, 0, sizeof info);
        int rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
        if (rc == 0) break;
        if (errno == EINTR) continue;
        break;  // ECHILD: somebody else reaped it
      }
      {
        std::lock_guard<std::mutex> lk(mu_);
        exited_ = true;
      }
      int st = 0;
      pid_t r;
      do {
        r = ::waitpid(pid_, &st, 0);
      } while (r < 0 && errno == EINTR);
      int status = -1;
      if (r == pid_) {
        if (WIFEXITED(st)) status = WEXITSTATUS(st);
        else if (WIFSIGNALED(st)) status = 128 + WTERMSIG(st);
      }
      std::lock_guard<std::mutex> lk(mu_);
      status_ = status;
      reaped_ = true;
      cv_.notify_all();
    } catch (...) {
      std::lock_guard<std::mutex> lk(mu_);
      exited_ = reaped_ = true;
      cv_.notify_all();
    }
  }

  void addLine(std::string line) {
    if (echo_) {
      std::string out = "[sidecar] " + line + "\n";
      (void)!::write(2, out.data(), out.size());
    }
    std::lock_guard<std::mutex> lk(mu_);
    lines_.push_back(std::move(line));
    cv_.notify_all();
  }

  void readLoop() {
    try {
      std::string partial;
      char buf[16384];
      for (;;) {
        struct pollfd pfd = {errFd_, POLLIN, 0};
        int pr = ::poll(&pfd, 1, 50);
        if (pr < 0) {
          if (errno == EINTR) continue;
          break;
        }
        if (pr == 0) {
          if (stopping_.load()) break;
          continue;
        }
        ssize_t n = ::read(errFd_, buf, sizeof buf);
        if (n < 0) {
          if (errno == EINTR || errno == EAGAIN) continue;
          break;
        }
        if (n == 0) break;
        partial.append(buf, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1) {
          addLine(partial.substr(start, nl - start));
        }
        partial.erase(0, start);
      }
      if (!partial.empty()) addLine(std::move(partial));
    } catch (...) {
    }
    std::lock_guard<std::mutex> lk(mu_);
    eof_ = true;
    cv_.notify_all();
  }

  const pid_t pid_;
  const int errFd_;
  const bool echo_;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool eof_ = false;
  bool exited_ = false;  // the child has ended (maybe not reaped yet)
  bool reaped_ = false;
  int status_ = -1;

  std::thread waiter_;
  std::thread reader_;
};

}  // namespace

base::Result<std::unique_ptr<SidecarProcess>> SidecarProcess::Start(const ProcessOptions& opts) {
  // Everything the child needs is prepared before the spawn.
  std::vector<std::string> args;
  args.push_back(opts.binary);
  args.insert(args.end(), opts.args.begin(), opts.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings = buildEnv(opts);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  int fds[2];
  if (!cloexecPipe(fds)) return base::Error::Msg("pipe: " + base::ErrnoText(errno));

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
#if defined(__APPLE__)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, opts.binary.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return base::Error::PathOp("fork/exec", opts.binary, rc);
  }

  auto proc = std::make_unique<ProcessImpl>(pid, fds[0], opts.echoStderr);
  if (base::Error err = proc->startThreads()) return err;  // the destructor ends the child
  return std::unique_ptr<SidecarProcess>(std::move(proc));
}

}  // namespace controller
