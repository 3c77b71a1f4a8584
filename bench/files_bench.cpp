// In-process cost of the file operations (no connection): what a request
// spends between its decode and its encode.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "sidecar/files.h"
#include "sidecar/sidecar.h"

namespace {

namespace sb = sandbox::v1;

// Builds, on first use, a temporary tree holding a 100-byte file "f" at the root, one two levels
// down at "a/b/deep", a 4 MiB file "big" (4 << 20 = 4,194,304 bytes) and a directory "dir" of
// 10,000 empty entries, which the benchmarks below read by relative path.
struct Folder {
  Folder() {
    char tmpl[] = "/tmp/files_bench.XXXXXX";
    path = ::mkdtemp(tmpl);
    ::mkdir((path + "/a").c_str(), 0755);
    ::mkdir((path + "/a/b").c_str(), 0755);
    put("f", std::string(100, 'x'));
    put("a/b/deep", std::string(100, 'x'));
    put("big", std::string(4 << 20, 'y'));
    ::mkdir((path + "/dir").c_str(), 0755);
    for (int i = 0; i < 10000; i++) put("dir/entry-" + std::to_string(i), "");
  }
  // Removes the whole tree through the shell when the Folder is destroyed.
  ~Folder() { (void)!std::system(("rm -rf '" + path + "'").c_str()); }
  void put(const std::string& rel, const std::string& data) {
    int fd = ::open((path + "/" + rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    (void)!::write(fd, data.data(), data.size());
    ::close(fd);
  }
  std::string path;
};

// The Folder is created once, on the first call, and the pointer is never deleted, so the same
// tree serves every benchmark for the whole process.
Folder& folder() {
  static Folder* f = new Folder();
  return *f;
}

// A bare lstat of the root file, with no request handling, to compare the Stat figures against.
void BM_LstatLoop(benchmark::State& state) {
  std::string p = folder().path + "/f";
  struct stat st;
  for (auto _ : state) benchmark::DoNotOptimize(::lstat(p.c_str(), &st));
}
BENCHMARK(BM_LstatLoop);

void BM_ResolvePath(benchmark::State& state) {
  sidecar::Sidecar s(folder().path, nullptr, "", "");
  for (auto _ : state) benchmark::DoNotOptimize(s.resolvePath("a/b/deep"));
}
BENCHMARK(BM_ResolvePath);

void BM_Stat(benchmark::State& state) {
  sidecar::Sidecar s(folder().path, nullptr, "", "");
  sb::StatRequest r;
  // Arg 0 stats the root file "f" and Arg 1 the nested "a/b/deep", so the two runs differ by two
  // extra path components.
  r.set_path(state.range(0) ? "a/b/deep" : "f");
  for (auto _ : state) benchmark::DoNotOptimize(s.handleStat("1", r));
}
BENCHMARK(BM_Stat)->Arg(0)->Arg(1);

void BM_ReadSmall(benchmark::State& state) {
  sidecar::Sidecar s(folder().path, nullptr, "", "");
  sb::ReadFileRequest r;
  r.set_path("f");
  // The request asks for 4096 bytes of a file that holds 100.
  r.set_size(4096);
  for (auto _ : state) benchmark::DoNotOptimize(s.handleReadFile("1", r));
}
BENCHMARK(BM_ReadSmall);

void BM_Read4MiB(benchmark::State& state) {
  sidecar::Sidecar s(folder().path, nullptr, "", "");
  sb::ReadFileRequest r;
  r.set_path("big");
  r.set_size(4 << 20);
  for (auto _ : state) {
    auto resp = s.handleReadFile("1", r);
    // The response's data string is moved into giveReadBuffer each round instead of being freed
    // with the response.
    sidecar::giveReadBuffer(std::move(*resp.mutable_read_file()->mutable_data()));
  }
  // Counts the full 4 MiB per iteration, so the library can report bytes per second.
  state.SetBytesProcessed(state.iterations() * (int64_t(4) << 20));
}
BENCHMARK(BM_Read4MiB);

void BM_ReadDir10k(benchmark::State& state) {
  sidecar::Sidecar s(folder().path, nullptr, "", "");
  sb::ReadDirRequest r;
  r.set_path("dir");
  for (auto _ : state) benchmark::DoNotOptimize(s.handleReadDir("1", r));
}
BENCHMARK(BM_ReadDir10k)->Unit(benchmark::kMillisecond);

// Times building the start and done log lines for one stat request, with a fixed 42 us duration,
// and no file access at all.
void BM_LogLines(benchmark::State& state) {
  sb::Request req;
  req.set_id("123");
  req.mutable_stat()->set_path("a/b/deep");
  sb::Response resp;
  resp.mutable_stat()->mutable_info()->set_mode(0644);
  for (auto _ : state) {
    auto t = sidecar::sandboxRequestType(req);
    auto d = sidecar::sandboxRequestDetail(req);
    benchmark::DoNotOptimize(sidecar::requestStartLine(req.id(), t, d));
    benchmark::DoNotOptimize(sidecar::requestDoneLine(req.id(), t, d,
                                                      sidecar::sandboxResponseSummary(resp),
                                                      std::chrono::microseconds(42)));
  }
}
BENCHMARK(BM_LogLines);

}  // namespace

BENCHMARK_MAIN();
