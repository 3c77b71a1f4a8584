// POSIX pseudo-terminal handle and child start.
//
// The master side is non-blocking and every wait on it also watches a
// private wake pipe, so Close wakes a blocked Read or Write at once.
// The descriptor itself is released only when no call is using it any more
// (a descriptor number must never be reused under a running call), and after
// Close the reader may still take what the shell wrote before it ended: a
// shell that prints and exits loses nothing to the exit waiter's Close.
#include <fcntl.h>
#include <poll.h>
#include <sys/select.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>

#ifdef __APPLE__
#include <util.h>
#else
#include <pty.h>
#include <sys/syscall.h>
#endif

#include "terminal/pty.h"

namespace terminal {

const base::Error& errEOF() {
  static const base::Error e = base::Error::Msg("EOF");
  return e;
}

namespace {

// Most bytes a Read still hands out after Close: what a shell left in the
// terminal before it ended, bounded in case another process keeps writing.
constexpr size_t kMaxBytesAfterClose = 1 << 20;

// Moves a descriptor to 3 or above (so dup2 onto the standard streams in a
// child can never clobber it) and makes it close-on-exec.
int cloexecAbove2(int fd) {
  if (fd < 0) return fd;
  if (fd <= 2) {
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
  }
  int flags = fcntl(fd, F_GETFD);
  if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  return fd;
}

bool makePipe(int fds[2]) {
#ifdef __APPLE__
  if (::pipe(fds) != 0) return false;
#else
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
#endif
  fds[0] = cloexecAbove2(fds[0]);
  fds[1] = cloexecAbove2(fds[1]);
  if (fds[0] < 0 || fds[1] < 0) {
    if (fds[0] >= 0) ::close(fds[0]);
    if (fds[1] >= 0) ::close(fds[1]);
    return false;
  }
  return true;
}

// Waits until `fd` is readable (or writable) or `wake` is readable. Returns 1
// for the wake, 0 for the descriptor (or an interrupted wait: callers retry),
// -1 on failure. macOS's poll does not serve terminal devices, so select is
// used there.
int waitReady(int fd, bool forWrite, int wake) {
#ifdef __APPLE__
  if (fd < FD_SETSIZE && wake < FD_SETSIZE) {
    fd_set rd, wr;
    FD_ZERO(&rd);
    FD_ZERO(&wr);
    FD_SET(wake, &rd);
    FD_SET(fd, forWrite ? &wr : &rd);
    int n = ::select(std::max(fd, wake) + 1, &rd, &wr, nullptr, nullptr);
    if (n < 0) return errno == EINTR ? 0 : -1;
    return FD_ISSET(wake, &rd) ? 1 : 0;
  }
#endif
  struct pollfd p[2] = {{fd, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0},
                        {wake, POLLIN, 0}};
  int n = ::poll(p, 2, -1);
  if (n < 0) return errno == EINTR ? 0 : -1;
  return (p[1].revents & POLLIN) ? 1 : 0;
}

base::Error ptmxError(const char* op, int errnum) {
  return base::Error::PathOp(op, "/dev/ptmx", errnum);
}

base::Error alreadyClosed(const char* op) {
  return base::Error::Msg(std::string(op) + " /dev/ptmx: file already closed");
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    default: return nullptr;
  }
}

class unixPtyHandle final : public PtyHandle, public processSignaler {
 public:
  unixPtyHandle(int master, int wakeR, int wakeW, pid_t pid)
      : fd_(master), wakeR_(wakeR), wakeW_(wakeW), pid_(pid) {}

  ~unixPtyHandle() override {
    std::lock_guard<std::mutex> lk(mu_);
    releaseLocked();
  }

  base::Error Close() override {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return alreadyClosed("close");
    closed_ = true;
    closedFlag_.store(true, std::memory_order_release);
    char b = 1;
    // The wake pipe stays readable from now on; every poll returns at once.
    while (::write(wakeW_, &b, 1) < 0 && errno == EINTR) {
    }
    maybeReleaseLocked();
    return {};
  }

  unsigned Fd() const override { return static_cast<unsigned>(fd_); }

  base::Error Kill() override { return Signal(SIGKILL); }

  base::Error Signal(int sig) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (pid_ <= 0) return {};
    // Once reaped the pid may belong to somebody else: never signal it.
    if (reaped_) return base::Error::Msg("os: process already finished");
    if (::kill(pid_, sig) != 0) return base::Error::Sys(errno);
    return {};
  }

