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

inline bool isSepChar(uint8_t b) { return b == '$' || b == '#' || b == '%'; }

// The separator starting with c, as static text (so that the view returned
// by the finders does not depend on the caller's line).
std::string_view separatorText(char c) {
  return c == '$' ? std::string_view("$ ") : c == '#' ? std::string_view("# ") : std::string_view("% ");
}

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

// Two given bytes in a row.
struct BytePair {
  uint8_t a, b;
  auto vec(u8x16 x, u8x16 y) const { return (x == a) & (y == b); }
  bool one(uint8_t x, uint8_t y) const { return x == a && y == b; }
};

// Position of needle in t at or after from, or npos. Candidates are found by
// a block scan for two of its bytes (at `anchor`, chosen to be rare).
size_t findText(std::string_view t, std::string_view needle, size_t from, size_t anchor = 0) {
  if (needle.empty() || from > t.size() || t.size() - from < needle.size()) return npos;
  if (needle.size() == 1) {
    const void* q = std::memchr(t.data() + from, needle[0], t.size() - from);
    return q ? static_cast<size_t>(static_cast<const char*>(q) - t.data()) : npos;
  }
  if (anchor + 2 > needle.size()) anchor = 0;
  const BytePair pair{static_cast<uint8_t>(needle[anchor]), static_cast<uint8_t>(needle[anchor + 1])};
  const size_t last = t.size() - needle.size();  // last possible start
  for (size_t at = from + anchor;;) {
    size_t k = scan::findPair(scan::bytes(t), last + anchor + 2, at, pair);
    if (k == npos) return npos;
    size_t start = k - anchor;
    if (std::memcmp(t.data() + start, needle.data(), needle.size()) == 0) return start;
    at = k + 1;
  }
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
  // True, with the new text in *out, when some line changed.
  bool finish(std::string* out) {
    if (!touched_) return false;
    if (runStart_ <= t_.size()) emit(t_.substr(runStart_));
    *out = std::move(out_);
    return true;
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
  return {static_cast<int64_t>(k), separatorText(line[k])};
}

std::pair<int64_t, std::string_view> findFirstPromptSeparator(std::string_view line) {
  size_t k = scan::findPair(scan::bytes(line), line.size(), 0, SeparatorPair{});
  if (k == npos) return {-1, {}};
  return {static_cast<int64_t>(k), separatorText(line[k])};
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

namespace {

// Each text step below returns true, with the new text in *out, when it
// changes the text, and false when the text stays as it is.

bool stripPromptImpl(std::string_view text, StripResult& res, std::string* out) {
  if (text.empty()) return false;
  LineEditor ed(text);
  size_t pos = 0;
  constexpr size_t kAnchor = 1;  // "_T" is rarer than "__"
  size_t nextMarker = findText(text, kPromptMarker, 0, kAnchor);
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
    if (nextMarker < pos) nextMarker = findText(text, kPromptMarker, pos, kAnchor);
    if (nextBlank < pos) nextBlank = nextBlankCandidate(text, pos);
  }
  return ed.finish(out);
}

bool echoImpl(std::string_view text, std::string_view command, std::string_view actualCommand, std::string* out) {
  if (text.empty()) return false;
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
    // The words have no white space in them, so the line contains them
    // exactly when its trimmed text does.
    bool drop = scan::isBlank(line) ||
                (nextWrite < le && contains(line, kWriteOutput) && contains(line, "Get-Location"));
    if (!drop && (nextCmd[0] < le || nextCmd[1] < le)) {
      std::string_view trimmed = base::TrimSpace(line);
      drop = trimmed == actualCommand || trimmed == command;
    }
    if (drop) ed.drop(ls, le);
    pos = le + 1;
    if (nextBlank < pos) nextBlank = nextBlankCandidate(text, pos);
    if (nextWrite < pos) nextWrite = findText(text, kWriteOutput, pos);
    for (int k = 0; k < 2; ++k)
      if (nextCmd[k] < pos) nextCmd[k] = findText(text, cmds[k], pos);
  }
  return ed.finish(out);
}

bool rewriteImpl(std::string_view text, std::string_view command, std::string_view actualCommand, std::string* out) {
  if (text.empty() || command.empty()) return false;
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
      out->clear();
      out->reserve(text.size() + command.size());
      out->append(text.substr(0, ls + k + 2));
      out->append(command);
      out->append(text.substr(le));
      return true;
    }
    pos = le + 1;
  }
  return false;
}

