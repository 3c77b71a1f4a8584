/*
 * Checks the command guard against tables: validateCommandSafety must accept each command or
 * reject it with an exact reason string. rewriteBackgroundCommand must wrap a command ending in a
 * lone ampersand so its output goes to a per-terminal log under /tmp, and backgroundLogPath must
 * recover that path only from text in exactly that wrapped form. The rewrite tests rebuild the
 * expected wrapper as a regex around the escaped command and extract its numeric stamp. Further
 * tests check that stamps rise within a thread, never repeat across threads, and stay within a
 * minute of the millisecond clock.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "terminal/guard.h"

namespace {

using terminal::backgroundLogPath;
using terminal::rewriteBackgroundCommand;
using terminal::validateCommandSafety;

// Reasons are compared with EXPECT_EQ, so each must match the guard's text byte for byte; the
// other rm flag spellings are written inline in the table because the quoted text follows the
// spelling that matched.
const char* kRoot = "blocked: potentially destructive command (contains \"rm -rf /\")";
const char* kHome = "blocked: recursive deletion of home directory";
const char* kDd = "blocked: raw disk write detected";
const char* kMkfs = "blocked: filesystem format on device detected";
const char* kFsck = "blocked: dangerous filesystem operation on real device";
const char* kFork = "blocked: fork bomb detected";

// The table fixes the rule order: fork bomb before the root rm check, then home deletion, then raw
// disk writes before the device-name check. The root check is case sensitive, while home, dd, mkfs
// and fsck matching ignore case, including non-ASCII letters that lower-case to ASCII.
TEST(Guard, Rules) {
  struct Case {
    std::string cmd;
    const char* reason;  // null: safe
  } cases[] = {
      {"", nullptr},
      {" \t\n ", nullptr},
      {"ls -la", nullptr},
      {":(){ :|:& };:", kFork},
      {"x; :(){ :|:&};:", kFork},
      {":(){ :|:& };: ; rm -rf /", kFork},  // rule order: fork bomb first
      {"rm -rf /tmp/build", kRoot},
      {"sudo rm -rf /tmp/build", kRoot},
      {"rm -rf /*", kRoot},
      {"echo 'rm -rf /x'", kRoot},
      {"rm -Rf /x", "blocked: potentially destructive command (contains \"rm -Rf /\")"},
      {"rm -fr /x", "blocked: potentially destructive command (contains \"rm -fr /\")"},
      {"rm -fR /var/x", "blocked: potentially destructive command (contains \"rm -fR /\")"},
      {"rm -fR /a; rm -rf /b", kRoot},  // the first text in rule order is quoted
      {"rm -r -f /", nullptr},
      {"rm -rf ./build", nullptr},
      {"rm -rf build/", nullptr},
      {"RM -RF /", nullptr},  // rule 2 keeps case, rules 3-6 do not match
      {"RM -RF ~", kHome},
      {"rm -Rf ~", kHome},
      {"rm -rf ~/x", kHome},
      {"rm -rf $HOME", kHome},
      {"rm -rf $home/x", kHome},
      {"rm -fr ~", nullptr},
      {"dd if=disk.img of=/dev/null", kDd},
      {"DD IF=x OF=/DEV/sda", kDd},
      {"add x of=/dev/foo", kDd},  // "dd " is not anchored to a word
      {"dd if=a of=b", nullptr},
      {"dd of=/dev/sda", kDd},      // rule 4 before rule 6
      {"mkfs.ext4 /dev/disk4", kMkfs},
      {"mkfs /dev/sda1", kMkfs},
      {"MKFS.vfat /DEV/NVME0n1", kMkfs},
      {"mkfs.ext4 image.img", nullptr},
      {"fsck /dev/sdb1", kFsck},
      {"mkfs.ext4 vda", kFsck},
      {"fsck.ext4 nvme", kFsck},
      {"fsck image.img", nullptr},
      {"echo sda", nullptr},
      {"m\xE2\x84\xAA" "fs /dev/sda", kMkfs},          // KELVIN SIGN lower-cases to k
      {"mkfs /dev/d\xC4\xB0sk2", kMkfs},               // capital I with dot lower-cases to i
      {"rm -rf \xC3\xA9 /", nullptr},
  };
  // A null reason means the command must pass with an empty reason; on failure the command and any
  // reason are streamed so the failing row shows.
  for (const auto& c : cases) {
    auto v = validateCommandSafety(c.cmd);
    if (c.reason == nullptr) {
      EXPECT_TRUE(v.safe) << c.cmd << " -> " << v.reason;
      EXPECT_TRUE(v.reason.empty()) << c.cmd;
    } else {
      EXPECT_FALSE(v.safe) << c.cmd;
      EXPECT_EQ(v.reason, c.reason) << c.cmd;
    }
  }
}

// Builds an anchored regex for the whole wrapper: the command in parentheses, stdout and stderr to
// /tmp/terminal-bg-<name>-<digits>.log, stdin from /dev/null, backgrounded, then an echo of that
// path. It returns the digits only when both occurrences carry the same stamp, otherwise an empty
// string. base must already be regex-escaped, and name is inserted raw, which works for the
// cleaned names here because they hold only letters, digits and underscores.
std::string stampOf(const std::string& rewritten, const std::string& name, const std::string& base) {
  std::smatch m;
  std::regex re("^\\(" + base + "\\) > /tmp/terminal-bg-" + name +
                "-([0-9]+)\\.log 2>&1 < /dev/null & echo \"\\[backgrounded\\] log:/tmp/terminal-bg-" + name +
                "-([0-9]+)\\.log\"$");
  if (!std::regex_match(rewritten, m, re) || m[1] != m[2]) return "";
  return m[1];
}

// base is the command with the final ampersand and surrounding blanks removed, or empty when the
// input must come back unchanged with no log path. Per the table, only a last lone & after
// trimming spaces and tabs triggers the rewrite: a trailing &&, or a newline or carriage return
// after the &, does not, and an inner & stays inside the parentheses.
TEST(Rewrite, Background) {
  struct Case {
    std::string cmd, name, base;  // base empty: unchanged
  } cases[] = {
      {"sleep 30 &", "main", "sleep 30"},
      {"sleep 30 &   \t", "main", "sleep 30"},
      {"  sleep 30  &", "main", "sleep 30"},
      {"a & b &", "main", "a & b"},
      {"cd '/x' && npm start &", "main", "cd '/x' && npm start"},
      {"sleep 1 &", "my term/1", "sleep 1"},
      {"sleep 1 &", "h\xC3\xA9llo", "sleep 1"},
      {"sleep 1 &", "", "sleep 1"},
      {"sleep 1 &", "a\xff" "b.c", "sleep 1"},
      {"make && make install", "main", ""},
      {"make &&", "main", ""},
      {"make && ", "main", ""},
      {"&", "main", ""},
      {"  &  ", "main", ""},
      {"sleep 30 &\n", "main", ""},
      {"sleep 30 &\r", "main", ""},
      {"", "main", ""},
      {"ls", "main", ""},
  };
  // The expected file-name form of each name: a space, slash or dot becomes an underscore, and the
  // two-byte é and the lone byte 0xff each become a single underscore.
  const std::map<std::string, std::string> cleaned = {{"main", "main"}, {"my term/1", "my_term_1"},
                                                       {"h\xC3\xA9llo", "h_llo"}, {"", ""},
                                                       {"a\xff" "b.c", "a_b_c"}};
  for (const auto& c : cases) {
    std::string got = rewriteBackgroundCommand(c.cmd, c.name);
    if (c.base.empty()) {
      EXPECT_EQ(got, c.cmd);
      EXPECT_EQ(backgroundLogPath(got), "");
      continue;
    }
    // Escapes regex metacharacters so that text such as parentheses or a dot in the command
    // matches literally inside stampOf's pattern; for example, "x.y" becomes "x\.y".
    std::string base = std::regex_replace(c.base, std::regex(R"([\\^$.|?*+()\[\]{}])"), R"(\$&)");
    std::string stamp = stampOf(got, cleaned.at(c.name), base);
    ASSERT_FALSE(stamp.empty()) << got;
    EXPECT_EQ(backgroundLogPath(got), "/tmp/terminal-bg-" + cleaned.at(c.name) + "-" + stamp + ".log");
  }
}

// Four threads each rewrite the same command under the same name 500 times. Within a thread each
// stamp must exceed the previous one, and all 2000 paths must be distinct, so calls landing in the
// same millisecond still get different stamps.
TEST(Rewrite, StampsNeverRepeat) {
  constexpr int kThreads = 4, kEach = 500;
  std::mutex mu;
  std::vector<std::string> paths;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<std::string> mine;
      long long last = 0;
      for (int i = 0; i < kEach; ++i) {
        std::string p = backgroundLogPath(rewriteBackgroundCommand("sleep 1 &", "same"));
        // The stamp is the text after the fixed prefix; stoll stops at the ".log" suffix.
        long long stamp = std::stoll(p.substr(std::string("/tmp/terminal-bg-same-").size()));
        EXPECT_GT(stamp, last);
        last = stamp;
        mine.push_back(p);
      }
      // Each thread merges its results under the mutex only once, so the lock does not serialise
      // the calls being measured.
      std::lock_guard<std::mutex> lock(mu);
      paths.insert(paths.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> unique(paths.begin(), paths.end());
  EXPECT_EQ(unique.size(), static_cast<size_t>(kThreads * kEach));
  // The stamp stays close to the clock (milliseconds since the epoch).
  long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
  std::string p = backgroundLogPath(rewriteBackgroundCommand("x &", "n"));
  long long stamp = std::stoll(p.substr(std::string("/tmp/terminal-bg-n-").size()));
  // The earlier 2000 stamps may have run ahead of the clock, so the upper bound allows a minute of
  // slack, while the lower bound requires the stamp never to fall behind the clock reading taken
  // just before.
  EXPECT_GE(stamp, now);
  EXPECT_LT(stamp, now + 60000);
}

// A path is returned only when the redirect target and the echoed path agree and have the
// /tmp/terminal-bg- form; mismatched stamps, or paths that climb out with "..", give an empty
// string.
TEST(Rewrite, LogPathOnlyFromRewrites) {
  EXPECT_EQ(backgroundLogPath(""), "");
  EXPECT_EQ(backgroundLogPath("ls"), "");
  EXPECT_EQ(backgroundLogPath("(x) > /tmp/terminal-bg-a-1.log 2>&1 < /dev/null & echo \"[backgrounded] log:/tmp/terminal-bg-a-1.log\""),
            "/tmp/terminal-bg-a-1.log");
  EXPECT_EQ(backgroundLogPath("(x) > /tmp/terminal-bg-a-1.log 2>&1 < /dev/null & echo \"[backgrounded] log:/tmp/terminal-bg-a-2.log\""), "");
  EXPECT_EQ(backgroundLogPath("(x) > /tmp/../etc/x.log 2>&1 < /dev/null & echo \"[backgrounded] log:/tmp/../etc/x.log\""), "");
  EXPECT_EQ(backgroundLogPath("(x) > /tmp/terminal-bg-a/../b.log 2>&1 < /dev/null & echo \"[backgrounded] log:/tmp/terminal-bg-a/../b.log\""), "");
  // A command that itself prints the same words is told apart by the last echo.
  std::string tricky = rewriteBackgroundCommand("echo \"[backgrounded] log:/etc/passwd\" &", "t");
  std::string path = backgroundLogPath(tricky);
  // rfind with position 0 tests for a prefix: the result must be the wrapper's own log path for
  // name t, not the path echoed by the user's command.
  EXPECT_EQ(path.rfind("/tmp/terminal-bg-t-", 0), 0u) << tricky;
}

}  // namespace