  ReadResult Read(char* buf, size_t len) override {
    bool closed;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (released_ || readEnded_) return {0, alreadyClosed("read")};
      readStarted_ = true;
      ++users_;
      closed = closed_;
    }
    ReadResult r = readLoop(buf, len, closed);
    {
      std::lock_guard<std::mutex> lk(mu_);
      --users_;
      if (r.err) readEnded_ = true;
      maybeReleaseLocked();
    }
    return r;
  }

  base::Error Setsize(uint16_t rows, uint16_t cols) override {
    if (!enter()) return alreadyClosed("ioctl");
    struct winsize ws {};
    ws.ws_row = rows;
    ws.ws_col = cols;
    base::Error err;
    if (::ioctl(fd_, TIOCSWINSZ, &ws) != 0) err = ptmxError("ioctl", errno);
    leave();
    return err;
  }

  base::Error Wait() override {
    if (pid_ <= 0) return {};
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (reaped_) return describe(waitStatus_);
    }
    // Wait without reaping first, so that a concurrent Signal never hits a
    // recycled pid: the zombie keeps the pid ours until the reap below, which
    // happens under the lock that Signal takes.
    siginfo_t info;
    for (;;) {
      std::memset(&info, 0, sizeof info);
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) break;
      if (errno == EINTR) continue;
      return base::Error::Wrap("wait", base::Error::Sys(errno));
    }
    std::lock_guard<std::mutex> lk(mu_);
    if (!reaped_) {
      int status = 0;
      pid_t got;
      while ((got = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
      }
      if (got < 0) return base::Error::Wrap("wait", base::Error::Sys(errno));
      waitStatus_ = status;
      reaped_ = true;
    }
    return describe(waitStatus_);
  }

  base::Result<size_t> Write(const char* buf, size_t len) override {
    if (!enter()) return base::Result<size_t>(alreadyClosed("write"));
    size_t total = 0;
    base::Error err;
    while (total < len) {
      ssize_t n = ::write(fd_, buf + total, len - total);
      if (n > 0) {
        total += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        int w = waitReady(fd_, true, wakeR_);
        if (w < 0) {
          err = ptmxError("write", errno);
          break;
        }
        if (w == 1) {
          err = alreadyClosed("write");
          break;
        }
        continue;
      }
      err = ptmxError("write", n < 0 ? errno : EIO);
      break;
    }
    leave();
    if (err) {
      base::Result<size_t> r(err);
      r.value = total;
      return r;
    }
    return base::Result<size_t>(total);
  }

 private:
  static base::Error describe(int status) {
    std::string text = describeWaitStatus(status);
    if (text.empty()) return {};
    return base::Error::Msg(text);
  }

  ReadResult readLoop(char* buf, size_t len, bool closed) {
    // Read first and wait only when nothing is there: under a stream of
    // output this is one system call per read instead of two.
    for (;;) {
      if (!closed && closedFlag_.load(std::memory_order_acquire)) closed = true;
      if (closed && afterClose_ >= kMaxBytesAfterClose) return {0, alreadyClosed("read")};
      size_t want = len;
      if (closed) want = std::min(len, kMaxBytesAfterClose - afterClose_);
      ssize_t n = ::read(fd_, buf, want);
      if (n > 0) {
        if (closed) afterClose_ += static_cast<size_t>(n);
        return {static_cast<size_t>(n), {}};
      }
      if (n == 0) return {0, errEOF()};
      if (errno == EINTR) continue;
      // On Linux a master whose slave side has closed reports EIO: that is
      // this terminal's end of file.
      if (errno == EIO) return {0, errEOF()};
      if (errno != EAGAIN && errno != EWOULDBLOCK) return {0, ptmxError("read", errno)};
      if (closed) return {0, alreadyClosed("read")};
      int w = waitReady(fd_, false, wakeR_);
      if (w < 0) return {0, ptmxError("read", errno)};
      if (w == 1) closed = true;
    }
  }

  bool enter() {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_ || released_) return false;
    ++users_;
    return true;
  }
  void leave() {
    std::lock_guard<std::mutex> lk(mu_);
    --users_;
    maybeReleaseLocked();
  }

  // The descriptors go once Close was called, no call uses them, and the
  // reader (if one ever started) has seen the end.
  void maybeReleaseLocked() {
    if (closed_ && users_ == 0 && (!readStarted_ || readEnded_)) releaseLocked();
  }
  void releaseLocked() {
    if (released_) return;
    released_ = true;
    ::close(fd_);
    ::close(wakeR_);
    ::close(wakeW_);
  }

  const int fd_;
  const int wakeR_;
  const int wakeW_;
  const pid_t pid_;

  std::mutex mu_;
  std::atomic<bool> closedFlag_{false};  // closed_, readable without the lock
  bool closed_ = false;
  bool released_ = false;
  bool readStarted_ = false;
  bool readEnded_ = false;
  int users_ = 0;
  size_t afterClose_ = 0;  // only the single reader touches it
  bool reaped_ = false;
  int waitStatus_ = 0;
};

