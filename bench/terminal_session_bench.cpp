// Terminal sessions with real bash shells, measured in-process (the session
// code exactly as the sidecar runs it, without the network):
//  - round trip of a run of `true` on a warm session (median and p99);
//  - `cat` of a 100 MiB file through a session against a bare reader of the
//    same pseudo-terminal output, with CPU time per MiB and dropped chunks;
//  - 20 live idle sessions: resident memory added and CPU used while idle.
// Every response is encoded as it would be for the wire.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <signal.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "controller/process.h"
#include "controller/server.h"
#include "terminal/manager.h"
#include "terminal/pty.h"
#include "terminal/session.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Adds the user and system time of every thread in this process. RUSAGE_SELF leaves out child
// processes, so the bash shells and the cat they run are never counted.
double cpuSeconds() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Returns resident memory in KiB from the VmRSS line of /proc/self/status. std::stol skips the
// spaces after the label and stops at the unit. Returns -1 when no such line is found.
long rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Holds what one run returned. type, result and output come from the last response whose type is
// not "update". responses and wireBytes count every response, updates included.
struct runOutcome {
  std::string type;
  std::string result;
  std::vector<std::string> output;
  size_t responses = 0;
  size_t wireBytes = 0;
};

// Runs one command on the session named "shell", which is created on first use and reused
// afterwards. On a launch failure, type holds the message, so callers that expect "finish" report
// the failure as the reason.
runOutcome runCommand(terminal::Manager& m, const std::string& command) {
  terminal::RunSession rs = m.GetOrCreateForRun("shell");
  runOutcome out;
  if (rs.err) {
    out.type = "launch failed: " + rs.err.text();
    return out;
  }
  terminal::v1::Request req;
  req.set_type("command");
  req.set_terminal(rs.name);
  req.set_command(command);
  req.set_action_id("bench");
  // This string is reused for each response. SerializeToString replaces its contents, so wireBytes
  // adds each encoded size exactly once.
  std::string wire;
  rs.session->ExecuteCommand(req, rs.notice, [&](const terminal::v1::Response& r) {
    ++out.responses;
    r.SerializeToString(&wire);
    out.wireBytes += wire.size();
    // Updates only add to the totals. Any other response overwrites the outcome, so the last one
    // wins.
    if (r.type() != "update") {
      out.type = r.type();
      out.result = r.result();
      out.output.assign(r.output().begin(), r.output().end());
    }
    return base::Error();
  });
  return out;
}

// mkdtemp fills in the XXXXXX part in place and creates the directory, so each call gives a new
// directory. If that fails, every caller shares /tmp.
std::string tmpDir() {
  char tmpl[] = "/tmp/term-bench-XXXXXX";
  return mkdtemp(tmpl) ? std::string(tmpl) : std::string("/tmp");
}

void BM_WarmRunTrue(benchmark::State& state) {
  auto m = terminal::Manager::NewManager(tmpDir());
  // Two untimed runs come first, so that starting the shell and printing its first prompt stay out
  // of the measured samples.
  runCommand(*m, "true");
  runCommand(*m, "true");
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = Clock::now();
    runOutcome o = runCommand(*m, "true");
    double d = std::chrono::duration<double>(Clock::now() - t0).count();
    // Manual time means only the runCommand round trip is reported, not the loop's own
    // bookkeeping.
    state.SetIterationTime(d);
    ms.push_back(d * 1000);
    if (o.type != "finish") state.SkipWithError(("run ended with " + o.type).c_str());
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    state.counters["median_ms"] = ms[ms.size() / 2];
    // With the 100 iterations registered below, the p99 index is min(99, 9900/100) = 99, the same
    // sample as max_ms. The min keeps small counts in range; for example, one sample gives index
    // 0.
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, (ms.size() * 99) / 100)];
    state.counters["max_ms"] = ms.back();
  }
  m->Close();
}
BENCHMARK(BM_WarmRunTrue)->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);

struct bigFileInfo {
  std::string path;
  std::string lastLine;
  size_t size = 0;
};

