#include "terminal/cleanup.h"

#include <algorithm>
#include <cstring>

#include "base/strings.h"
#include "terminal/screen.h"
#include "terminal/textscan.h"

// Every text step below means "split at LF, change some lines, join with LF".
// Output is megabytes of lines of which only a handful ever change, so each
// step looks for the few byte patterns that a changed line must contain
// (a prompt separator, the marker, a blank line start, the command) with
// block scans over the whole text, works on those lines only and copies the
// untouched runs between them in one piece.

namespace terminal {
namespace {

using scan::npos;
using scan::u8x16;

constexpr std::string_view kSeparators[] = {"$ ", "# ", "% "};

inline bool isSepChar(uint8_t b) { return b == '$' || b == '#' || b == '%'; }

// "$ ", "# " or "% " starting at i.
struct SeparatorPair {
  auto vec(u8x16 a, u8x16 b) const { return ((a == '$') | (a == '#') | (a == '%')) & (b == ' '); }
  bool one(uint8_t a, uint8_t b) const { return isSepChar(a) && b == ' '; }
};

// A separator character followed by a space or by an ESC (a CSI sequence in
// between can join the two once colours are stripped).
struct SeparatorOrEsc {
  auto vec(u8x16 a, u8x16 b) const {
    return ((a == '$') | (a == '#') | (a == '%')) & ((b == ' ') | (b == 0x1B));
  }
  bool one(uint8_t a, uint8_t b) const { return isSepChar(a) && (b == ' ' || b == 0x1B); }
};

// LF followed by a byte that may start white space (or LF).
struct BlankStart {
  auto vec(u8x16 a, u8x16 b) const {
    return (a == '\n') & ((b == ' ') | ((b - '\t') < 5) | (b == 0xC2) | ((b - 0xE1) < 3));
  }
  bool one(uint8_t a, uint8_t b) const { return a == '\n' && scan::spaceStartByte(b); }
};

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// Position of needle in t at or after from, or npos.
size_t findText(std::string_view t, std::string_view needle, size_t from) {
  if (needle.empty() || from > t.size() || t.size() - from < needle.size()) return npos;
  const void* q = memmem(t.data() + from, t.size() - from, needle.data(), needle.size());
  return q ? static_cast<size_t>(static_cast<const char*>(q) - t.data()) : npos;
}

// The start of the next line at or after `from` (a line start) that may be
// blank: it starts with a white-space byte or is empty.
size_t nextBlankCandidate(std::string_view t, size_t from) {
  const size_t n = t.size();
  if (from > n) return npos;
  if (from == n || scan::spaceStartByte(static_cast<uint8_t>(t[from]))) return from;
  size_t i = scan::findPair(scan::bytes(t), n, from, BlankStart{});
  if (i != npos) return i + 1;
  if (n > 0 && t[n - 1] == '\n') return n;  // the empty line after a final LF
  return npos;
}

// Rightmost separator in line, as an index into line.
size_t lastSeparator(std::string_view line) {
  for (size_t k = line.size(); k >= 2; --k)
    if (line[k - 1] == ' ' && isSepChar(static_cast<uint8_t>(line[k - 2]))) return k - 2;
  return npos;
}

// Builds the joined result from runs of untouched lines and changed lines.
class LineEditor {
 public:
  explicit LineEditor(std::string_view text) : t_(text) {}

  void drop(size_t ls, size_t le) {
    flushRun(ls);
    runStart_ = le + 1;
  }
  void replace(size_t ls, size_t le, std::string_view line) {
    flushRun(ls);
    emit(line);
    runStart_ = le + 1;
  }
  std::string finish() {
    if (!touched_) return std::string(t_);
    if (runStart_ <= t_.size()) emit(t_.substr(runStart_));
    return std::move(out_);
  }

 private:
  void flushRun(size_t ls) {
    if (!touched_) {
      touched_ = true;
      out_.reserve(t_.size() + 64);
    }
    if (runStart_ < ls) emit(t_.substr(runStart_, ls - 1 - runStart_));
  }
  void emit(std::string_view s) {
    if (any_) out_ += '\n';
    out_.append(s);
    any_ = true;
  }

