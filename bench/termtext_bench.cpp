// The terminal text pipeline on real captures: one full pass over a 256 KiB
// window (OSC filter, virtual screen at 500 columns, the five cleanup steps)
// per iteration, the steps alone, the token cut, and the peak memory of a pass.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "terminal/cleanup.h"
#include "terminal/screen.h"

namespace {
// Bytes currently held through the replaced operator new, and the highest total seen. Relaxed
// ordering is used, since only the totals are read.
std::atomic<size_t> gLive{0}, gPeak{0};
void* countedAlloc(size_t n) {
  // 16 extra bytes hold the requested size in front of the block. The returned pointer sits 16
  // bytes past malloc's, which keeps its alignment. The header itself is not counted.
  void* p = std::malloc(n + 16);
  if (!p) return nullptr;
  *static_cast<size_t*>(p) = n;
  size_t live = gLive.fetch_add(n, std::memory_order_relaxed) + n;
  size_t peak = gPeak.load(std::memory_order_relaxed);
  // compare_exchange_weak reloads peak when it fails. The loop ends once this value is stored or
  // another thread has stored a higher one.
  while (live > peak && !gPeak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
  return static_cast<char*>(p) + 16;
}
void countedFree(void* p) {
  if (!p) return;
  // The size written by countedAlloc sits 16 bytes before the pointer that was handed out.
  char* base = static_cast<char*>(p) - 16;
  gLive.fetch_sub(*reinterpret_cast<size_t*>(base), std::memory_order_relaxed);
  std::free(base);
}
}  // namespace

// Every ordinary new and delete in the program goes through these counters, library allocations
// included.
void* operator new(size_t n) {
  if (void* p = countedAlloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) {
  if (void* p = countedAlloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new(size_t n, const std::nothrow_t&) noexcept { return countedAlloc(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return countedAlloc(n); }
void operator delete(void* p) noexcept { countedFree(p); }
void operator delete[](void* p) noexcept { countedFree(p); }
// The sized forms ignore the given size and use the one stored in the header.
void operator delete(void* p, size_t) noexcept { countedFree(p); }
void operator delete[](void* p, size_t) noexcept { countedFree(p); }

namespace {

using namespace terminal;

// Only the last 262144 bytes (256 KiB) of each capture are kept.
constexpr size_t kWindow = 262144;
constexpr int kCols = 500;
constexpr std::string_view kCommand = "make -j2";
// kCommand and kActual are passed to the cleanup steps as the command and the actual-command
// arguments.
constexpr std::string_view kActual = "cd '/home/dev/project' && make -j2";

struct Workload {
  std::string name, data;
};

// Built on the first call from every .raw file in the shared bench data directory. Files are
// sorted by path, so benchmarks register in a stable order, and each workload is named by its file
// stem.
std::vector<Workload>& workloads() {
  static std::vector<Workload> all = [] {
    std::vector<Workload> out;
    namespace fs = std::filesystem;
    fs::path dir = fs::path(SIDECAR_SOURCE_DIR) / ".." / "shared" / "bench-data" / "terminal";
    std::error_code ec;
    std::vector<fs::path> files;
    // The error_code form does not throw. A missing directory yields no files and therefore no
    // workloads.
    for (const auto& e : fs::directory_iterator(dir, ec))
      if (e.path().extension() == ".raw") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      std::string data = ss.str();
      if (data.size() > kWindow) data = data.substr(data.size() - kWindow);  // the kept window
      out.push_back({f.stem().string(), std::move(data)});
    }
    return out;
  }();
  return all;
}

// The five steps as the command loop runs them, handing the text on.
std::string cleanup(std::string rendered) {
  // Each step takes its text by value and receives the previous result by move, so no copies are
  // made between steps.
  StripResult s = stripPromptFromText(std::move(rendered), "", 0);
  std::string t = stripInjectedEcho(std::move(s.text), kCommand, kActual);
  t = rewritePromptLine(std::move(t), kCommand, kActual);
  t = prependPromptToCommand(std::move(t), kCommand, kActual);
  return colorizePrompts(std::move(t));
}

std::string fullPass(std::string_view raw) {
  std::string rendered = processTerminalOutput(filterTerminalOutput(raw), kCols);
  return cleanup(std::move(rendered));
}

// Splits on '\n' and always returns at least one element. For example, "a\nb\n" gives "a", "b" and
// a final empty string.
std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t k = s.find('\n', start);
    if (k == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, k - start));
    start = k + 1;
  }
}

void BM_FullPass(benchmark::State& state, const Workload* w) {
  for (auto _ : state) benchmark::DoNotOptimize(fullPass(w->data));
  // Throughput is reported against the raw input size for every stage, so the numbers compare
  // directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * w->data.size()));
  // Peak bytes held during one pass, over the input size: run on a fresh
  // thread so that the screen's per-thread storage is counted too.
  size_t peak = 0, lines = 0;
  std::thread([&] {
    size_t before = gLive.load();
    // Resetting the peak to the current live total makes peak the highest extra amount held during
    // this one pass. Allocations made by other threads at the same time count too.
    gPeak.store(before);
    std::string out = fullPass(w->data);
    peak = gPeak.load() - before;
    // The number of newlines plus one, the same count splitLines gives.
    lines = static_cast<size_t>(std::count(out.begin(), out.end(), '\n') + 1);
  }).join();
  state.counters["peak_x_input"] = static_cast<double>(peak) / static_cast<double>(w->data.size());
  state.counters["out_lines"] = static_cast<double>(lines);
}

void BM_Filter(benchmark::State& state, const Workload* w) {
  for (auto _ : state) benchmark::DoNotOptimize(filterTerminalOutput(w->data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * w->data.size()));
}

void BM_Screen(benchmark::State& state, const Workload* w) {
  // Filtered once outside the loop, so only the screen is timed.
  std::string filtered = filterTerminalOutput(w->data);
  for (auto _ : state) benchmark::DoNotOptimize(processTerminalOutput(filtered, kCols));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * w->data.size()));
}