const bigFileInfo& bigFile() {
  // This is a function-local static, so the 100 MiB string is built and the file checked only on
  // the first call.
  static bigFileInfo info = [] {
    bigFileInfo b;
    b.path = "/tmp/term-bench-100MiB.txt";
    // 100 << 20 = 104857600 bytes. Lines are appended until the string reaches at least this size.
    b.size = 100u << 20;
    std::string data;
    data.reserve(b.size);
    for (size_t i = 0; data.size() < b.size; ++i) {
      data += "line ";
      data += std::to_string(i);
      data += " the quick brown fox jumps over the lazy dog\n";
    }
    // Cuts the string one byte short and appends a newline. The file is then exactly b.size bytes
    // and ends in a newline, even when the cut falls inside a line, in which case the last line is
    // a fragment.
    data.resize(b.size - 1);
    data += '\n';
    // Searching from the byte before the final newline finds the newline that ends the
    // second-to-last line. For example, in "a\nbc\n" start is 1 and lastLine is "bc".
    size_t start = data.rfind('\n', data.size() - 2);
    b.lastLine = data.substr(start + 1, data.size() - start - 2);
    struct stat st;
    // The file is rewritten only when it is missing or has another size; its contents are not
    // compared.
    if (stat(b.path.c_str(), &st) != 0 || static_cast<size_t>(st.st_size) != b.size) {
      // Written aside and renamed into place: another bench run may be
      // reading the file at this moment.
      std::string tmp = b.path + "." + std::to_string(getpid());
      std::ofstream(tmp, std::ios::binary) << data;
      // rename swaps the path in one step on the same file system, so a concurrent reader sees
      // either the old file or the complete new one.
      std::rename(tmp.c_str(), b.path.c_str());
    }
    return b;
  }();
  return info;
}

// The same output read straight from a pseudo-terminal, nothing else done.
void BM_BarePtyCat(benchmark::State& state) {
  const auto& f = bigFile();
  // The read buffer size comes from the registered arguments: 1024 or 65536 bytes.
  const size_t bufSize = static_cast<size_t>(state.range(0));
  std::vector<char> buf(bufSize);
  double cpu0 = cpuSeconds();
  size_t total = 0;
  for (auto _ : state) {
    terminal::ptyCommand c;
    c.path = "/bin/cat";
    c.args = {f.path};
    c.env = {"PATH=/usr/bin:/bin"};
    auto r = terminal::startPTY(c);
    if (!r.ok()) {
      state.SkipWithError(r.err.text().c_str());
      return;
    }
    // total is reset on each iteration, so the MiB counter shows the bytes of the last run only.
    total = 0;
    for (;;) {
      terminal::ReadResult rr = r.value->Read(buf.data(), buf.size());
      // Bytes are added before the error check, so bytes returned together with the ending error
      // still count.
      total += rr.n;
      if (rr.err) break;
    }
    (void)r.value->Wait();
    (void)r.value->Close();
  }
  state.counters["MiB"] = total / 1048576.0;
  // The 100.0 is the file's size in MiB. cpuSeconds covers this process only, not the cat child.
  state.counters["cpu_ms_per_MiB"] =
      (cpuSeconds() - cpu0) * 1000 / (100.0 * state.iterations());
}
BENCHMARK(BM_BarePtyCat)->Arg(1024)->Arg(65536)->Iterations(3)->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Whether a `cat` of the big file finished with the file's last line in its
// final snapshot; marks the benchmark failed otherwise.
bool catSucceeded(benchmark::State& state, const runOutcome& o, const std::string& lastLine) {
  if (o.type != "finish") {
    state.SkipWithError(("run ended with " + o.type + " " + o.result).c_str());
    return false;
  }
  // The snapshot entry just before the last one must equal the file's last line.
  if (o.output.size() < 2 || o.output[o.output.size() - 2] != lastLine) {
    std::string tail;
    // Collects at most the last three entries, or all of them when there are fewer, each in
    // brackets for the error message.
    for (size_t i = o.output.size() > 3 ? o.output.size() - 3 : 0; i < o.output.size(); ++i) {
      tail += " [" + o.output[i] + "]";
    }
    state.SkipWithError(("final snapshot does not end with the file's last line:" + tail).c_str());
    return false;
  }
  return true;
}

