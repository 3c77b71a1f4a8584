/*
 * Runs raw terminal output through the chain the command loop uses and checks exact results for
 * two captured sessions. The chain filters control strings, renders on a virtual screen of a given
 * width, strips prompt markers, drops the injected echo, rewrites and prepends the prompt line,
 * and colours prompts. Recorded workloads, mutated copies, hand-built hostile inputs and random
 * strings then go through the chain at several widths. These runs assert that no output line is
 * blank, that the token total after truncation stays bounded, and that peak heap use stays under a
 * cap. Heap use is measured by replacing the global allocation operators with counting versions
 * that share two process-wide atomics.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "terminal/cleanup.h"
#include "terminal/keys.h"
#include "terminal/screen.h"

// Counts the bytes held through operator new so the tests can check how much
// one call allocates at its peak.
namespace {
// gLive holds the bytes currently allocated through the replaced operators; gPeak holds the
// highest value gLive has reached since peakDuring last reset it.
std::atomic<size_t> gLive{0};
std::atomic<size_t> gPeak{0};

// Allocates 16 extra bytes and stores the requested size in that header, so countedFree can
// subtract it without a size argument; offsetting by 16 keeps malloc's alignment up to 16 bytes.
void* countedAlloc(size_t n) {
  void* p = std::malloc(n + 16);
  if (!p) return nullptr;
  *static_cast<size_t*>(p) = n;
  size_t live = gLive.fetch_add(n) + n;
  size_t peak = gPeak.load();
  // On failure compare_exchange_weak reloads peak, so the loop ends once gPeak is at least live,
  // even when another thread raised it first.
  while (live > peak && !gPeak.compare_exchange_weak(peak, live)) {
  }
  return static_cast<char*>(p) + 16;
}

// Expects a pointer returned by countedAlloc and reads the size from the header 16 bytes before
// it.
void countedFree(void* p) {
  if (!p) return;
  char* base = static_cast<char*>(p) - 16;
  gLive.fetch_sub(*reinterpret_cast<size_t*>(base));
  std::free(base);
}
}  // namespace

// The throwing forms turn a null from malloc into bad_alloc; the nothrow forms below return null
// instead.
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
// The sized forms ignore the size argument and use the header, so they agree with the unsized
// forms.
void operator delete(void* p, size_t) noexcept { countedFree(p); }
void operator delete[](void* p, size_t) noexcept { countedFree(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { countedFree(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { countedFree(p); }

namespace {

using namespace terminal;

// Peak bytes allocated while fn runs, above what was live before. It runs on
// a fresh thread so that storage the screen keeps per thread is counted.
template <class F>
size_t peakDuring(F&& fn) {
  // Resetting gPeak to the live total at the start makes the result count only growth during fn;
  // join happens before the return, so peak is written before it is read.
  size_t peak = 0;
  std::thread([&] {
    size_t before = gLive.load();
    gPeak.store(before);
    fn();
    peak = gPeak.load() - before;
  }).join();
  return peak;
}

struct Snapshot {
  std::string text, exitCode;
  int count = 0;
};

// The exit code and prompt count come only from the prompt-stripping step, which starts from an
// empty code and a count of zero; the later steps change only the text.
Snapshot pipeline(std::string_view raw, int cols, std::string_view command, std::string_view actual) {
  // As the command loop runs it: each step hands the text on.
  std::string rendered = processTerminalOutput(filterTerminalOutput(raw), cols);
  StripResult s = stripPromptFromText(std::move(rendered), "", 0);
  std::string t = stripInjectedEcho(std::move(s.text), command, actual);
  t = rewritePromptLine(std::move(t), command, actual);
  t = prependPromptToCommand(std::move(t), command, actual);
  t = colorizePrompts(std::move(t));
  return {std::move(t), s.exitCode, s.promptCount};
}

// getline drops the empty piece after a final newline, so it is added back; for example, "a\n"
// gives {"a", ""}, which lets checkOutput see a trailing newline as a blank line.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  std::stringstream in(s);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  if (s.back() == '\n') out.push_back("");
  return out;
}

// The echoed "ls" has no prompt in front of it, so the final prompt is copied before it, and both
// copies of "~/p$ " are wrapped in green; the title string and the marker disappear.
TEST(Pipeline, LsInHomeProject) {
  const std::string raw = "ls\r\na.txt\r\n\x1b]0;me@host:~/p\x07__TAVRO_PROMPT__0__~/p$ ";
  Snapshot s = pipeline(raw, 500, "ls", "ls");
  EXPECT_EQ(s.text, "\x1b[32m~/p$ \x1b[0mls\na.txt\n\x1b[32m~/p$ \x1b[0m");
  EXPECT_EQ(s.exitCode, "0");
  EXPECT_EQ(s.count, 1);
}

TEST(Pipeline, DirectoryChangeAndEchoOnPromptLine) {
  // The shell echoes the longer command behind the first prompt.
  const std::string raw =
      "__TAVRO_PROMPT__0__~/p$ cd /w && make\r\nbuilding\r\n\x1b[31merror\x1b[0m\r\n"
      "__TAVRO_PROMPT__2__/w$ ";
  // The echo "cd /w && make" behind the first prompt is shown as the displayed command "make". The
  // two markers give a count of 2, and the last one supplies exit code 2.
  Snapshot s = pipeline(raw, 500, "make", "cd /w && make");
  // The reset after "error" waits for the next character written, which is
  // the final prompt's: colouring that prompt drops it.
  EXPECT_EQ(s.text, "\x1b[32m~/p$ \x1b[0mmake\nbuilding\n\x1b[31merror\n\x1b[32m/w$ \x1b[0m");
  EXPECT_EQ(s.exitCode, "2");
  EXPECT_EQ(s.count, 2);
  std::vector<std::string> ls = lines(s.text);
  EXPECT_TRUE(isTrailingPrompt(ls.back()));
  EXPECT_FALSE(isTrailingPrompt(ls.front()));
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Loads every .raw capture from the bench-data directory relative to the source tree, in sorted
// order, so the fixed-seed mutations hit the same files on each run. A missing directory gives an
// empty list.
std::vector<std::string> workloads() {
  std::vector<std::string> out;
  std::filesystem::path dir = std::filesystem::path(SIDECAR_SOURCE_DIR) / ".." / "shared" / "bench-data" / "terminal";
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return out;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.path().extension() == ".raw") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::string data = readFile(f);
    if (data.size() > 262144) data = data.substr(data.size() - 262144);  // the kept window
    out.push_back(std::move(data));
  }
  return out;
}

// Inputs built to make a screen grow, scan or repeat work.
std::vector<std::string> hostileInputs() {
  // Appends whole copies of unit while they fit; for example, the 10-byte unit "\x1b[16383Gx\n"
  // with 262144 bytes gives 26214 copies, or 262140 bytes.
  auto repeat = [](const std::string& unit, size_t bytes) {
    std::string s;
    while (s.size() + unit.size() <= bytes) s += unit;
    return s;
  };
  const size_t k256 = 262144;
  return {
      repeat("\x1b[16383Gx\n", k256),                // blank padding on every line
      repeat("\x1b[16383Bx\x1b[2J", k256),           // skipped rows, then a clear
      repeat("\x1b[16383;16383Hx\x1b[H", k256),      // far corner, back home
      repeat("x\n", k256),                            // many short rows
      std::string(k256, '\n') ,                      // rows without cells
      std::string(k256, '\xff'),                     // each byte a replacement character
      repeat("\x1b[31mx", k256),                     // a colour on every cell
      repeat("\x1b[m", k256 - 1) + "x",              // one cell with every SGR
      repeat("\x1b[1;1H\x1b[1K\x1b[16383Gx\x1b[1J", 65536),
      repeat("\rx\x1b[16383G\x1b[1K", 65536),
      repeat("\x1b[99999999999999999999999C\x1b[-99999999999999999999A", k256),
      repeat("\x1b]0;t", k256),
      repeat("\x1b[", k256),
      "\x1b[" + std::string(k256 - 2, '1'),
      repeat("__TAVRO_PROMPT__0__~/p$ ls\n", k256),
      repeat("$ # % ", k256),
  };
}

// Makes 1 to 40 random edits: overwrite one byte, insert a fragment aimed at parser edges, erase
// up to 63 bytes, or rotate the string at a random point. It stops early if erasing empties the
// string.
std::string mutate(std::string s, std::mt19937& rng) {
  static const std::string inserts[] = {"\x1b[2J", "\x1b[1J", "\x1b[J", "\x1b[K", "\x1b[1K", "\x1b[H",
                                        "\x1b[99999B", "\x1b[99999G", "\x1b[-5A", "\x1b[31m", "\x1b]0;",
                                        "\x07", "\x1b", "\r", "\b", "\n\n", "\xff", "\xe2\x82",
                                        "__TAVRO_PROMPT__", "__", "~/p$ ", "\x1b["};
  int edits = 1 + static_cast<int>(rng() % 40);
  for (int e = 0; e < edits && !s.empty(); ++e) {
    size_t at = rng() % s.size();
    switch (rng() % 4) {
      case 0: s[at] = static_cast<char>(rng()); break;
      case 1: s.insert(at, inserts[rng() % std::size(inserts)]); break;
      case 2: s.erase(at, rng() % 64); break;
      default: s = s.substr(at) + s.substr(0, at); break;
    }
  }
  return s;
}

// Every line must have non-space content, and because lines() adds an empty last line after a
// trailing newline, the output must not end with a newline either.
void checkOutput(const Snapshot& s, const std::string& label) {
  for (const std::string& l : lines(s.text)) {
    ASSERT_FALSE(base::TrimSpace(l).empty()) << label << ": blank line in the cleaned output";
  }
}

// The inputs are the workloads, two mutations of each, the hostile set, and 200 random strings of
// up to 4095 bytes; seed 4242 makes every run use the same inputs.
TEST(Pipeline, SurvivesWorkloadsMutationsAndHostileInput) {
  std::vector<std::string> inputs = workloads();
  if (inputs.empty()) GTEST_LOG_(INFO) << "terminal workloads not found; checking generated input only";
  std::mt19937 rng(4242);
  const size_t base = inputs.size();
  for (size_t i = 0; i < base; ++i)
    for (int m = 0; m < 2; ++m) inputs.push_back(mutate(inputs[i], rng));
  for (std::string& h : hostileInputs()) inputs.push_back(std::move(h));
  for (int r = 0; r < 200; ++r) {
    std::string s(rng() % 4096, '\0');
    // Three bytes in four fall in 0x20 to 0x7F; the rest are arbitrary bytes.
    for (char& c : s) c = static_cast<char>(rng() % 4 ? 0x20 + rng() % 0x60 : rng());
    inputs.push_back(std::move(s));
  }
  int k = 0;
  for (const std::string& in : inputs) {
    std::string label = "input " + std::to_string(k++) + " (" + std::to_string(in.size()) + " bytes)";
    for (int cols : {500, 80, 0}) {
      Snapshot s;
      size_t peak = peakDuring([&] { s = pipeline(in, cols, "ls -la", "cd '/w' && ls -la"); });
      checkOutput(s, label);
      // Caps: a call never holds more than a few MiB for a window-sized input.
      if (in.size() <= 262144) {
        EXPECT_LT(peak, size_t(8) << 20) << label << " cols=" << cols;
      }
      // The front-truncated lines must total at most 1000 tokens by estimateTokens.
      auto cut = truncateLines(lines(s.text), 1000, "front");
      int64_t total = 0;
      for (const auto& l : cut) total += estimateTokens(l);
      EXPECT_LE(total, 1000) << label;
      // k has already been incremented, so every input from index base on, meaning the mutations,
      // hostile inputs and random strings, runs only at width 500.
      if (k > static_cast<int>(base)) break;  // one width is enough for the rest
    }
  }
}

// Each workload's extra peak heap must stay below eight times its own size, a tighter bound than
// the 8 MiB cap for small captures.
TEST(Pipeline, WorkloadPeakMemoryStaysSmall) {
  std::vector<std::string> inputs = workloads();
  if (inputs.empty()) GTEST_SKIP() << "terminal workloads not found";
  for (const std::string& in : inputs) {
    size_t peak = peakDuring([&] { pipeline(in, 500, "ls -la", "cd '/w' && ls -la"); });
    EXPECT_LT(peak, 8 * in.size()) << in.size();
  }
}

}  // namespace
