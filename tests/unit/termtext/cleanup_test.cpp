/*
 * Tests the cleanup steps that turn rendered terminal text into the shown transcript: stripping
 * prompt markers and reading exit codes from them, finding prompt separators, dropping echoed
 * commands, rewriting and prepending prompt lines, colouring prompts, and estimating tokens to cut
 * lines to a budget. Hand-written tables pin exact cases. Seeded random inputs compare each
 * function with the ones in ref, for both copied and moved-in text. The final snapshot runs the
 * steps in the order strip, echo, rewrite, prepend, colorize on one ls output.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "terminal/cleanup.h"
#include "unit/termtext/reference.h"

namespace {

using namespace terminal;

// The colour-on and reset sequences that colorizePrompts puts around a prompt.
const std::string G = "\x1b[32m", R = "\x1b[0m";

// Digits after the marker up to the first non-digit become the exit code ("12x" gives 12, leading
// zeros stay), and the text through the closing "__" goes. Only the first marker on a line is
// stripped; the last code wins and each stripped marker counts once. An empty code or a marker
// with no closing underscores keeps the carried-in code and count. Lines blank after stripping, a
// no-break space included, are removed with the trailing newline.
TEST(StripPrompt, Markers) {
  struct Case {
    std::string in, code0;
    int count0;
    std::string want, code;
    int count;
  } cases[] = {
      {"", "7", 3, "", "7", 3},
      {"__TAVRO_PROMPT__0__~/p$ ls", "", 0, "~/p$ ls", "0", 1},
      {"__TAVRO_PROMPT__127__/tmp$ ", "", 0, "/tmp$ ", "127", 1},
      {"__TAVRO_PROMPT____/tmp$ ", "", 0, "/tmp$ ", "", 0},
      {"__TAVRO_PROMPT____/tmp$ ", "4", 2, "/tmp$ ", "4", 2},
      {"__TAVRO_PROMPT__12x__d$ ", "", 0, "d$ ", "12", 1},
      {"abc__TAVRO_PROMPT__5", "", 0, "abc5", "", 0},
      {"out\n__TAVRO_PROMPT__0__  \nmore", "", 0, "out\nmore", "0", 1},
      {"__TAVRO_PROMPT__0__~$ \nx\n__TAVRO_PROMPT__2__~$ ", "", 0, "~$ \nx\n~$ ", "2", 2},
      {"__TAVRO_PROMPT__1__a$ __TAVRO_PROMPT__2__b$ ", "", 0, "a$ __TAVRO_PROMPT__2__b$ ", "1", 1},
      {"x__TAVRO_PROMPT__3__", "", 0, "x", "3", 1},
      {"__TAVRO_PROMPT__3__", "", 0, "", "3", 1},
      {"a\n\n  \n\t\nb\n", "", 0, "a\nb", "", 0},
      {"\n", "", 0, "", "", 0},
      {"  keep  \n\xC2\xA0\nx", "", 0, "  keep  \nx", "", 0},
      {"__TAVRO_PROMPT__00042__x$ ", "", 0, "x$ ", "00042", 1},
      {"_TAVRO_PROMPT__0__x", "", 0, "_TAVRO_PROMPT__0__x", "", 0},
  };
  for (const auto& c : cases) {
    StripResult r = stripPromptFromText(c.in, c.code0, c.count0);
    EXPECT_EQ(r.text, c.want) << testing::PrintToString(c.in);
    EXPECT_EQ(r.exitCode, c.code) << testing::PrintToString(c.in);
    EXPECT_EQ(r.promptCount, c.count) << testing::PrintToString(c.in);
  }
}

// The last-separator search returns the index of the last "$ ", "# " or "% " pair and its two
// characters; "$$ " gives 1 since only the second $ has a space after it, and an escape between $
// and space hides the pair. The first-separator search goes from the left, so "a # b $ c" gives 6
// and 2.
TEST(Separators, FindAndClassify) {
  struct Case {
    std::string line;
    int64_t last, first;
  } cases[] = {
      {"", -1, -1},         {"abc", -1, -1},     {"~/p$ ls", 3, 3},      {"a # b $ c", 6, 2},
      {"x% y# z$ ", 7, 1},  {"$$ ", 1, 1},       {"$", -1, -1},          {"echo a $ b", 7, 7},
      {"/tmp/x # y", 7, 7}, {"$\x1b[0m ", -1, -1}, {"100% done", 3, 3},
  };
  for (const auto& c : cases) {
    auto [k, sep] = findPromptSeparator(c.line);
    EXPECT_EQ(k, c.last) << c.line;
    if (k >= 0) {
      EXPECT_EQ(sep, c.line.substr(static_cast<size_t>(k), 2));
    } else {
      EXPECT_TRUE(sep.empty());
    }
    auto [f, fsep] = findFirstPromptSeparator(c.line);
    EXPECT_EQ(f, c.first) << c.line;
    if (f >= 0) {
      EXPECT_EQ(fsep, c.line.substr(static_cast<size_t>(f), 2));
    }
  }
  struct PathCase {
    std::string text;
    // A prompt path starts with ~ or /, or is an ASCII letter followed by a colon; a digit, a
    // multi-byte character or text like user@host:~ does not qualify.
    bool want;
  } paths[] = {{"~", true}, {"~/p", true}, {"/", true}, {"C:", true}, {"z:\\x", true}, {"1:", false},
               {"x", false}, {"", false}, {":", false}, {"user@host:~", false}, {"\xc3\xa9:", false}};
  for (const auto& p : paths) EXPECT_EQ(looksLikePromptPath(p.text), p.want) << p.text;

  // The command is read after the last separator, so "echo a $ b" compares only "b" and fails,
  // while a cd step joined by && is accepted even when neither command matches.
  struct CmdCase {
    std::string line, cmd, actual;
    bool want;
  } cmds[] = {
      {"~/p$ ls", "ls", "ls", true},
      {"~/p$ ", "ls", "ls", false},
      {"~/p$    ", "ls", "", false},
      {"ls", "ls", "ls", false},
      {"~/p$ cd /w && make", "ls", "", true},
      {"~/p$ cd /w", "ls", "", false},
      {"~/p$ make && cd x", "", "", true},
      {"~/p$ make && cdx", "", "", false},
      {"~/p$ x", "", "x", true},
      {"~/p$ echo a $ b", "echo a $ b", "", false},
      {"# ls -la", "ls", "", true},
  };
  for (const auto& c : cmds) EXPECT_EQ(looksLikePromptCommand(c.line, c.cmd, c.actual), c.want) << c.line;
}

// An echoed command line is removed only when the text also shows the command on a prompt line, so
// a bare "ls" alone stays. Matching trims spaces and needs the whole line, keeping "lsx" and "ls
// -l". With an empty command, a line holding both Write-Output and Get-Location is dropped.
TEST(Cleanup, Steps) {
  // stripInjectedEcho
  EXPECT_EQ(stripInjectedEcho("~/p$ ls\nls\na.txt", "ls", "ls"), "~/p$ ls\na.txt");
  EXPECT_EQ(stripInjectedEcho("ls\na.txt", "ls", "ls"), "ls\na.txt");
  EXPECT_EQ(stripInjectedEcho("  ls  \n~/p$ ls\n", "ls", "ls"), "~/p$ ls");
  EXPECT_EQ(stripInjectedEcho("~/p$ ls\ncd /w && ls\nx", "ls", "cd /w && ls"), "~/p$ ls\nx");
  EXPECT_EQ(stripInjectedEcho("Write-Output x Get-Location\nkeep", "", ""), "keep");
  EXPECT_EQ(stripInjectedEcho("Write-Output only\nkeep", "", ""), "Write-Output only\nkeep");
  EXPECT_EQ(stripInjectedEcho("", "ls", "ls"), "");
  EXPECT_EQ(stripInjectedEcho("a\n\n \nb", "", ""), "a\nb");
  EXPECT_EQ(stripInjectedEcho("~/p$ ls\nlsx\nls -l", "ls", "ls"), "~/p$ ls\nlsx\nls -l");

  // rewritePromptLine
  EXPECT_EQ(rewritePromptLine("~/p$ cd /w && ls", "ls", "cd /w && ls"), "~/p$ ls");
  // The first prompt line showing the actual command is rewritten to the requested one, even on a
  // later line, and later repeats stay; a requested command containing a separator, as "echo a $
  // b" does, leaves the line as it is.
  EXPECT_EQ(rewritePromptLine("~/p$ cd /w && echo a $ b", "echo a $ b", "cd /w && echo a $ b"),
            "~/p$ cd /w && echo a $ b");
  EXPECT_EQ(rewritePromptLine("out\n~/p$ cd /w && ls\n~/p$ cd /w && ls", "ls", "cd /w && ls"),
            "out\n~/p$ ls\n~/p$ cd /w && ls");
  EXPECT_EQ(rewritePromptLine("~/p$ \n/w$ ls -la", "ls", "ls -la"), "~/p$ \n/w$ ls");
  EXPECT_EQ(rewritePromptLine("~/p$ x", "", "x"), "~/p$ x");
  EXPECT_EQ(rewritePromptLine("", "ls", "ls"), "");
  // A background wrapper around the command collapses back to the requested "sleep 1 &".
  EXPECT_EQ(rewritePromptLine("~/p$ (sleep 1) > /tmp/terminal-bg-main-1.log 2>&1 < /dev/null & echo \"x\"",
                              "sleep 1 &", "(sleep 1) > /tmp/terminal-bg-main-1.log 2>&1 < /dev/null & echo \"x\""),
            "~/p$ sleep 1 &");

  // prependPromptToCommand
  EXPECT_EQ(prependPromptToCommand("ls\na.txt\n~/p$ ", "ls", "ls"), "~/p$ ls\na.txt\n~/p$ ");
  // When the text opens with the command, leading blank lines aside, it gets the last bare
  // prompt's text; with no bare prompt, another first line or a prompt already there, nothing
  // changes. Matching uses the actual command but writes the requested one.
  EXPECT_EQ(prependPromptToCommand("\n  \nls\na.txt\n/q$ \n~/p$ \t", "ls", "ls"), "\n  \n~/p$ ls\na.txt\n/q$ \n~/p$ \t");
  EXPECT_EQ(prependPromptToCommand("cd /w && ls\n/w$ ", "ls", "cd /w && ls"), "/w$ ls\n/w$ ");
  EXPECT_EQ(prependPromptToCommand("ls\na.txt", "ls", "ls"), "ls\na.txt");
  EXPECT_EQ(prependPromptToCommand("ls\n/w$ x", "ls", "ls"), "ls\n/w$ x");
  EXPECT_EQ(prependPromptToCommand("~/p$ ls\n~/p$ ", "ls", "ls"), "~/p$ ls\n~/p$ ");
  EXPECT_EQ(prependPromptToCommand("echo\n/w$ ", "ls", "ls"), "echo\n/w$ ");
  EXPECT_EQ(prependPromptToCommand("ls\n$ ", "ls", "ls"), "$ ls\n$ ");
  EXPECT_EQ(prependPromptToCommand("ls\na$ \nb$ c", "ls", "ls"), "a$ ls\na$ \nb$ c");

  // colorizePrompts
  EXPECT_EQ(colorizePrompts("~/p$ ls"), G + "~/p$ " + R + "ls");
  // Only a separator pair counts, so a > prompt stays plain, and a prefix that is not a path, such
  // as x, is not coloured. On a coloured line every escape is removed first, even after the
  // prompt; a line without a prompt keeps its escapes.
  EXPECT_EQ(colorizePrompts("C:\\x> dir"), "C:\\x> dir");
  EXPECT_EQ(colorizePrompts("x$ y"), "x$ y");
  EXPECT_EQ(colorizePrompts("/tmp/x # y"), G + "/tmp/x # " + R + "y");
  EXPECT_EQ(colorizePrompts("\x1b[1m~/p\x1b[0m$ ls \x1b[31mred"), G + "~/p$ " + R + "ls red");
  EXPECT_EQ(colorizePrompts("~/p$\x1b[0m ls"), G + "~/p$ " + R + "ls");
  EXPECT_EQ(colorizePrompts("\x1b[31mplain\x1b[0m"), "\x1b[31mplain\x1b[0m");
  EXPECT_EQ(colorizePrompts("  ~/p% x\n\nC: y# z"), G + "  ~/p% " + R + "x\n\n" + G + "C: y# " + R + "z");
  EXPECT_EQ(colorizePrompts(""), "");
}

// Whole lines are taken until the next would overrun the budget; "front" in any letter case takes
// them from the end, any other value from the start. A budget of 0 or less means no limit, and 1
// keeps nothing since "a b" costs 2. Empty lines cost nothing, so from the end a budget of 2 takes
// "", "b c" and the "" before it.
TEST(Truncate, Budget) {
  std::vector<std::string> lines = {"a b", "c d", "e"};
  using V = std::vector<std::string>;
  EXPECT_EQ(truncateLines(lines, 3, ""), (V{"a b"}));
  EXPECT_EQ(truncateLines(lines, 3, "front"), (V{"c d", "e"}));
  EXPECT_EQ(truncateLines(lines, 3, "FRONT"), (V{"c d", "e"}));
  EXPECT_EQ(truncateLines(lines, 3, "Front"), (V{"c d", "e"}));
  EXPECT_EQ(truncateLines(lines, 3, "back"), (V{"a b"}));
  EXPECT_EQ(truncateLines(lines, 3, "end"), (V{"a b"}));
  EXPECT_EQ(truncateLines(lines, 0, ""), lines);
  EXPECT_EQ(truncateLines(lines, -5, "front"), lines);
  EXPECT_EQ(truncateLines(lines, 1, ""), (V{}));
  EXPECT_EQ(truncateLines(lines, 5, ""), lines);
  EXPECT_EQ(truncateLines({"", "a", "", "b c", ""}, 1, ""), (V{"", "a", ""}));
  EXPECT_EQ(truncateLines({"", "a", "", "b c", ""}, 2, "front"), (V{"", "b c", ""}));
  EXPECT_EQ(truncateLines({}, 10, ""), (V{}));

  struct Case {
    std::string line;
    int64_t want;
  } cases[] = {
      {"", 0},
      {"      ", 2},
      {" ", 1},
      {"    ", 1},
      {"     ", 2},
      {"word", 1},
      {"two words", 2},
      {"  lead and trail  ", 3},
      {"a\tb\nc\vd\fe\rf", 6},
      {"\xe6\x97\xa5\xe6\x9c\xac\xe3\x80\x80\xe8\xaa\x9e", 2},  // ideographic space splits words
      {"\xC2\xA0\xC2\xA0\xC2\xA0\xC2\xA0\xC2\xA0", 2},           // five code points of white space
      {"x\xC2\x85y\xE2\x80\x83z", 3},
      {"0123456789abcdef 0123456789abcdef 0123456789", 3},
      {"                0123456789abcdef                x", 2},
      {"\xff\xfe", 1},
  };
  // Each case must match both its fixed count and the reference counter.
  for (const auto& c : cases) {
    EXPECT_EQ(estimateTokens(c.line), c.want) << testing::PrintToString(c.line);
    EXPECT_EQ(estimateTokens(c.line), ref::tokens(c.line)) << testing::PrintToString(c.line);
  }
}

// The fixed seed makes failures repeat; pieces mix ASCII, multi-byte white space, long runs and
// stray bytes, up to 59 per line.
TEST(Truncate, EstimateMatchesReferenceOnLongLines) {
  const std::string pieces[] = {"a", "bc ", " ", "\t", "\xC2\xA0", "\xE3\x80\x80", "\xE2\x80\x83", "\xE2\x81\x9F",
                                "\xe6\x97\xa5", "\xff", "\x80", "\xC2\xA9", "\xE2\x94\x81", "0123456789abcdef",
                                "                ", "\xC2\x85", "\xE1\x9A\x80", "\xF0\x9F\x98\x80"};
  std::mt19937 rng(77);
  for (int iter = 0; iter < 8000; ++iter) {
    std::string line;
    int n = static_cast<int>(rng() % 60);
    for (int k = 0; k < n; ++k) line += pieces[rng() % std::size(pieces)];
    ASSERT_EQ(estimateTokens(line), ref::tokens(line)) << testing::PrintToString(line);
  }
}

// The overload that takes the lines over must cut like the copying one; budgets from -5 to 34 also
// reach the no-limit case.
TEST(Truncate, HandedOverLinesGiveTheSameCut) {
  std::mt19937 rng(5);
  for (int iter = 0; iter < 500; ++iter) {
    std::vector<std::string> lines;
    int n = static_cast<int>(rng() % 30);
    for (int k = 0; k < n; ++k) lines.push_back(std::string(rng() % 3, ' ') + std::string(rng() % 5, 'w') + " x");
    int32_t budget = static_cast<int32_t>(rng() % 40) - 5;
    for (const char* from : {"front", "", "back"}) {
      std::vector<std::string> copy = lines;
      ASSERT_EQ(truncateLines(std::move(copy), budget, from), truncateLines(lines, budget, from));
    }
  }
}

// Random texts built from the pieces that matter to the rules.
std::string randomText(std::mt19937& rng) {
  // Newline appears three times so texts split into several lines more often.
  static const std::string pieces[] = {
      "~/p$ ", "/w$ ", "$ ", "# ", "% ", "$", " ", "  ", "\t", "\xC2\xA0", "\xE3\x80\x80", "\n", "\n", "\n",
      "ls", "ls -la", "cd /w && ls", "cd ", "&&", "echo a $ b", "a.txt", "x", "C:", "C:\\x> ",
      "__TAVRO_PROMPT__", "0", "12", "__", "x__", "Write-Output", "Get-Location", "\x1b[32m", "\x1b[0m",
      "\x1b[1", "\x1b", "~", "/", "\xe6\x97\xa5", "\xff"};
  std::string s;
  int n = static_cast<int>(rng() % 40);
  for (int k = 0; k < n; ++k) s += pieces[rng() % std::size(pieces)];
  return s;
}

// Code "9" and count 1 are carried in, so texts without a usable marker must pass them through
// unchanged.
TEST(Cleanup, MatchesReferenceOnRandomInput) {
  std::mt19937 rng(2024);
  const std::pair<std::string, std::string> commands[] = {
      {"ls", "ls"}, {"ls", "cd /w && ls"}, {"", ""}, {"echo a $ b", "cd /w && echo a $ b"}, {"x", ""}, {"ls -la", "ls -la"}};
  for (int iter = 0; iter < 6000; ++iter) {
    std::string text = randomText(rng);
    const auto& [cmd, actual] = commands[rng() % std::size(commands)];
    StripResult got = stripPromptFromText(text, "9", 1);
    ref::Strip want = ref::stripPrompt(text, "9", 1);
    ASSERT_EQ(got.text, want.text) << testing::PrintToString(text);
    ASSERT_EQ(got.exitCode, want.exitCode) << testing::PrintToString(text);
    ASSERT_EQ(got.promptCount, want.count) << testing::PrintToString(text);
    ASSERT_EQ(stripInjectedEcho(text, cmd, actual), ref::echo(text, cmd, actual))
        << testing::PrintToString(text) << " cmd=" << cmd << " actual=" << actual;
    ASSERT_EQ(rewritePromptLine(text, cmd, actual), ref::rewrite(text, cmd, actual))
        << testing::PrintToString(text) << " cmd=" << cmd << " actual=" << actual;
    ASSERT_EQ(prependPromptToCommand(text, cmd, actual), ref::prepend(text, cmd, actual))
        << testing::PrintToString(text) << " cmd=" << cmd << " actual=" << actual;
    ASSERT_EQ(colorizePrompts(text), ref::colorize(text)) << testing::PrintToString(text);
    // The versions that take the text over give the same results.
    ASSERT_EQ(stripPromptFromText(std::string(text), "9", 1).text, want.text);
    ASSERT_EQ(stripInjectedEcho(std::string(text), cmd, actual), ref::echo(text, cmd, actual));
    ASSERT_EQ(rewritePromptLine(std::string(text), cmd, actual), ref::rewrite(text, cmd, actual));
    ASSERT_EQ(prependPromptToCommand(std::string(text), cmd, actual), ref::prepend(text, cmd, actual));
    ASSERT_EQ(colorizePrompts(std::string(text)), ref::colorize(text));
    // Line-level functions are compared on each line of the reference split.
    for (const auto& line : ref::split(text)) {
      ASSERT_EQ(findPromptSeparator(line).first, ref::lastSep(line)) << line;
      ASSERT_EQ(findFirstPromptSeparator(line).first, ref::firstSep(line)) << line;
      ASSERT_EQ(looksLikePromptCommand(line, cmd, actual), ref::promptCommand(line, cmd, actual)) << line;
      ASSERT_EQ(estimateTokens(line), ref::tokens(line)) << testing::PrintToString(line);
    }
  }
}

// Five hundred lines put the text far beyond the small-string buffer, so an equal data() pointer
// shows each step handed back the same buffer without copying.
TEST(Cleanup, TextHandedOverComesBackWhenUnchanged) {
  std::string t;
  for (int i = 0; i < 500; ++i) t += "plain output line " + std::to_string(i) + "\n";
  t += "last";
  const char* storage = t.data();
  StripResult s = stripPromptFromText(std::move(t), "", 0);
  EXPECT_EQ(s.text.data(), storage);
  std::string u = stripInjectedEcho(std::move(s.text), "ls", "ls");
  u = rewritePromptLine(std::move(u), "ls", "ls");
  u = prependPromptToCommand(std::move(u), "ls", "ls");
  u = colorizePrompts(std::move(u));
  EXPECT_EQ(u.data(), storage);
  // A step that changes the text returns new text and leaves the rest alone.
  std::string v = "~/p$ ls\nls\na.txt";
  EXPECT_EQ(stripInjectedEcho(std::move(v), "ls", "ls"), "~/p$ ls\na.txt");
}

// Stripping gives "ls\na.txt\n~/p$ " with code 0, echo and rewrite change nothing, prepending
// turns the first line into "~/p$ ls", and colouring wraps both prompts.
TEST(Cleanup, FullSnapshotOfLsInHomeProject) {
  const std::string rendered = "ls\na.txt\n__TAVRO_PROMPT__0__~/p$ ";
  StripResult s = stripPromptFromText(rendered, "", 0);
  EXPECT_EQ(s.exitCode, "0");
  EXPECT_EQ(s.promptCount, 1);
  std::string t = stripInjectedEcho(s.text, "ls", "ls");
  t = rewritePromptLine(t, "ls", "ls");
  t = prependPromptToCommand(t, "ls", "ls");
  t = colorizePrompts(t);
  EXPECT_EQ(t, G + "~/p$ " + R + "ls\na.txt\n" + G + "~/p$ " + R);
}

}  // namespace
