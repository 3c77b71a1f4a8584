/*
 * Tests terminal::processTerminalOutput, which renders raw terminal output as screen text at a
 * given column width. It also tests filterTerminalOutput and stripANSI, which remove OSC and CSI
 * sequences. Every result is also compared with the matching function in the ref namespace, so the
 * table cases fix exact outputs and the seeded random tests check agreement on inputs nobody wrote
 * by hand. The rendering cases cover overwriting by carriage return and backspace, wrapping,
 * erases, cursor moves with odd or out-of-range counts, kept SGR codes, dropped blank rows, NUL,
 * control and non-ASCII bytes, and the scrollback and size limits.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "terminal/screen.h"
#include "unit/termtext/reference.h"

namespace {

using terminal::filterTerminalOutput;
using terminal::processTerminalOutput;
using terminal::stripANSI;

// Builds the string from an explicit length so embedded NUL bytes survive; the const char*
// constructor would stop at the first one.
std::string S(const char* s, size_t n) { return std::string(s, n); }

// Each case gives raw output, a width and the expected screen. A width of zero or below means no
// wrapping, as the abcdefg cases at 0 and -3 show. Blank rows are dropped, SGR sequences stay with
// the text they colour, and cursor and mode sequences are acted on or removed. Escapes that are
// cut off at the end, and the non-CSI ESC ( and ESC = forms, are kept as typed.
TEST(Screen, Rendering) {
  struct Case {
    std::string in;
    int cols;
    std::string want;
  } cases[] = {
      {"", 80, ""},
      {"hello", 80, "hello"},
      {"10%\r50%\r100%\ndone", 80, "100%\ndone"},
      {"abc\rX", 80, "Xbc"},
      {"abc\bX", 80, "abX"},
      {"\b\bX", 80, "X"},
      {"a\n\nb", 80, "a\nb"},
      {"a\n   \nb", 80, "a\nb"},
      {"a\n\t \xC2\xA0\nb", 80, "a\nb"},
      {"abcdefg", 5, "abcde\nfg"},
      {"abcdefg", 0, "abcdefg"},
      {"abcdefg", -3, "abcdefg"},
      {"abcde\rX", 5, "abcde\nX"},  // the wrap happens right after the fifth cell
      {"old\x1b[2Jnew", 80, "old\nnew"},
      {"old\x1b[3Jnew", 80, "old\nnew"},
      {"a\nb\x1b[2J", 80, "a\nb"},
      {"abcdef\r12\x1b[K", 80, "12"},
      {"abcdef\r12\x1b[0K", 80, "12"},
      {"abcdef\r12\x1b[1K", 80, "  cdef"},
      {"abc\x1b[2Kx", 80, "   x"},
      {"abc\x1b[7K", 80, "abc"},
      {"\x1b[31mred\x1b[0m done", 80, "\x1b[31mred\x1b[0m done"},
      {"x\x1b[0m", 80, "x"},
      {"a\x1b[0m\nb", 80, "a\n\x1b[0mb"},
      {"\x1b[31m\x1b[1mab", 80, "\x1b[31m\x1b[1mab"},
      {"\x1b[31m\x1b[3Cx", 80, "   \x1b[31mx"},
      {"\x1b[31mab\rX", 80, "Xb"},
      {"\x1b[41m   ", 80, "\x1b[41m   "},  // blank but coloured: kept
      {"\x1b[5;10Hx", 80, "         x"},
      {"ab\x1b[0Ax", 80, "abx"},
      {"ab\x1b[0Cx", 80, "abx"},
      {"ab\ncd\x1b[0Gx", 80, "ab\nxd"},
      {"ab\ncd\x1b[0;0Hx", 80, "xb\ncd"},
      {"ab\ncd\x1b[Hx", 80, "xb\ncd"},
      {"ab\ncd\x1b[2fx", 80, "ab\nxd"},
      {"ab\ncd\x1b[1;2;9Hx", 80, "ax\ncd"},
      {"ab\ncd\x1b[1;Hx", 80, "xb\ncd"},
      {"ab\x1b[12", 80, "ab\x1b[12"},
      {"ab\x1b[", 80, "ab\x1b["},
      {"ab\x1b", 80, "ab\x1b"},
      {"\x1b(B", 80, "\x1b(B"},
      {"\x1b=", 80, "\x1b="},
      {"\x1b[?25lhidden\x1b[?25h", 80, "hidden"},
      {"a\x1b[6nb\x1b[>c\x1b[1;24r", 80, "ab"},
      {"ab\x1b[1;2Dx", 80, "ax"},   // unparsable count: default 1
      {"abc\x1b[+2Dx", 80, "axc"},
      {"abc\x1b[-2Dx", 80, "abc  x"},  // a negative count moves the other way
      {"ab\x1b[-5Cx", 80, "xb"},       // never left of column 0
      {"\x1b[-1Ax", 80, "x"},
      {"a\x1b[-1Bx", 80, "ax"},
      {"ab\x1b[99999999999999999999Dx", 80, "ax"},  // out of the 64-bit range: default 1
      {"a\x1b[3Bb", 80, "a\n b"},
      {"a\nb\x1b[5Ac", 80, "ac\nb"},  // the column stays
      {"\x1b[10Cx", 5, "          x"},  // a row may be longer than the width
      {"abc\ndef\x1b[1;2H\x1b[J", 80, "a"},
      {"abc\ndef\x1b[1;2H\x1b[0J", 80, "a"},
      {"abc\ndef\x1b[2;2H\x1b[1J", 80, " ef"},
      {"abc\ndef\x1b[2;2H\x1b[1J\x1b[1;1Hz", 80, "z\n ef"},
      {"abc\x1b[9J", 80, "abc"},
      {"a\tb", 80, "a\tb"},
      {S("a\0b", 3), 80, "ab"},
      {S("\0\0", 2), 80, ""},
      {"a\x07" "b\x7f", 80, "a\x07" "b\x7f"},
      {"a\xff" "b", 80, "a\xEF\xBF\xBD" "b"},
      {"\xe2\x82", 80, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xe2\x82\xac", 80, "\xe2\x82\xac"},
      {"\xe6\x97\xa5\xe6\x9c\xac", 1, "\xe6\x97\xa5\n\xe6\x9c\xac"},  // one cell per code point
      {"\xed\xa0\x80", 80, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is three bad bytes
      {"ab\x1b[1\n2mc", 80, "ab\x1b[1\n2mc"},  // an SGR with a line feed inside goes with c
  };
  // Each case is checked twice: once against its written expectation, and once against
  // ref::screen.
  for (const auto& c : cases) {
    std::string got = processTerminalOutput(c.in, c.cols);
    EXPECT_EQ(got, c.want) << testing::PrintToString(c.in) << " cols=" << c.cols;
    // Ties the implementation to ref::screen on the same input, so a change in either one shows up
    // here even when the expectation still matches.
    EXPECT_EQ(got, ref::screen(c.in, c.cols)) << "reference disagrees: " << testing::PrintToString(c.in);
  }
}

// Each of the 2100 clears pushes one line into scrollback. With 2000 lines kept, L0 to L99 fall
// off, which leaves L100 through L2099 followed by the visible row final: 2001 lines in all.
TEST(Screen, ScrollbackKeepsLast2000Lines) {
  std::string in;
  for (int i = 0; i < 2100; ++i) in += "L" + std::to_string(i) + "\x1b[2J";
  in += "final";
  std::string got = processTerminalOutput(in, 80);
  // ref::split breaks the rendered text into lines so the count and the boundary lines can be
  // checked.
  auto lines = ref::split(got);
  ASSERT_EQ(lines.size(), 2001u);
  EXPECT_EQ(lines.front(), "L100");
  EXPECT_EQ(lines[1999], "L2099");
  EXPECT_EQ(lines.back(), "final");
  EXPECT_EQ(got, ref::screen(in, 80));
}

// Builds 300 screens of 20 lines, each ended by home and clear, which sends 6000 lines through
// scrollback. Only agreement with the reference is checked. The width is 500 so that no line
// wraps.
TEST(Screen, ScrollbackWithManyLinesPerClear) {
  std::string in;
  for (int i = 0; i < 300; ++i) {
    for (int k = 0; k < 20; ++k) in += "s" + std::to_string(i) + "." + std::to_string(k) + "\r\n";
    in += "\x1b[H\x1b[2J";
  }
  in += "\x1b[31mtail";
  EXPECT_EQ(processTerminalOutput(in, 500), ref::screen(in, 500));
}

TEST(Screen, LargePositionsRenderExactly) {
  // Position 10000;10000 is one-based, so x lands after 9999 spaces; the 9999 blank rows above it
  // are dropped like any other blank row.
  std::string got = processTerminalOutput("\x1b[10000;10000Hx", 0);
  EXPECT_EQ(got, std::string(9999, ' ') + "x");
  got = processTerminalOutput("a\x1b[9999Cb\x1b[10000Gc", 500);
  EXPECT_EQ(got, ref::screen("a\x1b[9999Cb\x1b[10000Gc", 500));
  // Rows reached by line feeds are not limited.
  std::string lf(30000, '\n');
  // After 30000 line feeds, b sits far down the screen. Moving three rows up writes c at column 1,
  // and the empty rows in between are dropped, which leaves a, c, b.
  EXPECT_EQ(processTerminalOutput("a" + lf + "b\x1b[3Ac", 80), "a\n c\nb");
}

TEST(Screen, CursorMovesAreCapped) {
  // Moves stop at index 16383; text written there goes on as usual.
  EXPECT_EQ(processTerminalOutput("\x1b[9223372036854775807Cx", 0), std::string(16383, ' ') + "x");
  EXPECT_EQ(processTerminalOutput("\x1b[20000Gx", 0), std::string(16383, ' ') + "x");
  // Negative counts reverse direction, so D with the most negative count moves right until it
  // reaches the cap.
  EXPECT_EQ(processTerminalOutput("\x1b[-9223372036854775808Dx", 0), std::string(16383, ' ') + "x");
  // A with the most negative count moves down to row 16383; H then returns to the top for y, and
  // the blank rows between are dropped.
  EXPECT_EQ(processTerminalOutput("\x1b[-9223372036854775808Ax\x1b[Hy", 0), "y\nx");
  // The second 20000C starts past the cap, at index 16385, and does not pull the cursor back, so c
  // follows b directly.
  std::string twice = processTerminalOutput("\x1b[20000Cab\x1b[20000Cc", 0);
  EXPECT_EQ(twice, std::string(16383, ' ') + "abc");
}

TEST(Screen, UnpaidCellsAreBudgeted) {
  // Each line asks for 16,000 blank cells; after about half a million the
  // writes land at the end of their rows instead.
  std::string in;
  // Each of the 1000 rows jumps to column 16000. Only the first few dozen rows get their 15999
  // blanks before the budget runs out; every later row collapses to a bare x.
  for (int i = 0; i < 1000; ++i) in += "\x1b[16000Gx\n";
  std::string got = processTerminalOutput(in, 0);
  auto lines = ref::split(got);
  ASSERT_EQ(lines.size(), 1000u);
  EXPECT_EQ(lines.front(), std::string(15999, ' ') + "x");
  EXPECT_EQ(lines.back(), "x");
  // Keeps the rendered text under 2 MiB (2 << 20 bytes), well below the 16 million bytes that 1000
  // fully padded rows would need.
  EXPECT_LT(got.size(), 2u << 20);
  // Rows skipped over by a jump are budgeted too: after the budget is spent
  // each x lands on the first row instead of 16,000 rows down.
  in.clear();
  // Each round moves 16000 rows down, writes x and clears. Scrollback keeps only 2000 of the 3000
  // cleared screens, and the last line of what remains is a bare x on the first row.
  for (int i = 0; i < 3000; ++i) in += "\x1b[16000Bx\x1b[2J";
  got = processTerminalOutput(in, 0);
  auto xs = ref::split(got);
  EXPECT_EQ(xs.size(), 2000u);
  EXPECT_EQ(xs.back(), "x");
}

// Seeded fuzzing: builds 2000 inputs from the pieces below, which include partial escapes, bad
// bytes and a NUL, and compares each rendering with ref::screen. The fixed seed makes any failure
// repeat exactly.
TEST(Screen, MatchesReferenceOnRandomInput) {
  const std::string pieces[] = {"a", "bc", "xyz ", " ", "\t", "\r", "\n", "\r\n", "\b", "\x1b", "[",
                          "\x1b[", "\x1b[K", "\x1b[1K", "\x1b[2K", "\x1b[J", "\x1b[1J", "\x1b[2J",
                          "\x1b[3J", "\x1b[A", "\x1b[2A", "\x1b[B", "\x1b[3B", "\x1b[C", "\x1b[4C",
                          "\x1b[D", "\x1b[2D", "\x1b[G", "\x1b[7G", "\x1b[H", "\x1b[3;4H", "\x1b[2;f",
                          "\x1b[0m", "\x1b[31m", "\x1b[1;32m", "\x1b[?25l", "\x1b[-2C", "\x1b[-1A",
                          "\x1b[x", "\x1b[5X", "\x1b]0;t\x07", "\xc3\xa9", "\xe6\x97\xa5", "\xff",
                          "\xe2\x82", "\xf0\x9f\x98\x80", std::string("\0", 1), "\x7f",
                          "0123456789abcdefghij", "$ ", "\x1b[1", "9;"};
  std::mt19937 rng(12345);
  for (int iter = 0; iter < 2000; ++iter) {
    std::string in;
    int n = 1 + static_cast<int>(rng() % 60);
    for (int k = 0; k < n; ++k) {
      in += pieces[rng() % std::size(pieces)];
    }
    // Widths run from -1 to 10, so both the no-wrap case and very narrow wrapping are covered.
    int cols = static_cast<int>(rng() % 12) - 1;
    ASSERT_EQ(processTerminalOutput(in, cols), ref::screen(in, cols))
        << testing::PrintToString(in) << " cols=" << cols;
  }
}

TEST(Screen, MatchesReferenceWhenRowsMoveAround) {
  // Many rows grown out of order make the cell pool relocate and compact.
  std::mt19937 rng(7);
  // Runs 10 rounds of 400 one-letter runs at random positions, with occasional line and screen
  // erases, and renders each round at widths 0 and 100.
  for (int iter = 0; iter < 10; ++iter) {
    std::string in;
    for (int k = 0; k < 400; ++k) {
      int row = 1 + static_cast<int>(rng() % 40), col = 1 + static_cast<int>(rng() % 120);
      in += "\x1b[" + std::to_string(row) + ";" + std::to_string(col) + "H";
      in += std::string(1 + rng() % 30, static_cast<char>('a' + rng() % 26));
      if (rng() % 50 == 0) in += "\x1b[2K";
      if (rng() % 80 == 0) in += "\x1b[J";
      if (rng() % 80 == 0) in += "\x1b[1J";
      if (rng() % 40 == 0) in += "\x1b[1K";
      if (rng() % 200 == 0) in += "\x1b[2J";
    }
    ASSERT_EQ(processTerminalOutput(in, 0), ref::screen(in, 0)) << iter;
    ASSERT_EQ(processTerminalOutput(in, 100), ref::screen(in, 100)) << iter;
  }
}

// An OSC sequence ends at BEL or at ESC backslash, and one that never ends removes everything
// after its start. An ESC inside an OSC that is not followed by backslash does not end it. CSI
// sequences, a lone ESC and an ESC backslash outside an OSC pass through.
TEST(Filter, RemovesOsc) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"\x1b]0;title\x07text", "text"},
      {"\x1b]0;title", ""},
      {"a\x1b]0;title\x1b\\b", "ab"},
      {"a\x1b]8;;http://x\x07link\x1b]8;;\x07!", "alink!"},
      {"a\x1b]x\x07", "a"},
      {"a\x1b]", "a"},
      {"a\x1b]\x1b", "a"},
      {"a\x1b\\b\x1b[31mc\x1b", "a\x1b\\b\x1b[31mc\x1b"},
      {"a\x1b]x\x1b]y\x07z", "az"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filterTerminalOutput(c.in), c.want) << testing::PrintToString(c.in);
    EXPECT_EQ(filterTerminalOutput(c.in), ref::filter(c.in));
  }
}

// CSI sequences are removed, including an unfinished one at the end; OSC sequences and an ESC not
// followed by [ stay as they are.
TEST(StripANSI, RemovesCsi) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"\x1b[1;32mok\x1b[0m", "ok"},
      {"a\x1b[12", "a"},
      {"a\x1b[", "a"},
      {"\x1b]0;x\x07y", "\x1b]0;x\x07y"},
      {"a\x1b" "b", "a\x1b" "b"},
      {"\x1b[?25lx\x1b[38;5;208my", "xy"},
      {"$\x1b[0m x", "$ x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stripANSI(c.in), c.want) << testing::PrintToString(c.in);
    EXPECT_EQ(stripANSI(c.in), ref::stripANSI(c.in));
  }
}

// Builds 5000 seeded inputs of 0 to 79 pieces from OSC, CSI and terminator fragments, and checks
// each input against both reference functions.
TEST(FilterAndStrip, MatchReferenceOnRandomInput) {
  const char* pieces[] = {"a", "\x1b", "]", "[", "\x07", "\\", "m", "0;", "1", " ", "\n", "\xc3\xa9"};
  std::mt19937 rng(99);
  for (int iter = 0; iter < 5000; ++iter) {
    std::string in;
    int n = static_cast<int>(rng() % 80);
    for (int k = 0; k < n; ++k) in += pieces[rng() % std::size(pieces)];
    ASSERT_EQ(filterTerminalOutput(in), ref::filter(in)) << testing::PrintToString(in);
    ASSERT_EQ(stripANSI(in), ref::stripANSI(in)) << testing::PrintToString(in);
  }
}

}  // namespace
