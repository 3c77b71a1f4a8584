/*
 * Guards shell command lines and rewrites background jobs. validateCommandSafety refuses a line
 * that matches any of a fixed set of substring rules; some rules check the trimmed text as typed,
 * others its lower-cased copy. rewriteBackgroundCommand turns a line ending in a single "&" into a
 * job that writes to its own log file under kLogPrefix and then echoes that path.
 * backgroundLogPath reads the path back out of a rewritten line. The two share kLogPrefix,
 * kEchoPrefix and the exact redirect text, so a change to one must be made in the other as well.
 */
#include "terminal/guard.h"

#include <atomic>
#include <chrono>
#include <cstdint>

#include "base/strings.h"
#include "terminal/textscan.h"

namespace terminal {
namespace {

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

bool containsAny(std::string_view hay, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles)
    if (contains(hay, n)) return true;
  return false;
}

// Lower-cases the text for the ASCII substring rules below. Letters outside
// ASCII keep their bytes (their lower-case forms are never ASCII, so no rule
// can match them either way) except the two whose lower-case form is ASCII:
// U+0130 (capital I with dot above) gives "i" and U+212A (Kelvin sign) "k".
std::string lowerForRules(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    // ASCII bytes are handled one at a time; only A to Z change.
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : static_cast<char>(b));
      ++i;
      continue;
    }
    size_t len;
    char32_t c = scan::decodeRune(scan::bytes(s) + i, s.size() - i, &len);
    if (c == 0x130) {
      out.push_back('i');
    } else if (c == 0x212A) {
      out.push_back('k');
    } else {
      // Any other rune is copied as its original len bytes.
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

// The last stamp handed out, shared by all threads.
std::atomic<int64_t> lastStamp{0};

// Milliseconds since the epoch, strictly increasing across the process.
int64_t uniqueStamp() {
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  int64_t last = lastStamp.load(std::memory_order_relaxed);
  for (;;) {
    // Two calls in the same millisecond 1000 give 1000 and 1001; if the clock steps back, the
    // stamp still moves to last + 1.
    int64_t next = now > last ? now : last + 1;
    // On failure compare_exchange_weak reloads `last` and may also fail spuriously, so the loop
    // recomputes and tries again.
    if (lastStamp.compare_exchange_weak(last, next, std::memory_order_relaxed)) return next;
  }
}

constexpr std::string_view kLogPrefix = "/tmp/terminal-bg-";
constexpr std::string_view kEchoPrefix = " echo \"[backgrounded] log:";

}  // namespace

SafetyVerdict validateCommandSafety(std::string_view command) {
  // A blank line gets the default verdict, which is safe.
  std::string_view trimmed = base::TrimSpace(command);
  if (trimmed.empty()) return {};
  std::string lower = lowerForRules(trimmed);
  // The fork-bomb and root rules check the trimmed text, so they are case-sensitive.
  if (containsAny(trimmed, {":(){ :|:& };:", ":(){ :|:&};:"})) return {false, "blocked: fork bomb detected"};
  // These are plain substrings, so "rm -rf /tmp/x" matches "rm -rf /" too.
  for (std::string_view root : {"rm -rf /", "rm -Rf /", "rm -fr /", "rm -fR /"}) {
    if (contains(trimmed, root))
      return {false, "blocked: potentially destructive command (contains " + base::Quote(root) + ")"};
  }
  // Lower-cased, so "$HOME" and "$Home" both match "$home".
  if (containsAny(lower, {"rm -rf ~", "rm -rf $home"})) return {false, "blocked: recursive deletion of home directory"};
  // Both pieces may appear anywhere in the line.
  if (contains(lower, "dd ") && contains(lower, "of=/dev/")) return {false, "blocked: raw disk write detected"};
  if (contains(lower, "mkfs") && containsAny(lower, {"/dev/sd", "/dev/nvme", "/dev/disk"}))
    return {false, "blocked: filesystem format on device detected"};
  // Broader than the rule above: "fsck /dev/vda1" matches through "fsck" and "vda".
  if (containsAny(lower, {"mkfs", "fsck"}) && containsAny(lower, {"sda", "sdb", "nvme", "vda"}))
    return {false, "blocked: dangerous filesystem operation on real device"};
  return {};
}

std::string rewriteBackgroundCommand(std::string_view command, std::string_view terminalName) {
  std::string_view trimmed = command;
  while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t')) trimmed.remove_suffix(1);
  // Trailing spaces and tabs are ignored when finding the final "&". A line ending in "&&" or made
  // of only "&" comes back unchanged.
  if (trimmed.empty() || trimmed.back() != '&') return std::string(command);
  if (trimmed.size() >= 2 && trimmed[trimmed.size() - 2] == '&') return std::string(command);
  std::string_view baseCommand = base::TrimSpace(trimmed.substr(0, trimmed.size() - 1));
  if (baseCommand.empty()) return std::string(command);

  std::string safeName;
  // Each rune becomes exactly one byte, and anything outside [A-Za-z0-9_-] becomes '_'. For
  // example, "my shell" gives "my_shell", and "é" gives a single "_".
  for (size_t i = 0; i < terminalName.size();) {
    size_t len;
    char32_t c = scan::decodeRune(scan::bytes(terminalName) + i, terminalName.size() - i, &len);
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                c == '-';
    safeName.push_back(keep ? static_cast<char>(c) : '_');
    i += len;
  }
  std::string logPath(kLogPrefix);
  logPath += safeName;
  logPath += '-';
  // The unique stamp keeps two jobs from the same terminal from sharing a log.
  logPath += std::to_string(uniqueStamp());
  logPath += ".log";

  std::string out;
  out.reserve(baseCommand.size() + 2 * logPath.size() + 64);
  out += '(';
  out += baseCommand;
  out += ") > ";
  out += logPath;
  // Stdout and stderr both go to the log, and stdin comes from /dev/null.
  out += " 2>&1 < /dev/null &";
  out += kEchoPrefix;
  out += logPath;
  out += '"';
  return out;
}

std::string backgroundLogPath(std::string_view rewritten) {
  if (rewritten.size() < 2 || rewritten.front() != '(' || rewritten.back() != '"') return {};
  // rfind takes the last echo, because the command itself may contain the same text.
  size_t echo = rewritten.rfind(kEchoPrefix);
  if (echo == std::string_view::npos) return {};
  std::string_view path = rewritten.substr(echo + kEchoPrefix.size());
  path.remove_suffix(1);  // the closing quote
  // The part between prefix and ".log" must be non-empty and use only the characters the rewrite
  // produces.
  if (path.size() <= kLogPrefix.size() + 4 || path.substr(0, kLogPrefix.size()) != kLogPrefix ||
      path.substr(path.size() - 4) != ".log")
    return {};
  for (char c : path.substr(kLogPrefix.size(), path.size() - kLogPrefix.size() - 4)) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return {};
  }
  std::string redirect = ") > ";
  redirect.append(path);
  redirect.append(" 2>&1 < /dev/null &");
  // The exact redirect must sit right before the echo, so the echoed path is the one the job
  // writes to.
  if (rewritten.substr(0, echo).size() < redirect.size() ||
      rewritten.substr(echo - redirect.size(), redirect.size()) != redirect)
    return {};
  return std::string(path);
}

}  // namespace terminal