bool prependImpl(std::string_view text, std::string_view command, std::string_view actualCommand, std::string* out) {
  if (text.empty() || command.empty()) return false;
  // The first line that is not blank.
  size_t ls = 0, le = 0;
  for (;;) {
    le = scan::lineEnd(text, ls);
    if (!scan::isBlank(text.substr(ls, le - ls))) break;
    if (le >= text.size()) return false;
    ls = le + 1;
  }
  std::string_view first = text.substr(ls, le - ls);
  if (lastSeparator(first) != npos) return false;
  std::string_view trimmed = base::TrimSpace(first);
  if (trimmed != command && trimmed != actualCommand) return false;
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
  if (prompt.data() == nullptr) return false;
  size_t end = prompt.size();
  while (end > 0 && (prompt[end - 1] == ' ' || prompt[end - 1] == '\t')) --end;
  if (end == 0) return false;
  out->clear();
  out->reserve(text.size() + end + 1);
  out->append(text.substr(0, ls));
  out->append(prompt.substr(0, end));
  *out += ' ';
  out->append(command);
  out->append(text.substr(le));
  return true;
}

bool colorizeImpl(std::string_view text, std::string* out) {
  if (text.empty()) return false;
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
  return ed.finish(out);
}

}  // namespace

StripResult stripPromptFromText(std::string_view text, std::string exitCode, int promptCount) {
  StripResult res{{}, std::move(exitCode), promptCount};
  if (!stripPromptImpl(text, res, &res.text)) res.text = std::string(text);
  return res;
}

std::string stripInjectedEcho(std::string_view text, std::string_view command, std::string_view actualCommand) {
  std::string out;
  return echoImpl(text, command, actualCommand, &out) ? out : std::string(text);
}

std::string rewritePromptLine(std::string_view text, std::string_view command, std::string_view actualCommand) {
  std::string out;
  return rewriteImpl(text, command, actualCommand, &out) ? out : std::string(text);
}

std::string prependPromptToCommand(std::string_view text, std::string_view command,
                                   std::string_view actualCommand) {
  std::string out;
  return prependImpl(text, command, actualCommand, &out) ? out : std::string(text);
}

std::string colorizePrompts(std::string_view text) {
  std::string out;
  return colorizeImpl(text, &out) ? out : std::string(text);
}

namespace cleanup_detail {

StripResult stripPromptFromText(std::string&& text, std::string exitCode, int promptCount) {
  StripResult res{{}, std::move(exitCode), promptCount};
  if (!stripPromptImpl(text, res, &res.text)) res.text = std::move(text);
  return res;
}

std::string stripInjectedEcho(std::string&& text, std::string_view command, std::string_view actualCommand) {
  std::string out;
  return echoImpl(text, command, actualCommand, &out) ? std::move(out) : std::move(text);
}

std::string rewritePromptLine(std::string&& text, std::string_view command, std::string_view actualCommand) {
  std::string out;
  return rewriteImpl(text, command, actualCommand, &out) ? std::move(out) : std::move(text);
}

std::string prependPromptToCommand(std::string&& text, std::string_view command, std::string_view actualCommand) {
  std::string out;
  return prependImpl(text, command, actualCommand, &out) ? std::move(out) : std::move(text);
}

std::string colorizePrompts(std::string&& text) {
  std::string out;
  return colorizeImpl(text, &out) ? std::move(out) : std::move(text);
}

}  // namespace cleanup_detail

// ---- token budget ------------------------------------------------------------------

// Words are counted byte by byte: a word starts at a byte that is not part of
// a white-space character and follows one that is (or the line start). A
// stray or invalid byte reads as U+FFFD, which is not white space, so it
// counts like any other word byte. Code points matter only for lines without
// a word, which hold nothing but valid white-space characters: there every
// byte that is not a continuation byte starts one.
namespace {

// Bytes that may begin a non-ASCII white-space character, given the byte
// after them: C2 85, C2 A0, E1 9A, E2 80, E2 81, E3 80.
inline auto spaceLead(u8x16 v, u8x16 next) {
  return ((v == 0xC2) & ((next == 0x85) | (next == 0xA0))) | ((v == 0xE1) & (next == 0x9A)) |
         ((v == 0xE2) & ((next - 0x80) < 2)) | ((v == 0xE3) & (next == 0x80));
}

// Adds the words and code points of one 16-byte block holding no lead of
// non-ASCII white space; `valid` masks the bytes that belong to the line.
inline void countBlock(u8x16 v, uint32_t valid, bool& inWord, int64_t& words, int64_t& runes) {
  const uint32_t word = ~scan::laneBits((v == ' ') | ((v - '\t') < 5)) & valid;
  const uint32_t contBits = scan::laneBits((v & 0xC0) == 0x80) & valid;
  const uint32_t prev = (word << 1) | (inWord ? 1u : 0u);
  words += scan::popcount32(word & ~prev);
  runes += scan::popcount32(valid & ~contBits);
  inWord = (word >> 15) & 1;  // only read again when the block was full
}

}  // namespace

