// Straightforward versions of the text pipeline, written line by line from
// the rules with no attention to speed: the optimised functions must agree
// with them on every input whose cursor positions stay small.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"

namespace ref {

// Splits on every newline and keeps empty pieces, so "a\n" gives {"a", ""} and "" gives {""}; join
// reverses it exactly.
inline std::vector<std::string> split(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t k = s.find('\n', start);
    if (k == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, k - start));
    start = k + 1;
  }
}

inline std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// Whitespace is whatever base::TrimSpace removes.
inline bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

inline bool has(std::string_view h, std::string_view n) { return h.find(n) != std::string_view::npos; }

// ---- virtual screen ------------------------------------------------------------

inline std::string stripANSI(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Removes CSI sequences, from ESC [ through the first byte in 0x40 to 0x7E; an unterminated
    // sequence drops the rest of the input.
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      size_t j = i + 2;
      while (j < s.size() && !(static_cast<unsigned char>(s[j]) >= 0x40 && static_cast<unsigned char>(s[j]) <= 0x7E)) ++j;
      if (j >= s.size()) return out;
      i = j;
      continue;
    }
    out += s[i];
  }
  return out;
}

inline std::string filter(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == ']') {
      size_t j = i + 2;
      for (;; ++j) {
        if (j >= s.size()) return out;
        if (s[j] == '\a') break;
        if (s[j] == '\x1b' && j + 1 < s.size() && s[j + 1] == '\\') {
          // Moves onto the backslash, so the outer loop resumes after the two-byte terminator.
          ++j;
          break;
        }
      }
      i = j;
      continue;
    }
    out += s[i];
  }
  return out;
}

// Accepts an optional sign followed by at least one digit and nothing else. The 128-bit
// accumulator fails once it passes 2^64, so long digit runs cannot overflow, and results outside
// int64 also fail; for example, "-12" gives -12, while "1;2" and "" fail.
inline bool parseNum(const std::string& s, int64_t* v) {
  if (s.empty()) return false;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return false;
  __int128 acc = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    acc = acc * 10 + (s[i] - '0');
    if (acc > (static_cast<__int128>(1) << 64)) return false;
  }
  if (neg) acc = -acc;
  if (acc > INT64_MAX || acc < INT64_MIN) return false;
  *v = static_cast<int64_t>(acc);
  return true;
}

// Parameters that fail to parse, including empty ones, take the default; ESC[A has an empty count,
// so it moves one row.
inline int64_t num(const std::string& s, int64_t def) {
  int64_t v;
  return parseNum(s, &v) ? v : def;
}

// sgr holds the style sequences that were pending when the cell was written; they are emitted just
// before its character.
struct Cell {
  char32_t ch;
  std::string sgr;
};

// Appends one line per row to out. Rows with no cells are skipped, and a blank row is kept only if
// it carries an escape sequence, so colour-only rows survive.
inline void renderRows(const std::vector<std::vector<Cell>>& rows, std::vector<std::string>& out) {
  for (const auto& row : rows) {
    if (row.empty()) continue;
    std::string line;
    for (const Cell& c : row) {
      line += c.sgr;
      if (c.ch != 0) base::AppendRune(line, c.ch);
    }
    if (blank(line) && !has(line, "\x1b[")) continue;
    out.push_back(line);
  }
}

