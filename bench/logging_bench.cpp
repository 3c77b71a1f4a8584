// The cost of one log line after file logging is set up: formatting, the
// time prefix, one write to standard error (here /dev/null) and one to the
// log file. A request writes two lines.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "logging/filelog.h"
#include "logging/log.h"

namespace {

// Points descriptor 2 at /dev/null, sets up file logging in a temporary folder, logs one line per
// iteration, then closes the log file, resets logging to standard error and restores the saved
// descriptor 2, in that order.
void BM_LogLineToStderrAndFile(benchmark::State& state) {
  char tmpl[] = "/tmp/logging_bench.XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  // Keeps the original standard error so it can be put back afterwards.
  int savedErr = ::dup(2);
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(devnull, 2);
  base::Result<logging::LogFile> file = logging::Setup(dir);
  // When setup fails the run is marked skipped, and the timed loop then runs no iterations.
  if (!file.ok()) state.SkipWithError(file.err.text().c_str());
  long i = 0;
  for (auto _ : state) {
    logging::Logf("sandbox request id={} op={} path={}", ++i, "read_file", "src/main.cpp");
  }
  state.SetItemsProcessed(state.iterations());
  if (file.ok()) logging::CloseLogFile(file.value);
  logging::ResetToStderr();
  ::dup2(savedErr, 2);
  ::close(savedErr);
  ::close(devnull);
  (void)!std::system(("rm -rf '" + dir + "'").c_str());
}
BENCHMARK(BM_LogLineToStderrAndFile);

// Four threads share these statics; only thread 0 sets up and tears down, and the benchmark
// library starts and ends all threads' timed loops together, so setup comes before any logging and
// teardown after it.
void BM_LogLineContended(benchmark::State& state) {
  static std::string dir;
  static int savedErr = -1, devnull = -1;
  static logging::LogFile file;
  if (state.thread_index() == 0) {
    char tmpl[] = "/tmp/logging_bench.XXXXXX";
    dir = ::mkdtemp(tmpl);
    savedErr = ::dup(2);
    devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(devnull, 2);
    file = logging::Setup(dir).value;
  }
  long i = 0;
  for (auto _ : state) {
    logging::Logf("sandbox request id={} op={} path={}", ++i, "read_file", "src/main.cpp");
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    logging::CloseLogFile(file);
    logging::ResetToStderr();
    ::dup2(savedErr, 2);
    ::close(savedErr);
    ::close(devnull);
    (void)!std::system(("rm -rf '" + dir + "'").c_str());
  }
}
// Wall-clock time, since the four threads contend for the same outputs.
BENCHMARK(BM_LogLineContended)->Threads(4)->UseRealTime();

// Only the time prefix, without formatting or writing a line.
void BM_TimePrefix(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(logging::FormatPrefix(true));
}
BENCHMARK(BM_TimePrefix);

}  // namespace

BENCHMARK_MAIN();