  std::string_view t_;
  std::string out_;
  size_t runStart_ = 0;  // first line not yet written out
  bool touched_ = false;
  bool any_ = false;
};

// Finds the first separator of the CSI-stripped line; the stripped text goes
// to `clean` (a view of `line` itself when it holds no ESC).
size_t firstSeparatorClean(std::string_view line, std::string& scratch, std::string_view* clean) {
  if (line.find('\x1b') == std::string_view::npos) {
    *clean = line;
  } else {
    scratch = stripANSI(line);
    *clean = scratch;
  }
  return static_cast<size_t>(findFirstPromptSeparator(*clean).first);
}

bool promptCommandAfter(std::string_view after, std::string_view command, std::string_view actualCommand) {
  if (after.empty()) return false;
  if (!command.empty() && contains(after, command)) return true;
  if (!actualCommand.empty() && contains(after, actualCommand)) return true;
  return contains(after, "cd ") && contains(after, "&&");
}

// Whether any line satisfies looksLikePromptCommand.
bool anyPromptCommandLine(std::string_view t, std::string_view command, std::string_view actualCommand) {
  const uint8_t* p = scan::bytes(t);
  size_t pos = 0;
  for (;;) {
    size_t c = scan::findPair(p, t.size(), pos, SeparatorPair{});
    if (c == npos) return false;
    size_t ls = scan::lineStart(t, pos, c), le = scan::lineEnd(t, c);
    if (looksLikePromptCommand(t.substr(ls, le - ls), command, actualCommand)) return true;
    pos = le + 1;
    if (pos > t.size()) return false;
  }
}

}  // namespace

// ---- line classification ------------------------------------------------------

std::pair<int64_t, std::string_view> findPromptSeparator(std::string_view line) {
  size_t k = lastSeparator(line);
  if (k == npos) return {-1, {}};
  return {static_cast<int64_t>(k), line.substr(k, 2)};
}

std::pair<int64_t, std::string_view> findFirstPromptSeparator(std::string_view line) {
  size_t k = scan::findPair(scan::bytes(line), line.size(), 0, SeparatorPair{});
  if (k == npos) return {-1, {}};
  return {static_cast<int64_t>(k), line.substr(k, 2)};
}

bool looksLikePromptCommand(std::string_view line, std::string_view command, std::string_view actualCommand) {
  size_t k = lastSeparator(line);
  if (k == npos) return false;
  return promptCommandAfter(base::TrimSpace(line.substr(k + 2)), command, actualCommand);
}

bool looksLikePromptPath(std::string_view text) {
  if (text.empty()) return false;
  if (text[0] == '~' || text[0] == '/') return true;
  char c = text[0];
  return text.size() >= 2 && text[1] == ':' && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
}

// ---- the five text steps ---------------------------------------------------------

StripResult stripPromptFromText(std::string_view text, std::string exitCode, int promptCount) {
  StripResult res;
  res.exitCode = std::move(exitCode);
  res.promptCount = promptCount;
  if (text.empty()) {
    res.text = std::string(text);
    return res;
  }
  LineEditor ed(text);
  size_t pos = 0;
  size_t nextMarker = findText(text, kPromptMarker, 0);
  size_t nextBlank = nextBlankCandidate(text, 0);
  std::string line;
  while (pos <= text.size()) {
    size_t c = std::min(nextMarker, nextBlank);
    if (c == npos) break;
    size_t ls = scan::lineStart(text, pos, c), le = scan::lineEnd(text, c);
    std::string_view orig = text.substr(ls, le - ls);
    size_t m = orig.find(kPromptMarker);
    if (m == npos) {
      if (scan::isBlank(orig)) ed.drop(ls, le);
    } else {
      std::string_view rest = orig.substr(m + kPromptMarker.size());
      std::string_view tail = rest;
      size_t sep = rest.find("__");
      if (sep != npos) {
        std::string_view code = rest.substr(0, sep);
        tail = rest.substr(sep + 2);
        size_t digits = 0;
        while (digits < code.size() && code[digits] >= '0' && code[digits] <= '9') ++digits;
        if (digits > 0) {
          ++res.promptCount;
          res.exitCode.assign(code.substr(0, digits));
        }
      }
      line.assign(orig.substr(0, m));
      line.append(tail);
      if (scan::isBlank(line)) {
        ed.drop(ls, le);
      } else {
        ed.replace(ls, le, line);
      }
    }
    pos = le + 1;
    if (nextMarker < pos) nextMarker = findText(text, kPromptMarker, pos);
    if (nextBlank < pos) nextBlank = nextBlankCandidate(text, pos);
  }
  res.text = ed.finish();
  return res;
}

std::string stripInjectedEcho(std::string_view text, std::string_view command, std::string_view actualCommand) {
  if (text.empty()) return std::string(text);
  const bool prompted = anyPromptCommandLine(text, command, actualCommand);
  std::string_view cmds[2] = {prompted ? command : std::string_view(),
                              prompted ? actualCommand : std::string_view()};
  constexpr std::string_view kWriteOutput = "Write-Output";
  LineEditor ed(text);
  size_t pos = 0;
  size_t nextBlank = nextBlankCandidate(text, 0);
  size_t nextWrite = findText(text, kWriteOutput, 0);
  size_t nextCmd[2] = {findText(text, cmds[0], 0), findText(text, cmds[1], 0)};
  while (pos <= text.size()) {
    size_t c = std::min({nextBlank, nextWrite, nextCmd[0], nextCmd[1]});
    if (c == npos) break;
    size_t ls = scan::lineStart(text, pos, c), le = scan::lineEnd(text, c);
    std::string_view line = text.substr(ls, le - ls);
    std::string_view trimmed = base::TrimSpace(line);
    bool drop = trimmed.empty() ||
                (contains(trimmed, kWriteOutput) && contains(trimmed, "Get-Location")) ||
                (prompted && (trimmed == actualCommand || trimmed == command));
    if (drop) ed.drop(ls, le);
    pos = le + 1;
    if (nextBlank < pos) nextBlank = nextBlankCandidate(text, pos);
    if (nextWrite < pos) nextWrite = findText(text, kWriteOutput, pos);
    for (int k = 0; k < 2; ++k)
      if (nextCmd[k] < pos) nextCmd[k] = findText(text, cmds[k], pos);
  }
  return ed.finish();
}

std::string rewritePromptLine(std::string_view text, std::string_view command, std::string_view actualCommand) {
  if (text.empty() || command.empty()) return std::string(text);
  const uint8_t* p = scan::bytes(text);
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t c = scan::findPair(p, text.size(), pos, SeparatorPair{});
    if (c == npos) break;
    size_t ls = scan::lineStart(text, pos, c), le = scan::lineEnd(text, c);
    std::string_view line = text.substr(ls, le - ls);
    size_t k = lastSeparator(line);
    std::string_view after = base::TrimSpace(line.substr(k + 2));
    if (promptCommandAfter(after, command, actualCommand)) {
      std::string out;
      out.reserve(text.size() + command.size());
      out.append(text.substr(0, ls + k + 2));
      out.append(command);
      out.append(text.substr(le));
      return out;
    }
    pos = le + 1;
  }
  return std::string(text);
}

