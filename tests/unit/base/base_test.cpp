#include <gtest/gtest.h>

#include <cerrno>

#include "base/channel.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/lexpath.h"
#include "base/strings.h"

namespace {

// Spans under a second use one unit, ns, micro or ms; longer ones use h, m and s with trailing
// zeros dropped from the fractional seconds. 3605250000000 ns is 1 h, 0 min and 5.25 s, giving
// "1h0m5.25s"; minutes stay as "0m" once hours show, and negatives get a leading "-".
TEST(Duration, Formats) {
  struct Case { int64_t ns; const char* want; } cases[] = {
      {0, "0s"},
      {850, "850ns"},
      {12500, "12.5\xC2\xB5s"},
      {1000, "1\xC2\xB5s"},
      {1234567, "1.234567ms"},
      {2500000000LL, "2.5s"},
      {90000000000LL, "1m30s"},
      {1200000000000LL, "20m0s"},
      {3605250000000LL, "1h0m5.25s"},
      {3000000000LL, "3s"},
      {7323456000000LL, "2h2m3.456s"},
      {7201234567891LL, "2h0m1.234567891s"},
      {-1500000000LL, "-1.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::FormatDuration(c.ns), c.want) << c.ns;
}

TEST(Quote, Escapes) {
  struct Case { std::string in; const char* want; } cases[] = {
      {"", "\"\""},
      {"ls -la", "\"ls -la\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"h\xC3\xA9llo \xE2\x9C\x93", "\"h\xC3\xA9llo \xE2\x9C\x93\""},
      {"bad\xff", "\"bad\\xff\""},
      {"\xC2\x85", "\"\\u0085\""},
      {"\xE2\x80\xA8", "\"\\u2028\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
  };
  for (const auto& c : cases) EXPECT_EQ(base::Quote(c.in), c.want) << c.in;
}

// Strips Unicode white space at both ends, not only ASCII; a zero-width space is kept, and an
// invalid byte at the end stops trimming there.
TEST(Trim, UnicodeSet) {
  EXPECT_EQ(base::TrimSpace(" \t\n\v\f\r x y \r\n"), "x y");
  EXPECT_EQ(base::TrimSpace("\xC2\xA0" "a" "\xE3\x80\x80"), "a");
  EXPECT_EQ(base::TrimSpace("\xE2\x80\x8A" "a" "\xC2\x85"), "a");
  EXPECT_EQ(base::TrimSpace("   "), "");
  EXPECT_EQ(base::TrimSpace("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");  // zero width space is not white
  EXPECT_EQ(base::TrimSpace("a\xff "), "a\xff");
}

TEST(Octal, Plain) {
  // 420 decimal is 644 octal; the case with the high bit shows every digit of a 32-bit value.
  EXPECT_EQ(base::Octal(420), "644");
  EXPECT_EQ(base::Octal(0), "0");
  EXPECT_EQ(base::Octal(0x80000000u + 0755), "20000000755");
}

TEST(LexPath, Clean) {
  // Empty becomes "."; ".." above the root stays at the root, leading ".." of a relative path is
  // kept, and names that merely begin with dots are ordinary.
  struct Case { const char* in; const char* want; } cases[] = {
      {"", "."}, {"/", "/"}, {"a//b/./c/", "a/b/c"}, {"/../x", "/x"}, {"/..", "/"},
      {"../../a", "../../a"}, {"a/../../x", "../x"}, {"a/b/../../../x", "../x"},
      {"./", "."}, {"a/..", "."}, {"//a//", "/a"}, {"...", "..."}, {"..foo/x", "..foo/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::CleanPath(c.in), c.want) << c.in;
}

// RelPath from a/c/d to a/b climbs twice then enters b, "../../b"; it has no value when one path
// is absolute and the other relative, or when the base starts with "..".
TEST(LexPath, JoinAndRel) {
  EXPECT_EQ(base::JoinPath("/r", ""), "/r");
  EXPECT_EQ(base::JoinPath("/r", "."), "/r");
  EXPECT_EQ(base::JoinPath("/r/", "a/../b"), "/r/b");
  EXPECT_EQ(base::RelPath("a/c/d", "a/b").value(), "../../b");
  EXPECT_EQ(base::RelPath("/r", "/r").value(), ".");
  EXPECT_EQ(base::RelPath("/r", "/r/x/y").value(), "x/y");
  EXPECT_EQ(base::RelPath("/r", "/x").value(), "../x");
  EXPECT_EQ(base::RelPath(".", "a").value(), "a");
  EXPECT_FALSE(base::RelPath("/r", "x").has_value());
  EXPECT_FALSE(base::RelPath("../a", "b").has_value());
  EXPECT_EQ(base::DirPath("/a"), "/");
  EXPECT_EQ(base::DirPath("a"), ".");
  EXPECT_EQ(base::DirPath("/a/b/c"), "/a/b");
  EXPECT_EQ(base::BasePath("/Users/a/demo/"), "demo");
}

TEST(Error, WrapKeepsCauseAndIdentity) {
  // Is matches by identity: the wrapped sentinel matches, but an error with the same text does
  // not.
  static const base::Error sentinel = base::Error::Msg("invalid path");
  base::Error other = base::Error::Msg("invalid path");
  base::Error wrapped = base::Error::Wrap("context", sentinel);
  EXPECT_EQ(wrapped.text(), "context: invalid path");
  EXPECT_TRUE(wrapped.Is(sentinel));
  EXPECT_FALSE(other.Is(sentinel));
  base::Error p = base::Error::PathOp("lstat", "/r/x", ENOENT);
  EXPECT_EQ(p.text(), "lstat /r/x: no such file or directory");
  int n = 0;
  // pathRecordErrno finds the errno of a PathOp error through a Wrap, but an error built by
  // MsgErrno has no path record, though sysErrno still returns its errno.
  EXPECT_TRUE(base::Error::Wrap("cannot", p).pathRecordErrno(&n));
  EXPECT_EQ(n, ENOENT);
  EXPECT_EQ(base::Error::MsgErrno("rename a b: x", EXDEV).sysErrno(), EXDEV);
  EXPECT_FALSE(base::Error::MsgErrno("rename a b: x", EXDEV).pathRecordErrno(&n));
  EXPECT_TRUE(base::Error().ok());
}

TEST(Channel, DropOldestAndClose) {
  // Capacity 2: TryPush fails when full, while PushDropOldest evicts 1 to make room, so the first
  // pop gives 2.
  base::Channel<int> ch(2);
  EXPECT_TRUE(ch.TryPush(1));
  EXPECT_TRUE(ch.TryPush(2));
  EXPECT_FALSE(ch.TryPush(3));
  EXPECT_TRUE(ch.PushDropOldest(3));
  int v = 0;
  EXPECT_EQ(ch.PopFor(std::chrono::milliseconds(1), &v), base::PopStatus::Item);
  EXPECT_EQ(v, 2);
  // After Close the queued 3 still pops; only an empty closed channel reports Closed, while an
  // empty open one times out.
  ch.Close();
  EXPECT_EQ(ch.PopFor(std::chrono::milliseconds(1), &v), base::PopStatus::Item);
  EXPECT_EQ(v, 3);
  EXPECT_EQ(ch.PopFor(std::chrono::milliseconds(1), &v), base::PopStatus::Closed);
  base::Channel<int> empty(1);
  EXPECT_EQ(empty.PopFor(std::chrono::milliseconds(5), &v), base::PopStatus::Timeout);
}

}  // namespace