// The screen with no caps; cursor positions never go below zero.
inline std::string screen(std::string_view text, int cols) {
  // Decodes to code points first, so each cursor step moves by one character; the input advances
  // by the length DecodeRune reports.
  std::vector<char32_t> cps;
  for (size_t i = 0; i < text.size();) {
    size_t len;
    cps.push_back(base::DecodeRune(text, i, &len));
    i += len;
  }
  // rows is the live screen, grown on demand, with one vector per row; scroll collects the lines
  // rendered when ESC[2J or ESC[3J clears the screen.
  std::vector<std::vector<Cell>> rows;
  std::vector<std::string> scroll;
  int64_t r = 0, c = 0;
  // Style sequences seen since the last written cell attach to the next one, so a style change
  // with no later character is lost.
  std::string pending;
  auto ensure = [&](int64_t row) {
    while (static_cast<int64_t>(rows.size()) <= row) rows.emplace_back();
  };
  // Pads the row with spaces up to the cursor, then stores the cell. When cols is positive, the
  // cursor wraps once the column reaches cols; with cols 80, the 80th character lands in column 79
  // and the cursor moves to the next row at column 0.
  auto write = [&](char32_t ch) {
    ensure(r);
    auto& row = rows[r];
    while (static_cast<int64_t>(row.size()) <= c) row.push_back({U' ', ""});
    row[c] = {ch, pending};
    pending.clear();
    ++c;
    if (cols > 0 && c >= cols) {
      ensure(r + 1);
      ++r;
      c = 0;
    }
  };
  for (size_t i = 0; i < cps.size(); ++i) {
    char32_t ch = cps[i];
    if (ch == '\n') {
      ensure(r + 1);
      ++r;
      c = 0;
    } else if (ch == '\r') {
      c = 0;
    } else if (ch == 8) {
      if (c > 0) --c;
    } else if (ch == 0x1B && i + 1 < cps.size() && cps[i + 1] == '[') {
      size_t f = i + 2;
      while (f < cps.size() && !(cps[f] >= 0x40 && cps[f] <= 0x7E)) ++f;
      // An ESC [ with no final byte before the end is written as an ordinary ESC character, and
      // the following characters are then processed normally.
      if (f >= cps.size()) {
        write(ch);
        continue;
      }
      std::string params;
      for (size_t k = i + 2; k < f; ++k) base::AppendRune(params, cps[k]);
      std::string whole = "\x1b[" + params;
      base::AppendRune(whole, cps[f]);
      switch (cps[f]) {
        // A and D clamp at zero. B also creates rows down to the target, while C and G only move
        // the column; padding waits for the next write.
        case 'A': r = std::max<int64_t>(0, r - num(params, 1)); break;
        case 'B': r = std::max<int64_t>(0, r + num(params, 1)); ensure(r); break;
        case 'C': c = std::max<int64_t>(0, c + num(params, 1)); break;
        case 'D': c = std::max<int64_t>(0, c - num(params, 1)); break;
        case 'G': c = std::max<int64_t>(0, num(params, 1) - 1); break;
        // Row and column are 1-based and default to 1; with no semicolon the column becomes 0, and
        // fields after the column are ignored. For example, ESC[3;5H moves to zero-based row 2,
        // column 4.
        case 'H':
        case 'f': {
          size_t semi = params.find(';');
          int64_t row = num(params.substr(0, semi), 1), col = 0;
          if (semi != std::string::npos) {
            std::string rest = params.substr(semi + 1);
            col = num(rest.substr(0, rest.find(';')), 1) - 1;
          }
          r = std::max<int64_t>(0, row - 1);
          ensure(r);
          c = std::max<int64_t>(0, col);
          break;
        }
        // Mode 0 cuts the current row at the cursor and drops every row below it. Mode 1 empties
        // the rows above and blanks the cells before the cursor. Modes 2 and 3 render the screen
        // into scroll and restart empty at the top-left.
        case 'J': {
          int64_t n = num(params, 0);
          ensure(r);
          if (n == 0) {
            if (static_cast<int64_t>(rows[r].size()) > c) rows[r].resize(c);
            rows.resize(r + 1);
          } else if (n == 1) {
            for (int64_t k = 0; k < r; ++k) rows[k].clear();
            for (int64_t k = 0; k < c && k < static_cast<int64_t>(rows[r].size()); ++k) rows[r][k] = {U' ', ""};
          } else if (n == 2 || n == 3) {
            renderRows(rows, scroll);
            rows.clear();
            r = c = 0;
          }
          break;
        }
        // Applies the same three modes to the current row only: 0 truncates from the cursor, 1
        // blanks the cells before it, and 2 empties the row.
        case 'K': {
          int64_t n = num(params, 0);
          ensure(r);
          if (n == 0) {
            if (static_cast<int64_t>(rows[r].size()) > c) rows[r].resize(c);
          } else if (n == 1) {
            for (int64_t k = 0; k < c && k < static_cast<int64_t>(rows[r].size()); ++k) rows[r][k] = {U' ', ""};
          } else if (n == 2) {
            rows[r].clear();
          }
          break;
        }
        // Style sequences are kept whole for the next written cell; any other final byte is
        // ignored.
        case 'm': pending += whole; break;
        default: break;
      }
      i = f;
    } else {
      write(ch);
    }
  }
  std::vector<std::string> lines;
  // Only the last 2000 lines saved by clears are kept, followed by the live screen.
  size_t from = scroll.size() > 2000 ? scroll.size() - 2000 : 0;
  lines.assign(scroll.begin() + static_cast<std::ptrdiff_t>(from), scroll.end());
  renderRows(rows, lines);
  return join(lines);
}