std::string prependPromptToCommand(std::string_view text, std::string_view command,
                                   std::string_view actualCommand) {
  if (text.empty() || command.empty()) return std::string(text);
  // The first line that is not blank.
  size_t ls = 0, le = 0;
  for (;;) {
    le = scan::lineEnd(text, ls);
    if (!scan::isBlank(text.substr(ls, le - ls))) break;
    if (le >= text.size()) return std::string(text);
    ls = le + 1;
  }
  std::string_view first = text.substr(ls, le - ls);
  if (lastSeparator(first) != npos) return std::string(text);
  std::string_view trimmed = base::TrimSpace(first);
  if (trimmed != command && trimmed != actualCommand) return std::string(text);
  // The last bare prompt line below it.
  std::string_view prompt;
  const uint8_t* p = scan::bytes(text);
  size_t pos = le + 1;
  while (pos <= text.size()) {
    size_t c = scan::findPair(p, text.size(), pos, SeparatorPair{});
    if (c == npos) break;
    size_t bs = scan::lineStart(text, pos, c), be = scan::lineEnd(text, c);
    std::string_view line = text.substr(bs, be - bs);
    if (scan::isBlank(line.substr(lastSeparator(line) + 2))) prompt = line;
    pos = be + 1;
  }
  if (prompt.data() == nullptr) return std::string(text);
  size_t end = prompt.size();
  while (end > 0 && (prompt[end - 1] == ' ' || prompt[end - 1] == '\t')) --end;
  if (end == 0) return std::string(text);
  std::string out;
  out.reserve(text.size() + end + 1);
  out.append(text.substr(0, ls));
  out.append(prompt.substr(0, end));
  out += ' ';
  out.append(command);
  out.append(text.substr(le));
  return out;
}