void BM_SessionCat(benchmark::State& state) {
  const auto& f = bigFile();
  auto m = terminal::Manager::NewManager(tmpDir());
  // Creates and warms the "shell" session before the CPU baseline is taken.
  runCommand(*m, "true");
  double cpu0 = cpuSeconds();
  runOutcome o;
  for (auto _ : state) {
    o = runCommand(*m, "cat " + f.path);
    if (!catSucceeded(state, o, f.lastLine)) return;
  }
  // dropped_chunks is the session queue's count since the session started, summed over all runs.
  // It is -1 when the session is not found.
  auto s = m->find("shell");
  state.counters["dropped_chunks"] = s ? static_cast<double>(s->outputQueue().dropped()) : -1;
  // o holds the last iteration's outcome, so updates and wire_MiB describe one run, not a sum.
  state.counters["updates"] = static_cast<double>(o.responses);
  state.counters["wire_MiB"] = o.wireBytes / 1048576.0;
  state.counters["cpu_ms_per_MiB"] =
      (cpuSeconds() - cpu0) * 1000 / (100.0 * state.iterations());
  m->Close();
}
BENCHMARK(BM_SessionCat)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// CPU seconds (user + system) used so far by each thread of this process.
std::map<std::string, double> threadCpuSeconds() {
  std::map<std::string, double> out;
  DIR* d = opendir("/proc/self/task");
  if (!d) return out;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The thread name in parentheses may itself contain spaces or parentheses, so parsing starts
    // after the last ')'.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // Skipping ") " leaves the stream at field 3, the state, so the loop counter matches the field
    // numbers of the stat format.
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      // Fields 14 and 15 are utime and stime in clock ticks. The children's time sits in later
      // fields and is not read.
      if (i == 14 || i == 15) ticks += std::stod(field);
    }
    // Dividing ticks by _SC_CLK_TCK gives seconds, with a resolution of one tick. The map keys are
    // thread ids as strings.
    out[e->d_name] = ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  closedir(d);
  return out;
}

// Measures the calling thread only. It is used for the bare reader, which runs on this thread.
double thisThreadCpuSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

double loadAverage1() {
  double l[1] = {-1};
  return getloadavg(l, 1) == 1 ? l[0] : -1;
}