// ---- prompt handling --------------------------------------------------------------

inline const char* kMarker = "__TAVRO_PROMPT__";

struct Strip {
  std::string text, exitCode;
  int count;
};

// In each line, removes the marker and, when a second "__" follows it, the code between them. A
// code that starts with digits counts one prompt and sets exitCode to that digit run. Lines left
// blank are dropped; for example, "__TAVRO_PROMPT__2__/w$ " becomes "/w$ " with exit code "2".
inline Strip stripPrompt(std::string_view text, std::string exitCode, int count) {
  if (text.empty()) return {std::string(text), exitCode, count};
  std::vector<std::string> kept;
  for (std::string line : split(text)) {
    size_t m = line.find(kMarker);
    if (m != std::string::npos) {
      // 16 is the marker's length. With no closing "__" the text after the marker is kept and
      // nothing is counted.
      std::string rest = line.substr(m + 16), tail = rest;
      size_t u = rest.find("__");
      if (u != std::string::npos) {
        std::string code = rest.substr(0, u);
        tail = rest.substr(u + 2);
        size_t d = 0;
        while (d < code.size() && code[d] >= '0' && code[d] <= '9') ++d;
        if (d) {
          ++count;
          exitCode = code.substr(0, d);
        }
      }
      line = line.substr(0, m) + tail;
    }
    if (!blank(line)) kept.push_back(line);
  }
  return {join(kept), exitCode, count};
}

// Returns the start of the last "$ ", "# " or "% " in the line, or -1; firstSep below returns the
// earliest one instead.
inline int64_t lastSep(std::string_view line) {
  int64_t best = -1;
  for (std::string_view sep : {"$ ", "# ", "% "}) {
    size_t k = line.rfind(sep);
    if (k != std::string_view::npos && static_cast<int64_t>(k) > best) best = static_cast<int64_t>(k);
  }
  return best;
}

inline int64_t firstSep(std::string_view line) {
  int64_t best = -1;
  for (std::string_view sep : {"$ ", "# ", "% "}) {
    size_t k = line.find(sep);
    if (k != std::string_view::npos && (best < 0 || static_cast<int64_t>(k) < best)) best = static_cast<int64_t>(k);
  }
  return best;
}

// A prompt line carries a command when text follows its last separator and that text contains cmd,
// actual, or both "cd " and "&&".
inline bool promptCommand(std::string_view line, std::string_view cmd, std::string_view actual) {
  int64_t k = lastSep(line);
  if (k < 0) return false;
  std::string_view after = base::TrimSpace(line.substr(k + 2));
  if (after.empty()) return false;
  return (!cmd.empty() && has(after, cmd)) || (!actual.empty() && has(after, actual)) ||
         (has(after, "cd ") && has(after, "&&"));
}

// Drops blank lines and lines containing both Write-Output and Get-Location. A line that equals
// cmd or actual after trimming is dropped only when some line shows a prompt with a command, so
// the echo is kept if no prompt shows the command.
inline std::string echo(std::string_view text, std::string_view cmd, std::string_view actual) {
  if (text.empty()) return std::string(text);
  auto lines = split(text);
  bool any = false;
  for (auto& l : lines) any = any || promptCommand(l, cmd, actual);
  std::vector<std::string> kept;
  for (auto& l : lines) {
    if (blank(l)) continue;
    std::string_view t = base::TrimSpace(l);
    if (has(t, "Write-Output") && has(t, "Get-Location")) continue;
    if (any && (t == actual || t == cmd)) continue;
    kept.push_back(l);
  }
  return join(kept);
}