std::string colorizePrompts(std::string_view text) {
  if (text.empty()) return std::string(text);
  const uint8_t* p = scan::bytes(text);
  LineEditor ed(text);
  std::string scratch, line;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t c = scan::findPair(p, text.size(), pos, SeparatorOrEsc{});
    if (c == npos) break;
    size_t ls = scan::lineStart(text, pos, c), le = scan::lineEnd(text, c);
    pos = le + 1;
    std::string_view orig = text.substr(ls, le - ls);
    if (scan::isBlank(orig)) continue;
    std::string_view clean;
    size_t k = firstSeparatorClean(orig, scratch, &clean);
    if (k == npos) continue;
    std::string_view before = base::TrimSpace(clean.substr(0, k));
    if (before.empty() || !looksLikePromptPath(before)) continue;
    line.assign("\x1b[32m");
    line.append(clean.substr(0, k + 2));
    line.append("\x1b[0m");
    line.append(clean.substr(k + 2));
    ed.replace(ls, le, line);
  }
  return ed.finish();
}

// ---- token budget ------------------------------------------------------------------

int64_t estimateTokens(std::string_view line) {
  const uint8_t* p = scan::bytes(line);
  const size_t n = line.size();
  int64_t words = 0, runes = 0;
  bool inWord = false;
  size_t i = 0;
  while (i < n) {
    // Plain ASCII blocks: count the starts of non-space runs 16 bytes at a time.
    if (i + 16 <= n) {
      u8x16 v = scan::load16(p + i);
      if (!scan::anyLane(v >= 0x80)) {
        auto sp = (v == ' ') | ((v - '\t') < 5);
        uint64_t w[2];
        std::memcpy(w, &sp, 16);
        // One bit per byte: set for non-space.
        uint32_t mask = 0;
        for (int h = 0; h < 2; ++h) {
          uint64_t x = ~w[h] & 0x8080808080808080ull;  // top bit of each non-space byte
          mask |= static_cast<uint32_t>(((x >> 7) * 0x0102040810204080ull) >> 56) << (8 * h);
        }
        uint32_t prev = (mask << 1) | (inWord ? 1u : 0u);
        words += __builtin_popcount(mask & ~prev & 0xFFFF);
        inWord = (mask >> 15) & 1;
        runes += 16;
        i += 16;
        continue;
      }
    }
    size_t l;
    char32_t c = scan::decodeRune(p + i, n - i, &l);
    i += l;
    ++runes;
    bool space = base::IsSpace(c);
    if (!space && !inWord) ++words;
    inWord = !space;
  }
  if (words > 0) return words;
  return (runes + 3) / 4;
}

std::vector<std::string> truncateLines(const std::vector<std::string>& lines, int32_t maxToken,
                                       std::string_view truncateFrom) {
  if (maxToken <= 0) return lines;
  const bool front = truncateFrom.size() == 5 && base::AsciiLower(truncateFrom) == "front";
  int64_t total = 0;
  if (front) {
    size_t k = lines.size();
    while (k > 0) {
      int64_t t = estimateTokens(lines[k - 1]);
      if (t > 0 && total + t > maxToken) break;
      total += t;
      --k;
    }
    return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(k), lines.end());
  }
  size_t k = 0;
  while (k < lines.size()) {
    int64_t t = estimateTokens(lines[k]);
    if (t > 0 && total + t > maxToken) break;
    total += t;
    ++k;
  }
  return std::vector<std::string>(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(k));
}

}  // namespace terminal
