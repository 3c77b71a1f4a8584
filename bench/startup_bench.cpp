// Start-up figures of the real sidecar binary: the time from the spawn to
// "sidecar starting" on its standard error (median over the iterations), and
// its resident memory once start-up is complete. No server runs: --ws points
// at a closed loopback port.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "controller/paths.h"
#include "controller/server.h"

// Passed to each sidecar unchanged.
extern "C" char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string tempDir() {
  char tmpl[] = "/tmp/startup_bench.XXXXXX";
  return ::mkdtemp(tmpl);
}

int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The child's pid, the read end of a pipe carrying its standard error, and all text read so far,
// kept across readUntil calls so a line that arrived earlier is still found.
struct Child {
  pid_t pid = -1;
  int errFd = -1;
  std::string seen;
};

Child spawn(const std::string& dir, const std::string& ws) {
  std::vector<std::string> args = {controller::sidecarBinaryPath(), "--shared-folder", dir,
                                   "--log-dir", dir + "/logs", "--ws", ws};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);  // single-threaded here: no fork can race
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's descriptor 2 becomes the pipe's write end; dup2 clears close-on-exec on the copy,
  // so only descriptor 2 survives exec while both original pipe ends close.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  Child c;
  if (::posix_spawn(&c.pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  c.errFd = fds[0];
  return c;
}

// Reads the child's standard error until `needle` shows.
bool readUntil(Child& c, const std::string& needle) {
  char buf[4096];
  while (c.seen.find(needle) == std::string::npos) {
    struct pollfd pfd = {c.errFd, POLLIN, 0};
    // Waits up to 10 s for more output; false on timeout, end of file or a read error.
    if (::poll(&pfd, 1, 10000) <= 0) return false;
    ssize_t n = ::read(c.errFd, buf, sizeof buf);
    if (n <= 0) return false;
    c.seen.append(buf, static_cast<size_t>(n));
  }
  return true;
}

void stop(Child& c) {
  ::kill(c.pid, SIGTERM);
  int st;
  // Retries the wait while it is interrupted by a signal.
  while (::waitpid(c.pid, &st, 0) < 0 && errno == EINTR) {
  }
  ::close(c.errFd);
}

// /proc/<pid>/status fields in KiB (Linux).
long statusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

// Resident memory of the child in KiB: in all, anonymous and file-backed.
void setMemory(benchmark::State& state, pid_t pid) {
  state.counters["rss_kib"] = static_cast<double>(statusKiB(pid, "VmRSS"));
  state.counters["rss_anon_kib"] = static_cast<double>(statusKiB(pid, "RssAnon"));
  state.counters["rss_file_kib"] = static_cast<double>(statusKiB(pid, "RssFile"));
}

// Upper median, and p90 at index size * 9 / 10: index 27 of 30 samples, index 18 of 20.
void setMedian(benchmark::State& state, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return;
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
  state.counters["min_ms"] = ms.front();
}

void BM_StartToSidecarStarting(benchmark::State& state) {
  std::string dir = tempDir();
  int port = closedPort();
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = Clock::now();
    // Timed by hand from just before the spawn to the "sidecar starting" line.
    Child c = spawn(dir, "127.0.0.1:" + std::to_string(port));
    bool ok = readUntil(c, "sidecar starting\n");
    auto t1 = Clock::now();
    if (!ok) state.SkipWithError("no \"sidecar starting\" line");
    double secs = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(secs);
    ms.push_back(secs * 1e3);
    // Waits for the later line before stopping, so each child is stopped at the same stage.
    readUntil(c, "registering mount folder");
    stop(c);
  }
  setMedian(state, ms);
  (void)!std::system(("rm -rf '" + dir + "'").c_str());
}
BENCHMARK(BM_StartToSidecarStarting)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ResidentMemoryAfterStartup(benchmark::State& state) {
  std::string dir = tempDir();
  int port = closedPort();
  for (auto _ : state) {
    Child c = spawn(dir, "127.0.0.1:" + std::to_string(port));
    if (!readUntil(c, "registering mount folder")) state.SkipWithError("start-up incomplete");
    // Let the connection loop make its first attempt.
    ::usleep(200 * 1000);
    setMemory(state, c.pid);
    stop(c);
  }
  (void)!std::system(("rm -rf '" + dir + "'").c_str());
}
BENCHMARK(BM_ResidentMemoryAfterStartup)->Iterations(3)->Unit(benchmark::kMillisecond);

// Port 0 lets the server take any free port; on failure the run is marked skipped and null is
// returned.
std::unique_ptr<controller::Server> startServer(benchmark::State& state) {
  controller::ServerOptions opts;
  opts.port = 0;
  auto server = controller::Server::Start(opts);
  if (!server.ok()) {
    state.SkipWithError("controller server did not start");
    return nullptr;
  }
  return std::move(server.value);
}

// Waits for the greeting's ping on a freshly accepted connection.
bool waitPing(controller::Peer& peer) {
  for (;;) {
    // Skips any other message; false if none arrives within 10 s.
    auto m = peer.Next(std::chrono::seconds(10));
    if (!m) return false;
    if (m->decoded && m->envelope.has_sandbox() && m->envelope.sandbox().has_request() &&
        m->envelope.sandbox().request().has_ping()) {
      return true;
    }
  }
}

// From the spawn to the greeting's ping arriving at the controller.
void BM_StartToPing(benchmark::State& state) {
  std::string dir = tempDir();
  auto server = startServer(state);
  if (!server) return;
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = Clock::now();
    Child c = spawn(dir, server->url());
    // Waits up to 10 s for the sidecar to connect.
    auto peer = server->Accept(std::chrono::seconds(10));
    bool ok = peer && waitPing(*peer);
    auto t1 = Clock::now();
    if (!ok) state.SkipWithError("no ping from the sidecar");
    double secs = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(secs);
    ms.push_back(secs * 1e3);
    stop(c);
  }
  setMedian(state, ms);
  (void)!std::system(("rm -rf '" + dir + "'").c_str());
}
BENCHMARK(BM_StartToPing)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

// Resident memory of a sidecar that has greeted its controller and sits idle.
void BM_ResidentMemoryIdleConnected(benchmark::State& state) {
  std::string dir = tempDir();
  auto server = startServer(state);
  if (!server) return;
  for (auto _ : state) {
    Child c = spawn(dir, server->url());
    auto peer = server->Accept(std::chrono::seconds(10));
    if (!peer || !waitPing(*peer)) state.SkipWithError("no ping from the sidecar");
    if (!readUntil(c, "registering mount folder")) state.SkipWithError("no mount");
    ::usleep(500 * 1000);
    setMemory(state, c.pid);
    stop(c);
  }
  (void)!std::system(("rm -rf '" + dir + "'").c_str());
}
BENCHMARK(BM_ResidentMemoryIdleConnected)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