// Words are counted byte by byte: a word starts at a byte that is not part of
// a white-space character and follows one that is (or the line start). A
// stray or invalid byte reads as U+FFFD, which is not white space, so it
// counts like any other word byte. Code points matter only for lines without
// a word, which hold nothing but valid white-space characters: there every
// byte that is not a continuation byte starts one.
int64_t estimateTokens(std::string_view line) {
  const uint8_t* p = scan::bytes(line);
  const size_t n = line.size();
  int64_t words = 0, runes = 0;
  bool inWord = false;
  if (n < 16) {
    // A short line as one zero-padded block.
    uint8_t buf[32] = {};
    if (n >= 8) {  // two overlapping fixed-size copies rather than a call
      std::memcpy(buf, p, 8);
      std::memcpy(buf + n - 8, p + n - 8, 8);
    } else if (n >= 4) {
      std::memcpy(buf, p, 4);
      std::memcpy(buf + n - 4, p + n - 4, 4);
    } else {
      for (size_t k = 0; k < n; ++k) buf[k] = p[k];
    }
    u8x16 v = scan::load16(buf);
    if (scan::laneBits(v) == 0 || !scan::anyLane(spaceLead(v, scan::load16(buf + 1)))) {
      countBlock(v, (1u << n) - 1, inWord, words, runes);
      return words > 0 ? words : (runes + 3) / 4;
    }
  }
  size_t i = 0;
  while (i < n) {
    if (i + 17 <= n) {
      u8x16 v = scan::load16(p + i);
      // laneBits of the bytes themselves: those at 0x80 and above.
      if (scan::laneBits(v) == 0 || !scan::anyLane(spaceLead(v, scan::load16(p + i + 1)))) {
        countBlock(v, 0xFFFF, inWord, words, runes);
        i += 16;
        continue;
      }
    }
    const uint8_t b = p[i];
    size_t spaceLen = b < 0x80 ? (scan::isAsciiSpace(b) ? 1 : 0) : scan::spaceLenAt(line, i);
    if (spaceLen) {
      inWord = false;
      ++runes;
      i += spaceLen;
    } else {
      if (!inWord) ++words;
      inWord = true;
      runes += (b & 0xC0) != 0x80;
      ++i;
    }
  }
  return words > 0 ? words : (runes + 3) / 4;
}

namespace {

// Number of lines kept: from the end when front, else from the start.
size_t linesWithinBudget(const std::vector<std::string>& lines, int32_t maxToken, bool front) {
  int64_t total = 0;
  size_t k = 0;
  for (; k < lines.size(); ++k) {
    int64_t t = estimateTokens(lines[front ? lines.size() - 1 - k : k]);
    if (t > 0 && total + t > maxToken) break;
    total += t;
  }
  return k;
}

bool fromFront(std::string_view truncateFrom) {
  return truncateFrom.size() == 5 && base::AsciiLower(truncateFrom) == "front";
}

}  // namespace

std::vector<std::string> truncateLines(const std::vector<std::string>& lines, int32_t maxToken,
                                       std::string_view truncateFrom) {
  if (maxToken <= 0) return lines;
  const bool front = fromFront(truncateFrom);
  const size_t keep = linesWithinBudget(lines, maxToken, front);
  if (front) return std::vector<std::string>(lines.end() - static_cast<std::ptrdiff_t>(keep), lines.end());
  return std::vector<std::string>(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(keep));
}

std::vector<std::string> truncateLines(std::vector<std::string>&& lines, int32_t maxToken,
                                       std::string_view truncateFrom) {
  if (maxToken <= 0) return std::move(lines);
  const bool front = fromFront(truncateFrom);
  const size_t keep = linesWithinBudget(lines, maxToken, front);
  if (front) {
    lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(keep));
  } else {
    lines.resize(keep);
  }
  return std::move(lines);
}

}  // namespace terminal