// Only the first prompt line whose text after the separator matches has that text replaced by cmd;
// for example, "~/p$ cd /w && make" with cmd "make" becomes "~/p$ make".
inline std::string rewrite(std::string_view text, std::string_view cmd, std::string_view actual) {
  if (text.empty() || cmd.empty()) return std::string(text);
  auto lines = split(text);
  for (auto& l : lines) {
    int64_t k = lastSep(l);
    if (k < 0) continue;
    std::string_view after = base::TrimSpace(std::string_view(l).substr(k + 2));
    if (!after.empty() && (promptCommand(l, cmd, actual) || has(after, cmd))) {
      l = l.substr(0, k + 2) + std::string(cmd);
      break;
    }
  }
  return join(lines);
}

// When the first non-blank line is exactly cmd or actual and has no separator, the last line
// ending in a bare prompt is copied in front of it, joined by one space. For example, the lines
// "ls", "a.txt", "~/p$ " become "~/p$ ls", "a.txt", "~/p$ ".
inline std::string prepend(std::string_view text, std::string_view cmd, std::string_view actual) {
  if (text.empty() || cmd.empty()) return std::string(text);
  auto lines = split(text);
  size_t f = 0;
  while (f < lines.size() && blank(lines[f])) ++f;
  if (f == lines.size()) return std::string(text);
  if (lastSep(lines[f]) >= 0) return std::string(text);
  std::string_view t = base::TrimSpace(lines[f]);
  if (t != cmd && t != actual) return std::string(text);
  // The countdown visits indexes from the last line down to f + 1.
  for (size_t k = lines.size(); k-- > f + 1;) {
    int64_t s = lastSep(lines[k]);
    if (s < 0 || !blank(std::string_view(lines[k]).substr(s + 2))) continue;
    std::string prefix = lines[k];
    while (!prefix.empty() && (prefix.back() == ' ' || prefix.back() == '\t')) prefix.pop_back();
    if (!prefix.empty()) lines[f] = prefix + " " + std::string(cmd);
    return join(lines);
  }
  return std::string(text);
}

// A prompt path starts with ~ or /, or with a drive letter and a colon such as C:.
inline bool promptPath(std::string_view t) {
  if (t.empty()) return false;
  if (t[0] == '~' || t[0] == '/') return true;
  return t.size() >= 2 && t[1] == ':' && ((t[0] >= 'a' && t[0] <= 'z') || (t[0] >= 'A' && t[0] <= 'Z'));
}

// Works on the line with CSI sequences removed, so any earlier colours on a matching line are
// lost. The text up to and including the first separator turns green when what precedes it looks
// like a path.
inline std::string colorize(std::string_view text) {
  if (text.empty()) return std::string(text);
  auto lines = split(text);
  for (auto& l : lines) {
    if (blank(l)) continue;
    std::string clean = stripANSI(l);
    int64_t k = firstSep(clean);
    if (k < 0) continue;
    std::string_view before = base::TrimSpace(std::string_view(clean).substr(0, k));
    if (before.empty() || !promptPath(before)) continue;
    l = "\x1b[32m" + clean.substr(0, k + 2) + "\x1b[0m" + clean.substr(k + 2);
  }
  return join(lines);
}

// Words are runs of non-space characters. A line with no words counts one token per four
// characters, rounded up, so an empty line gives 0 and three spaces give 1.
inline int64_t tokens(std::string_view line) {
  int64_t words = 0, runes = 0;
  bool in = false;
  for (size_t i = 0; i < line.size();) {
    size_t len;
    char32_t c = base::DecodeRune(line, i, &len);
    i += len;
    ++runes;
    bool sp = base::IsSpace(c);
    if (!sp && !in) ++words;
    in = !sp;
  }
  return words ? words : (runes + 3) / 4;
}

}  // namespace ref