void BM_Cleanup(benchmark::State& state, const Workload* w) {
  // Rendered once outside the loop. Each iteration copies the text because cleanup takes it by
  // value.
  std::string rendered = processTerminalOutput(filterTerminalOutput(w->data), kCols);
  for (auto _ : state) benchmark::DoNotOptimize(cleanup(rendered));  // includes one copy of the text
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * w->data.size()));
}

// truncateLines over the cleaned lines: with a typical budget kept from the
// end, and with a budget large enough for every line.
void BM_Truncate(benchmark::State& state, const Workload* w, int32_t budget) {
  std::vector<std::string> lines = splitLines(fullPass(w->data));
  size_t kept = 0;
  for (auto _ : state) {
    auto cut = truncateLines(lines, budget, "front");
    // kept reports the size of the last cut.
    kept = cut.size();
    benchmark::DoNotOptimize(cut);
  }
  state.counters["lines"] = static_cast<double>(lines.size());
  state.counters["kept"] = static_cast<double>(kept);
}

// The token estimate alone over every cleaned line (the cut's own work;
// truncateLines adds the copies of the lines it keeps).
void BM_Estimate(benchmark::State& state, const Workload* w) {
  std::vector<std::string> lines = splitLines(fullPass(w->data));
  size_t bytes = 0;
  // The byte total excludes newlines and is used for throughput.
  for (const auto& l : lines) bytes += l.size();
  for (auto _ : state) {
    int64_t total = 0;
    for (const auto& l : lines) total += estimateTokens(l);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["lines"] = static_cast<double>(lines.size());
}

// Cost against input size on the build log: it must grow linearly.
void BM_Scaling(benchmark::State& state) {
  const Workload* log = nullptr;
  // Picks the last workload whose name starts with "build_log".
  for (const auto& w : workloads())
    if (w.name.rfind("build_log", 0) == 0) log = &w;
  if (!log) {
    state.SkipWithError("build log workload not found");
    return;
  }
  // Takes the last range(0) bytes of the log: 16384 to 262144, doubling, which gives five sizes.
  std::string_view in = std::string_view(log->data).substr(log->data.size() - static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(fullPass(in));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

// Runs during static initialisation, before the main that BENCHMARK_MAIN defines, and registers
// benchmarks per workload at run time. The pointers passed stay valid because the workload vector
// is a static that is not changed after it is built.
const bool registered = [] {
  // Without workloads, only the message is printed and nothing is registered.
  if (workloads().empty()) {
    fprintf(stderr, "terminal workloads not found next to the source tree\n");
    return false;
  }
  for (const Workload& w : workloads()) {
    benchmark::RegisterBenchmark(("termtext/full_pass/" + w.name).c_str(), BM_FullPass, &w)
        ->Unit(benchmark::kMicrosecond);
  }
  for (const Workload& w : workloads()) {
    benchmark::RegisterBenchmark(("termtext/filter/" + w.name).c_str(), BM_Filter, &w)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("termtext/screen/" + w.name).c_str(), BM_Screen, &w)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("termtext/cleanup/" + w.name).c_str(), BM_Cleanup, &w)->Unit(benchmark::kMicrosecond);
  }
  for (const Workload& w : workloads()) {
    benchmark::RegisterBenchmark(("termtext/truncate_2000/" + w.name).c_str(), BM_Truncate, &w, 2000)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("termtext/truncate_8000/" + w.name).c_str(), BM_Truncate, &w, 8000)
        ->Unit(benchmark::kMicrosecond);
    // A budget of 1 << 30 tokens, large enough for every line.
    benchmark::RegisterBenchmark(("termtext/truncate_all/" + w.name).c_str(), BM_Truncate, &w, 1 << 30)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("termtext/estimate_all/" + w.name).c_str(), BM_Estimate, &w)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RegisterBenchmark("termtext/scaling/build_log", BM_Scaling)
      ->RangeMultiplier(2)
      ->Range(16384, 262144)
      ->Unit(benchmark::kMicrosecond);
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
