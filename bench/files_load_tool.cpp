// Load tool for the file service. Starts the bundled controller's server on
// an ephemeral loopback port and a sidecar child on a temporary shared
// folder, drives it with pipelined requests, and prints each figure next to
// a plain local loop of the same system calls (the ceiling). For the
// pipelined small requests it also prints the processor time each request
// cost the sidecar and the controller (this process): unlike the rates, that
// figure hardly moves when other work shares the machine.
//
//   files_load_tool [--sidecar PATH] [--only NAME[,NAME...]] [--rounds N]
//
// Names: read, write, readdir, small, stat, flood.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "controller/paths.h"
#include "controller/server.h"

// The tool's own environment, which Child copies, filtered, into the sidecar's.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace sb = sandbox::v1;

// 256 MiB moved in 4 MiB ranges gives 256 / 4 = 64 requests per round of the read and write tests.
constexpr size_t kBigSize = size_t(256) << 20;
constexpr int64_t kRange = int64_t(4) << 20;
constexpr int kDirEntries = 10000;
constexpr int kSmallFiles = 1000;
constexpr int kFlood = 20000;

double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Upper median: with an even count it takes the later of the two middle values, e.g. index 2 of
// four sorted values.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Nearest rank by rounding: for 5000 samples and p = 0.99, i = 0.99 * 4999 + 0.5 = 4949.51,
  // truncated to 4949.
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "files_load_tool: %s\n", msg.c_str());
  std::exit(1);
}