// One bare read of the file through a pseudo-terminal in 1024-byte reads;
// wall seconds, or a negative value on failure.
double bareCatSeconds(const std::string& path) {
  std::vector<char> buf(1024);
  // The wall time includes starting cat and waiting for it, not only the reads.
  auto t0 = Clock::now();
  terminal::ptyCommand c;
  c.path = "/bin/cat";
  c.args = {path};
  c.env = {"PATH=/usr/bin:/bin"};
  auto r = terminal::startPTY(c);
  if (!r.ok()) return -1;
  for (;;) {
    terminal::ReadResult rr = r.value->Read(buf.data(), buf.size());
    // The byte count is not kept; the loop only reads until the ending error.
    if (rr.err) break;
  }
  (void)r.value->Wait();
  (void)r.value->Close();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The target figure: a session's `cat` against the bare reader, the two run
// alternately on the same machine so that both see the same load. Reports
// the ratio of the medians (and the worst pair), the load average, and the
// session's CPU per MiB split into the consuming thread (render, clean,
// history, response encoding) and the others (the reader task), beside the
// bare reader's own CPU per MiB.
void BM_CatVersusBare(benchmark::State& state) {
  const auto& f = bigFile();
  auto m = terminal::Manager::NewManager(tmpDir());
  // One untimed run, so the session exists before the first paired measurement.
  runCommand(*m, "true");
  // The kernel thread id of the benchmark thread, which runs runCommand and its callback. It
  // matches the keys threadCpuSeconds reads from /proc/self/task.
  const std::string self = std::to_string(static_cast<long>(syscall(SYS_gettid)));
  const double mib = f.size / 1048576.0;
  std::vector<double> bare, session, pairRatio;
  double consumerCpu = 0, otherCpu = 0;
  size_t updates = 0;
  double load0 = loadAverage1();
  double bareCpu = 0;
  for (auto _ : state) {
    // The bare run goes first in each pair. Its CPU comes from this thread's clock, which leaves
    // out the cat child.
    double bc0 = thisThreadCpuSeconds();
    double b = bareCatSeconds(f.path);
    bareCpu += thisThreadCpuSeconds() - bc0;
    if (b < 0) {
      state.SkipWithError("bare reader failed to start");
      return;
    }
    // The per-thread snapshots wrap only the session run, so the bare reader's CPU is not mixed
    // in.
    auto cpu0 = threadCpuSeconds();
    auto t0 = Clock::now();
    runOutcome o = runCommand(*m, "cat " + f.path);
    double sdur = std::chrono::duration<double>(Clock::now() - t0).count();
    auto cpu1 = threadCpuSeconds();
    if (!catSucceeded(state, o, f.lastLine)) return;
    for (const auto& [tid, c] : cpu1) {
      auto it = cpu0.find(tid);
      // A thread that appears only after the run counts its whole CPU time. A thread that exits
      // during the run is missed.
      double d = c - (it == cpu0.end() ? 0 : it->second);
      (tid == self ? consumerCpu : otherCpu) += d;
    }
    updates += o.responses;
    bare.push_back(b);
    session.push_back(sdur);
    // Each ratio is taken within a pair, so the worst pair shows a slow run measured under the
    // same load as its bare partner.
    pairRatio.push_back(sdur / b);
    state.SetIterationTime(sdur);
  }
  // Takes the vector by value, so sorting does not reorder the paired vectors.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  const double n = static_cast<double>(state.iterations());
  auto s = m->find("shell");
  state.counters["bare_s"] = median(bare);
  state.counters["session_s"] = median(session);
  // With 5 iterations, each median is the third of the sorted samples.
  state.counters["ratio"] = median(session) / median(bare);
  state.counters["worst_pair_ratio"] = *std::max_element(pairRatio.begin(), pairRatio.end());
  // The mean of the one-minute load average before and after the runs. A -1 on either side pulls
  // it down.
  state.counters["load_avg"] = (load0 + loadAverage1()) / 2;
  state.counters["bare_cpu_ms_per_MiB"] = bareCpu * 1000 / (mib * n);
  state.counters["consumer_cpu_ms_per_MiB"] = consumerCpu * 1000 / (mib * n);
  state.counters["reader_cpu_ms_per_MiB"] = otherCpu * 1000 / (mib * n);
  state.counters["cpu_ms_per_MiB"] = (consumerCpu + otherCpu) * 1000 / (mib * n);
  state.counters["updates"] = updates / n;
  state.counters["consumer_ms_per_update"] = updates ? consumerCpu * 1000 / updates : 0;
  state.counters["dropped_chunks"] = s ? static_cast<double>(s->outputQueue().dropped()) : -1;
  if (s) {
    // The wait count and duration accumulate on the session queue since it started, warm-up run
    // included. They are reported per iteration.
    auto [waits, waited] = s->outputQueue().waitsForRoom();
    state.counters["reader_full_waits"] = waits / n;
    state.counters["reader_wait_ms"] = std::chrono::duration<double, std::milli>(waited).count() / n;
  }
  m->Close();
}
BENCHMARK(BM_CatVersusBare)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_TwentyIdleSessions(benchmark::State& state) {
  for (auto _ : state) {
    // The baseline is taken before the manager exists, so rss_added_MiB covers the manager, its
    // sessions and their readers in this process.
    long rss0 = rssKiB();
    auto m = terminal::Manager::NewManager(tmpDir());
    for (int i = 0; i < 20; ++i) {
      terminal::v1::Request req;
      // Starts sessions "s0" to "s19". The first failure stops the benchmark.
      auto r = m->GetOrCreate("s" + std::to_string(i));
      if (!r.ok()) {
        state.SkipWithError(r.err.text().c_str());
        return;
      }
    }
    std::this_thread::sleep_for(1s);  // let the shells print their first prompts
    long rss1 = rssKiB();
    double cpu0 = cpuSeconds();
    auto t0 = Clock::now();
    // The idle window is 10 s as registered. For example, 0.05 s of CPU over it gives an
    // idle_cpu_percent of 0.5.
    std::this_thread::sleep_for(std::chrono::seconds(state.range(0)));
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    double cpu = cpuSeconds() - cpu0;
    state.counters["rss_added_MiB"] = (rss1 - rss0) / 1024.0;
    state.counters["rss_total_MiB"] = rss1 / 1024.0;
    state.counters["idle_cpu_percent"] = 100.0 * cpu / wall;
    m->Close();
  }
}
BENCHMARK(BM_TwentyIdleSessions)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- the real sidecar binary behind the bundled controller ----------------

// CPU seconds (user + system) a process has used so far.
double processCpuSeconds(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  // An unreadable or empty stat file has no ')' and yields -1.
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  // Same field walk as threadCpuSeconds. It reads utime and stime for all of the process's
  // threads, excluding its children.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long processRssKiB(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Runs a sidecar process connected to an in-process controller server. The constructor stops at
// the first failure, leaves the message in error and leaves the later members empty. Callers must
// check error before calling run.
struct liveSidecar {
  std::unique_ptr<controller::Server> server;
  std::unique_ptr<controller::SidecarProcess> proc;
  std::shared_ptr<controller::Peer> peer;
  std::string error;

  liveSidecar() {
    controller::ServerOptions so;
    so.port = 0;
    auto srv = controller::Server::Start(so);
    if (!srv.ok()) {
      error = srv.err.text();
      return;
    }
    server = std::move(srv.value);
    controller::ProcessOptions po;
    std::string dir = tmpDir();
    // One new directory serves as both the shared folder and the log directory. The sidecar
    // reaches the server through server->url().
    po.args = {"--shared-folder", dir, "--ws", server->url(), "--log-dir", dir};
    auto p = controller::SidecarProcess::Start(po);
    if (!p.ok()) {
      error = p.err.text();
      return;
    }
    proc = std::move(p.value);
    // Waits up to 20 s for the sidecar to connect back; a null peer means it did not.
    peer = server->Accept(std::chrono::seconds(20));
    if (!peer) error = "the sidecar did not connect";
  }
  ~liveSidecar() {
    if (proc) {
      // Sends SIGTERM, waits up to 20 s for the process to exit, then stops the server. The
      // members are destroyed afterwards in reverse order, peer first.
      proc->Signal(SIGTERM);
      proc->Wait(std::chrono::seconds(20));
    }
    if (server) server->Stop();
  }
  // Sends one command to the named terminal, waits up to 10 minutes, and returns only the last
  // response received.
  terminal::v1::Response run(const std::string& command, const std::string& name = "shell") {
    terminal::v1::Request req;
    req.set_type("command");
    req.set_terminal(name);
    req.set_command(command);
    auto got = peer->Terminal(req, std::chrono::minutes(10));
    // A failed call, or one with no responses, becomes a Response whose type begins with "failed:
    // ". The callers' "finish" checks then fail and report it.
    if (!got.ok() || got.value.empty()) {
      terminal::v1::Response r;
      r.set_type("failed: " + got.err.text());
      return r;
    }
    return got.value.back();
  }
};

// The warm round trip of BM_WarmRunTrue, measured through the controller and the separate sidecar
// process.
void BM_E2EWarmRunTrue(benchmark::State& state) {
  liveSidecar sc;
  if (!sc.error.empty()) {
    state.SkipWithError(sc.error.c_str());
    return;
  }
  sc.run("true");
  sc.run("true");
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = sc.run("true");
    double d = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(d);
    ms.push_back(d * 1000);
    if (r.type() != "finish") state.SkipWithError(("run ended with " + r.type()).c_str());
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, (ms.size() * 99) / 100)];
    state.counters["max_ms"] = ms.back();
  }
}
BENCHMARK(BM_E2EWarmRunTrue)->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same comparison through the real sidecar binary and the bundled
// controller: the bare reader and the sidecar's run alternate; the sidecar's
// own CPU per MiB is read from /proc.
void BM_E2ECat(benchmark::State& state) {
  const auto& f = bigFile();
  liveSidecar sc;
  if (!sc.error.empty()) {
    state.SkipWithError(sc.error.c_str());
    return;
  }
  sc.run("true");
  double cpu = 0;
  std::vector<double> bare, session, pairRatio;
  double load0 = loadAverage1();
  for (auto _ : state) {
    double b = bareCatSeconds(f.path);
    if (b < 0) {
      state.SkipWithError("bare reader failed to start");
      return;
    }
    // Sidecar CPU is read only around its own run. It covers all the sidecar's threads but not the
    // bash and cat it starts.
    double cpu0 = processCpuSeconds(sc.proc->pid());
    auto t0 = Clock::now();
    auto r = sc.run("cat " + f.path);
    double d = std::chrono::duration<double>(Clock::now() - t0).count();
    cpu += processCpuSeconds(sc.proc->pid()) - cpu0;
    if (r.type() != "finish") {
      state.SkipWithError(("run ended with " + r.type()).c_str());
      return;
    }
    // The same last-line check as catSucceeded, applied to the sidecar's final response.
    if (r.output_size() < 2 || r.output(r.output_size() - 2) != f.lastLine) {
      state.SkipWithError("final snapshot does not end with the file's last line");
      return;
    }
    bare.push_back(b);
    session.push_back(d);
    pairRatio.push_back(d / b);
    state.SetIterationTime(d);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["bare_s"] = median(bare);
  state.counters["sidecar_s"] = median(session);
  state.counters["ratio"] = median(session) / median(bare);
  state.counters["worst_pair_ratio"] = *std::max_element(pairRatio.begin(), pairRatio.end());
  state.counters["load_avg"] = (load0 + loadAverage1()) / 2;
  state.counters["sidecar_cpu_ms_per_MiB"] =
      cpu * 1000 / (f.size / 1048576.0 * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_E2ECat)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// Each iteration starts a fresh sidecar, which is stopped when sc leaves scope at the end of the
// iteration.
void BM_E2ETwentyIdleSessions(benchmark::State& state) {
  for (auto _ : state) {
    liveSidecar sc;
    if (!sc.error.empty()) {
      state.SkipWithError(sc.error.c_str());
      return;
    }
    // Taken after the sidecar has connected but before any session exists.
    long rss0 = processRssKiB(sc.proc->pid());
    for (int i = 0; i < 20; ++i) {
      // Each run creates session s<i> and waits for it to finish, so every shell is running before
      // memory is read again.
      auto r = sc.run("echo warm", "s" + std::to_string(i));
      if (r.type() != "finish") {
        state.SkipWithError(("run ended with " + r.type()).c_str());
        return;
      }
    }
    long rss1 = processRssKiB(sc.proc->pid());
    double cpu0 = processCpuSeconds(sc.proc->pid());
    auto t0 = Clock::now();
    // The idle window from the registered argument, 10 s. The sidecar's CPU over this window gives
    // idle_cpu_percent.
    std::this_thread::sleep_for(std::chrono::seconds(state.range(0)));
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    double cpu = processCpuSeconds(sc.proc->pid()) - cpu0;
    state.counters["sidecar_rss_MiB"] = rss1 / 1024.0;
    state.counters["rss_added_MiB"] = (rss1 - rss0) / 1024.0;
    state.counters["idle_cpu_percent"] = 100.0 * cpu / wall;
  }
}
BENCHMARK(BM_E2ETwentyIdleSessions)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