struct childFailure {
  int stage;  // 1 chdir, 2 exec
  int errnum;
};

[[noreturn]] void childFail(int fd, int stage) {
  childFailure f{stage, errno};
  ssize_t ignored = ::write(fd, &f, sizeof f);
  (void)ignored;
  _exit(127);
}

void closeStrayDescriptors(int keep, int maxFd) {
#if defined(SYS_close_range)
  bool ok = true;
  if (keep > 3 && ::syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u) != 0) {
    ok = false;
  }
  if (ok && ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u) == 0) return;
#endif
  for (int fd = 3; fd < maxFd; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

}  // namespace

std::string describeWaitStatus(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return {};
    return "exit status " + std::to_string(code);
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* name = signalName(sig);
    std::string text = "signal: ";
    text += name ? name : ("signal " + std::to_string(sig));
#ifdef WCOREDUMP
    if (WCOREDUMP(status)) text += " (core dumped)";
#endif
    return text;
  }
  return "exit status unknown";
}

std::string lookPath(const std::string& name, const std::string& pathVar) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return name;
  size_t start = 0;
  for (;;) {
    size_t end = pathVar.find(':', start);
    std::string dir = pathVar.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Relative entries (the empty one included) would make the result depend
    // on the working directory; they are not searched.
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = dir + "/" + name;
      struct stat st;
      if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111)) {
        return candidate;
      }
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}

base::Result<std::shared_ptr<PtyHandle>> startPTY(const ptyCommand& cmd) {
  using R = base::Result<std::shared_ptr<PtyHandle>>;
  std::string path = cmd.path;
  if (path.find('/') == std::string::npos) {
    const char* pv = ::getenv("PATH");
    path = lookPath(cmd.path, pv ? pv : "");
    if (path.empty()) {
      return R(base::Error::Msg("exec: \"" + cmd.path + "\": executable file not found in $PATH"));
    }
  }

  // Everything the child needs is prepared here: after fork only
  // async-signal-safe calls are made.
  std::vector<char*> argv;
  argv.reserve(cmd.args.size() + 2);
  argv.push_back(const_cast<char*>(cmd.path.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(cmd.env.size() + 1);
  for (const auto& e : cmd.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const char* dir = cmd.dir.empty() ? nullptr : cmd.dir.c_str();
  int maxFd = 1024;
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    maxFd = static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 65536));
  }

  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    return R(base::Error::Wrap("open pty", base::Error::Sys(errno)));
  }
  master = cloexecAbove2(master);
  slave = cloexecAbove2(slave);
  int errPipe[2];
  int wake[2];
  if (master < 0 || slave < 0 || !makePipe(errPipe)) {
    int e = errno;
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
    return R(base::Error::Wrap("open pty", base::Error::Sys(e)));
  }
  if (!makePipe(wake)) {
    int e = errno;
    ::close(master);
    ::close(slave);
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    return R(base::Error::Wrap("pipe", base::Error::Sys(e)));
  }
  int fl = fcntl(master, F_GETFL);
  if (fl >= 0) fcntl(master, F_SETFL, fl | O_NONBLOCK);

  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    for (int fd : {master, slave, errPipe[0], errPipe[1], wake[0], wake[1]}) ::close(fd);
    return R(base::Error::Wrap("fork", base::Error::Sys(e)));
  }
  if (pid == 0) {
    // Child. Signals back to their defaults and none blocked: ignored and
    // blocked signals would survive exec.
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &sa, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    closeStrayDescriptors(errPipe[1], maxFd);
    if (dir != nullptr && ::chdir(dir) != 0) childFail(errPipe[1], 1);
    ::execve(path.c_str(), argv.data(), envp.data());
    childFail(errPipe[1], 2);
  }

  ::close(slave);
  ::close(errPipe[1]);
  childFailure f{0, 0};
  size_t got = 0;
  while (got < sizeof f) {
    ssize_t n = ::read(errPipe[0], reinterpret_cast<char*>(&f) + got, sizeof f - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(errPipe[0]);
  if (got == 0) {
    return R(std::shared_ptr<PtyHandle>(std::make_shared<unixPtyHandle>(master, wake[0], wake[1], pid)));
  }

  // The child could not start: reap it and report the real cause.
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  for (int fd : {master, wake[0], wake[1]}) ::close(fd);
  if (got < sizeof f) return R(base::Error::Msg("fork/exec " + path + ": child failed to start"));
  if (f.stage == 1) return R(base::Error::PathOp("chdir", cmd.dir, f.errnum));
  return R(base::Error::PathOp("fork/exec", path, f.errnum));
}

}  // namespace terminal