// A value from /proc/<pid>/status, in kB or as a count; -1 if missing.
long procStatus(int pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // atol skips the spaces after "key:" and stops at the " kB" unit, so "VmRSS:   12345 kB" gives
    // 12345.
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

// Processor time (user + system) used so far, in seconds: this process, and
// process `pid` (from /proc; 0 where unavailable).
double selfCpu() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  // tv_usec holds microseconds, hence the division by one million.
  auto sec = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

double procCpu(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The last ')' ends the command name, which is in parentheses and may itself contain spaces or
  // parentheses, so the fields are counted from there.
  auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(all.substr(close + 1));
  std::string f;
  double ticks = 0;
  // Fields after the command: state is the 3rd; utime and stime the 14th and 15th.
  for (int i = 3; i <= 15 && fields >> f; i++) {
    if (i >= 14) ticks += std::atof(f.c_str());
  }
  // utime and stime are in clock ticks; dividing by the system tick rate gives seconds.
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void writeWhole(const std::string& path, const char* data, size_t n) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die("create " + path + ": " + std::strerror(errno));
  size_t done = 0;
  // write may take fewer bytes than asked, so this loops; any error or zero-byte write ends the
  // tool.
  while (done < n) {
    ssize_t w = ::write(fd, data + done, n - done);
    if (w <= 0) die("write " + path);
    done += static_cast<size_t>(w);
  }
  ::close(fd);
}

// The sidecar child: its standard error goes to a file so that capturing it
// costs the tool nothing; it also logs to its log directory as usual.
class Child {
 public:
  Child(const std::string& binary, const std::string& share, const std::string& url,
        const std::string& logDir, const std::string& errFile) {
    std::vector<std::string> args = {binary, "--shared-folder", share, "--ws", url,
                                     "--log-dir", logDir};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envs;
    // Copies the environment but drops any PARENT_PID and every variable containing "_PROXY=" or
    // "_proxy=", then sets PARENT_PID to this process.
    for (char** e = environ; *e; e++) {
      std::string s(*e);
      if (s.rfind("PARENT_PID=", 0) == 0 || s.find("_PROXY=") != std::string::npos ||
          s.find("_proxy=") != std::string::npos) {
        continue;
      }
      envs.push_back(s);
    }
    envs.push_back("PARENT_PID=" + std::to_string(::getpid()));
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // In the child, descriptor 2 becomes the error file and descriptor 1 /dev/null.
    posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    // posix_spawn returns its error number instead of setting errno, which is why rc is passed to
    // strerror.
    int rc = posix_spawn(&pid_, binary.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) die("spawn " + binary + ": " + std::strerror(rc));
  }
  // Sends SIGTERM, checks every 50 ms for up to 100 tries (about 5 s) whether the child has
  // exited, then sends SIGKILL and waits without a limit.
  ~Child() {
    ::kill(pid_, SIGTERM);
    int status;
    for (int i = 0; i < 100; i++) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(50ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  int pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// One line of the printed table: the measure, the sidecar figure, the local-loop figure and the
// target text.
struct Row {
  std::string name;
  std::string sidecar;
  std::string local;
  std::string target;
};

class Bench {
 public:
  // The peer is held by reference and must outlive the Bench; pid is the sidecar's, for processor
  // and memory readings.
  Bench(controller::Peer& peer, std::string share, int pid, int rounds)
      : peer_(peer), share_(std::move(share)), pid_(pid), rounds_(rounds) {}

  std::vector<Row> rows;

  // Processor time per request of the runs between Start and Stop.
  struct CpuMeter {
    double sidecar = 0, controller = 0;
    long requests = 0;
    double sidecarAt = 0, controllerAt = 0;
    // Start and Stop must alternate; each Stop adds the time used since the last Start, so several
    // rounds add up into one per-request average.
    void Start(int pid) {
      sidecarAt = procCpu(pid);
      controllerAt = selfCpu();
    }
    void Stop(int pid, long n) {
      sidecar += procCpu(pid) - sidecarAt;
      controller += selfCpu() - controllerAt;
      requests += n;
    }
    // With 0.06 s of sidecar time over 180,000 requests this prints 0.06 * 1e6 / 180000 = 0.3 us;
    // "-" if no request was counted.
    std::string Text() const {
      if (requests == 0) return "-";
      char buf[96];
      std::snprintf(buf, sizeof buf, "%.1f us sidecar + %.1f us controller",
                    sidecar * 1e6 / static_cast<double>(requests),
                    controller * 1e6 / static_cast<double>(requests));
      return buf;
    }
  };

  // Keeps `inflight` requests outstanding until `total` are answered.
  double pipeline(int total, int inflight, const std::function<sb::Request(int)>& make,
                  const std::function<void(int, const sb::Response&)>& check) {
    std::deque<std::pair<int, std::future<sb::Response>>> q;
    int sent = 0;
    auto t0 = Clock::now();
    // Fills the window first: with total 64 and inflight 4, requests 0 to 3 go out before any
    // answer is awaited.
    while (sent < total && static_cast<int>(q.size()) < inflight) {
      q.emplace_back(sent, peer_.CallAsync(make(sent)));
      sent++;
    }
    // Answers are taken in sending order, and each checked answer frees one slot for the next
    // request, so request 4 goes out after request 0 is checked and never more than `inflight` are
    // outstanding; the time runs from the first send to the last check.
    while (!q.empty()) {
      auto [i, f] = std::move(q.front());
      q.pop_front();
      // Blocks until this request's answer arrives.
      sb::Response r = f.get();
      check(i, r);
      if (sent < total) {
        q.emplace_back(sent, peer_.CallAsync(make(sent)));
        sent++;
      }
    }
    return secondsSince(t0);
  }

  // Any error response ends the tool with its message.
  static void expectOK(const sb::Response& r, const char* what) {
    if (r.has_error()) die(std::string(what) + ": " + r.error().message());
  }

  // Writes the 256 MiB file as 64 copies of one 4 MiB chunk and keeps the chunk in bigChunk_, so
  // read answers can be compared against it byte for byte and write() can send it.
  void prepareBig() {
    std::string path = share_ + "/big";
    std::string chunk(kRange, '\0');
    // Each byte comes from its index, so zeroed or shifted data would not match the chunk.
    for (size_t i = 0; i < chunk.size(); i++) chunk[i] = static_cast<char>(i * 7 + (i >> 12));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (size_t off = 0; off < kBigSize; off += chunk.size()) {
      if (::pwrite(fd, chunk.data(), chunk.size(), static_cast<off_t>(off)) !=
          static_cast<ssize_t>(chunk.size())) {
        die("prepare big file");
      }
    }
    ::close(fd);
    bigChunk_ = std::move(chunk);
  }

  void read() {
    prepareBig();
    std::vector<double> rates;
    for (int round = 0; round < rounds_; round++) {
      // Only the first round compares the bytes; later rounds check only the length.
      bool verify = round == 0;
      double s = pipeline(
          static_cast<int>(kBigSize / kRange), 4,
          [&](int i) {
            sb::Request q;
            q.mutable_read_file()->set_path("big");
            // i is promoted to 64 bits by kRange, so the last range starts at 63 * 4,194,304 =
            // 264,241,152.
            q.mutable_read_file()->set_offset(i * kRange);
            q.mutable_read_file()->set_size(kRange);
            return q;
          },
          [&](int, const sb::Response& r) {
            expectOK(r, "read");
            if (r.read_file().data().size() != static_cast<size_t>(kRange)) die("short read");
            if (verify && r.read_file().data() != bigChunk_) die("read returned wrong bytes");
          });
      // Decimal gigabytes per second: 268,435,456 bytes in 0.2 s gives 1.34 GB/s.
      rates.push_back(static_cast<double>(kBigSize) / s / 1e9);
    }
    // Local: pread into one reused buffer.
    std::vector<double> local;
    std::string buf(kRange, '\0');
    for (int round = 0; round < rounds_; round++) {
      int fd = ::open((share_ + "/big").c_str(), O_RDONLY | O_CLOEXEC);
      auto t0 = Clock::now();
      for (size_t off = 0; off < kBigSize; off += kRange) {
        if (::pread(fd, buf.data(), kRange, static_cast<off_t>(off)) != kRange) die("local pread");
      }
      local.push_back(static_cast<double>(kBigSize) / secondsSince(t0) / 1e9);
      ::close(fd);
    }
    rows.push_back({"read 256 MiB, 4 MiB ranges, 4 in flight", fmt(median(rates), "GB/s"),
                    fmt(median(local), "GB/s"), ">= 1.7 GB/s"});
  }

  void write() {
    // Reuses the chunk when read() already made it.
    if (bigChunk_.empty()) prepareBig();
    std::string path = share_ + "/written";
    // Starts from an empty file.
    writeWhole(path, "", 0);
    std::vector<double> rates;
    for (int round = 0; round < rounds_; round++) {
      double s = pipeline(
          static_cast<int>(kBigSize / kRange), 4,
          [&](int i) {
            sb::Request q;
            q.mutable_write_file()->set_path("written");
            q.mutable_write_file()->set_offset(i * kRange);
            q.mutable_write_file()->set_data(bigChunk_);
            return q;
          },
          [&](int, const sb::Response& r) {
            expectOK(r, "write");
            // Each write must report the full 4 MiB as written.
            if (r.write_file().bytes_written() != kRange) die("short write");
          });
      rates.push_back(static_cast<double>(kBigSize) / s / 1e9);
    }
    struct stat st;
    // Every round overwrites the same 64 ranges, so afterwards the file must be exactly 256 MiB.
    if (::stat(path.c_str(), &st) != 0 || static_cast<size_t>(st.st_size) != kBigSize) {
      die("written file has the wrong size");
    }
    std::vector<double> local;
    for (int round = 0; round < rounds_; round++) {
      // The local loop rewrites the same file in place, without truncating it.
      int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      auto t0 = Clock::now();
      for (size_t off = 0; off < kBigSize; off += kRange) {
        if (::pwrite(fd, bigChunk_.data(), kRange, static_cast<off_t>(off)) != kRange) {
          die("local pwrite");
        }
      }
      local.push_back(static_cast<double>(kBigSize) / secondsSince(t0) / 1e9);
      ::close(fd);
    }
    rows.push_back({"write 256 MiB, 4 MiB ranges, 4 in flight", fmt(median(rates), "GB/s"),
                    fmt(median(local), "GB/s"), ">= 1.2 GB/s"});
  }

  void readdir() {
    std::string dir = share_ + "/dir10k";
    ::mkdir(dir.c_str(), 0755);
    for (int i = 0; i < kDirEntries; i++) writeWhole(dir + "/entry-" + std::to_string(i), "", 0);
    std::vector<double> times;
    // At least five rounds, whatever --rounds says; each round is one request whose answer must
    // carry all 10,000 entries.
    for (int round = 0; round < std::max(rounds_, 5); round++) {
      sb::Request q;
      q.mutable_read_dir()->set_path("dir10k");
      auto t0 = Clock::now();
      // r.ok() covers the call itself (60 s limit); expectOK then checks the response for an
      // error.
      auto r = peer_.Call(q, 60s);
      times.push_back(secondsSince(t0) * 1e3);
      if (!r.ok()) die("readdir: " + r.err.text());
      expectOK(r.value, "readdir");
      if (r.value.read_dir().entries_size() != kDirEntries) die("readdir: wrong count");
    }
    std::vector<double> local;
    for (int round = 0; round < std::max(rounds_, 5); round++) {
      auto t0 = Clock::now();
      // The local ceiling lists the directory, sorts the names without "." and "..", and stats
      // each entry relative to the directory without following links.
      DIR* d = ::opendir(dir.c_str());
      std::vector<std::string> names;
      while (struct dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.emplace_back(e->d_name);
      }
      std::sort(names.begin(), names.end());
      struct stat st;
      for (const auto& n : names) ::fstatat(::dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW);
      ::closedir(d);
      local.push_back(secondsSince(t0) * 1e3);
    }
    rows.push_back({"read_dir of 10,000 entries (whole answer)", fmt(median(times), "ms"),
                    fmt(median(local), "ms"), "< 60 ms"});
  }

  void small() {
    std::string dir = share_ + "/small";
    ::mkdir(dir.c_str(), 0755);
    std::string hundred(100, 'z');
    for (int i = 0; i < kSmallFiles; i++) {
      writeWhole(dir + "/f" + std::to_string(i), hundred.data(), hundred.size());
    }
    std::vector<double> times;
    CpuMeter cpu;
    // At least three rounds; processor time is measured around each pipeline, including this
    // process's request building and checking.
    for (int round = 0; round < std::max(rounds_, 3); round++) {
      cpu.Start(pid_);
      double s = pipeline(
          kSmallFiles, 64,
          [&](int i) {
            sb::Request q;
            q.mutable_read_file()->set_path("small/f" + std::to_string(i));
            q.mutable_read_file()->set_size(4096);
            return q;
          },
          [&](int, const sb::Response& r) {
            expectOK(r, "small read");
            // Each request asks for 4096 bytes, but the answer must be exactly the 100 bytes
            // written.
            if (r.read_file().data() != hundred) die("small read: wrong bytes");
          });
      cpu.Stop(pid_, kSmallFiles);
      times.push_back(s * 1e3);
    }
    std::vector<double> local;
    char buf[4096];
    for (int round = 0; round < std::max(rounds_, 3); round++) {
      auto t0 = Clock::now();
      for (int i = 0; i < kSmallFiles; i++) {
        int fd = ::open((dir + "/f" + std::to_string(i)).c_str(), O_RDONLY | O_CLOEXEC);
        // The local loop opens, preads and closes each file and expects exactly 100 bytes.
        if (::pread(fd, buf, sizeof buf, 0) != 100) die("local small read");
        ::close(fd);
      }
      local.push_back(secondsSince(t0) * 1e3);
    }
    rows.push_back({"1,000 reads of 100-byte files, 64 in flight", fmt(median(times), "ms"),
                    fmt(median(local), "ms"), "< 60 ms"});
    rows.push_back({"  processor time per small read", cpu.Text(), "-", "-"});
  }

  void stat() {
    std::string path = share_ + "/statme";
    writeWhole(path, "x", 1);
    auto make = [](int) {
      sb::Request q;
      q.mutable_stat()->set_path("statme");
      return q;
    };
    // Warm up.
    pipeline(2000, 16, make, [](int, const sb::Response& r) { expectOK(r, "stat"); });
    std::vector<double> lat;
    // 5000 calls one at a time, each timed on its own, for the latency percentiles.
    for (int i = 0; i < 5000; i++) {
      auto t0 = Clock::now();
      auto r = peer_.Call(make(i), 30s);
      lat.push_back(secondsSince(t0) * 1e6);
      if (!r.ok()) die("stat: " + r.err.text());
      expectOK(r.value, "stat");
    }
    std::vector<double> rates;
    CpuMeter cpu;
    for (int round = 0; round < rounds_; round++) {
      // 60,000 stats per round at 64 in flight for the throughput figure.
      constexpr int kTotal = 60000;
      cpu.Start(pid_);
      double s = pipeline(kTotal, 64, make, [](int, const sb::Response& r) { expectOK(r, "stat"); });
      cpu.Stop(pid_, kTotal);
      rates.push_back(kTotal / s);
    }
    // Local: the same lstat, alone and as the full set of calls one stat
    // request makes here (confinement, walk, status).
    struct stat st;
    auto t0 = Clock::now();
    constexpr int kLocal = 200000;
    for (int i = 0; i < kLocal; i++) ::lstat(path.c_str(), &st);
    // Nanoseconds per lstat: 200,000 calls in 0.1 s give 500 ns, printed as 0.50 us per lstat and
    // 2,000,000 lstat/s.
    double lstatNs = secondsSince(t0) * 1e9 / kLocal;
    rows.push_back({"stat, 1 in flight: p50 / p99 latency",
                    fmt(percentile(lat, 0.5), "us") + " / " + fmt(percentile(lat, 0.99), "us"),
                    fmt(lstatNs / 1e3, "us per lstat"), "p50 < 100 us"});
    rows.push_back({"stat, 64 in flight: throughput", fmt(median(rates), "req/s"),
                    fmt(1e9 / lstatNs, "lstat/s"), ">= 30,000 req/s"});
    rows.push_back({"  processor time per stat", cpu.Text(), "-", "-"});

    // The same exchange without the file system: a ping costs only the
    // transport, the dispatch and the request log, and shows what share of
    // a stat is the file service's own.
    auto makePing = [](int) {
      sb::Request q;
      q.mutable_ping();
      return q;
    };
    std::vector<double> pingLat;
    for (int i = 0; i < 5000; i++) {
      auto t0 = Clock::now();
      auto r = peer_.Call(makePing(i), 30s);
      pingLat.push_back(secondsSince(t0) * 1e6);
      if (!r.ok()) die("ping: " + r.err.text());
    }
    std::vector<double> pingRates;
    CpuMeter pingCpu;
    for (int round = 0; round < rounds_; round++) {
      constexpr int kTotal = 60000;
      pingCpu.Start(pid_);
      double s = pipeline(kTotal, 64, makePing, [](int, const sb::Response& r) { expectOK(r, "ping"); });
      pingCpu.Stop(pid_, kTotal);
      pingRates.push_back(kTotal / s);
    }
    rows.push_back({"ping (no file system), 1 in flight: p50 / p99",
                    fmt(percentile(pingLat, 0.5), "us") + " / " + fmt(percentile(pingLat, 0.99), "us"),
                    "-", "(transport floor)"});
    rows.push_back({"ping (no file system), 64 in flight", fmt(median(pingRates), "req/s"), "-",
                    "(transport floor)"});
    rows.push_back({"  processor time per ping", pingCpu.Text(), "-", "-"});
  }

  void flood() {
    std::string path = share_ + "/floodme";
    writeWhole(path, "x", 1);
    // Let the pool go idle first so the idle figure means something.
    std::this_thread::sleep_for(3s);
    long idleRss = procStatus(pid_, "VmRSS");
    std::atomic<bool> sampling{true};
    std::atomic<long> maxThreads{0};
    // Reads the sidecar's thread count every 2 ms while the flood runs and keeps the highest
    // value.
    std::thread sampler([&] {
      while (sampling) {
        long t = procStatus(pid_, "Threads");
        if (t > maxThreads) maxThreads = t;
        std::this_thread::sleep_for(2ms);
      }
    });
    auto t0 = Clock::now();
    std::vector<std::future<sb::Response>> all;
    all.reserve(kFlood);
    // Sends all 20,000 requests at once: indexes ending in 0 are pings, in 1 one-byte reads, the
    // rest stats, so 2,000 pings, 2,000 reads and 16,000 stats.
    for (int i = 0; i < kFlood; i++) {
      sb::Request q;
      if (i % 10 == 0) {
        q.mutable_ping();
      } else if (i % 10 == 1) {
        q.mutable_read_file()->set_path("floodme");
        q.mutable_read_file()->set_size(1);
      } else {
        q.mutable_stat()->set_path("floodme");
      }
      all.push_back(peer_.CallAsync(std::move(q)));
    }
    int answered = 0, errors = 0;
    for (auto& f : all) {
      // Waits up to 120 s per answer; the first one not ready stops the count, so answered can be
      // below kFlood.
      if (f.wait_for(120s) != std::future_status::ready) break;
      auto r = f.get();
      answered++;
      if (r.has_error()) errors++;
    }
    double s = secondsSince(t0);
    sampling = false;
    sampler.join();
    long afterRss = procStatus(pid_, "VmRSS");
    long peakRss = procStatus(pid_, "VmHWM");
    std::this_thread::sleep_for(4s);  // worker threads end after 2 s idle
    long settledRss = procStatus(pid_, "VmRSS");
    long settledThreads = procStatus(pid_, "Threads");
    char buf[512];
    // The /proc figures are in kB; dividing by 1024 gives MiB.
    std::snprintf(buf, sizeof buf,
                  "%d/%d answered (%d errors) in %.2f s; threads peak %ld, idle %ld; "
                  "RSS idle %.1f MiB, right after %.1f MiB, 4 s later %.1f MiB (peak %.1f MiB)",
                  answered, kFlood, errors, s, maxThreads.load(), settledThreads, idleRss / 1024.0,
                  afterRss / 1024.0, settledRss / 1024.0, peakRss / 1024.0);
    rows.push_back({"flood of 20,000 requests in flight", buf, "-", "all answered, RSS near idle"});
  }

 private:
  // Digits depend on size: 1234.5 prints as "1235", 56.78 as "56.8" and 1.234 as "1.23".
  static std::string fmt(double v, const char* unit) {
    char buf[64];
    if (v >= 1000) {
      std::snprintf(buf, sizeof buf, "%.0f %s", v, unit);
    } else if (v >= 10) {
      std::snprintf(buf, sizeof buf, "%.1f %s", v, unit);
    } else {
      std::snprintf(buf, sizeof buf, "%.2f %s", v, unit);
    }
    return buf;
  }

  controller::Peer& peer_;
  std::string share_;
  int pid_;
  int rounds_;
  // Empty until prepareBig fills it with the 4 MiB pattern.
  std::string bigChunk_;
};

}  // namespace

// Parses the options, starts the server on port 0 so it takes any free port, spawns the sidecar,
// runs the chosen tests in a fixed order and prints the table.
int main(int argc, char** argv) {
  std::string binary = controller::sidecarBinaryPath();
  std::set<std::string> only;
  int rounds = 3;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value for " + a);
      // Consumes the next argument as this option's value.
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::printf("usage: files_load_tool [--sidecar PATH] [--only read,write,readdir,small,stat,flood] "
                  "[--rounds N]\n");
      return 0;
    }
    if (a == "--sidecar") {
      binary = value();
    } else if (a == "--only") {
      std::stringstream ss(value());
      for (std::string n; std::getline(ss, n, ',');) only.insert(n);
    } else if (a == "--rounds") {
      // At least one round; a value atoi cannot parse gives 0 and so 1.
      rounds = std::max(1, std::atoi(value().c_str()));
    } else {
      die("usage: files_load_tool [--sidecar PATH] [--only read,write,readdir,small,stat,flood] "
          "[--rounds N]");
    }
  }
  // With no --only every test runs.
  auto want = [&](const char* n) { return only.empty() || only.count(n) > 0; };
  ::signal(SIGPIPE, SIG_IGN);

  char tmpl[] = "/tmp/files_load.XXXXXX";
  if (!::mkdtemp(tmpl)) die("mkdtemp failed");
  std::string tmp = tmpl;
  std::string share = tmp + "/share";
  ::mkdir(share.c_str(), 0755);
  ::mkdir((tmp + "/logs").c_str(), 0755);

  controller::ServerOptions so;
  so.port = 0;
  auto server = controller::Server::Start(so);
  if (!server.ok()) die("server: " + server.err.text());
  int pid;
  std::vector<Row> rows;
  {
    // The Child lives only in this block, so the sidecar is stopped after the server's Stop and
    // before the temporary folder is removed.
    Child child(binary, share, server.value->url(), tmp + "/logs", tmp + "/stderr.log");
    pid = child.pid();
    auto peer = server.value->Accept(30s);
    if (!peer) die("the sidecar did not connect");
    // Two messages must arrive before the tests begin; their content is not checked.
    for (int i = 0; i < 2; i++) {
      if (!peer->Next(30s)) die("no greeting");
    }
    Bench b(*peer, share, pid, rounds);
    if (want("read")) b.read();
    if (want("write")) b.write();
    if (want("readdir")) b.readdir();
    if (want("small")) b.small();
    if (want("stat")) b.stat();
    if (want("flood")) b.flood();
    // The rows are copied out before the Bench and the peer go out of scope.
    rows = b.rows;
    server.value->Stop();
  }
  (void)!std::system(("rm -rf '" + tmp + "'").c_str());

  // Column widths of 46, 40 and 22 characters keep the rows aligned.
  std::printf("%-46s | %-40s | %-22s | %s\n", "measure", "sidecar", "local loop", "target");
  for (const auto& r : rows) {
    std::printf("%-46s | %-40s | %-22s | %s\n", r.name.c_str(), r.sidecar.c_str(), r.local.c_str(),
                r.target.c_str());
  }
  return 0;
}
