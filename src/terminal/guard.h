// The command guard and the background rewrite applied to every command
// before it is written to a shell.
#pragma once

#include <string>
#include <string_view>

namespace terminal {

struct SafetyVerdict {
  bool safe = true;
  std::string reason;  // empty when safe
};

// Refuses a small set of destructive command lines by substring rules.
SafetyVerdict validateCommandSafety(std::string_view command);

// A command ending in a single "&" becomes
// "(cmd) > /tmp/terminal-bg-NAME-STAMP.log 2>&1 < /dev/null & echo \"[backgrounded] log:PATH\"";
// anything else is returned unchanged. Stamps never repeat within the process.
std::string rewriteBackgroundCommand(std::string_view command, std::string_view terminalName);

// The log path a rewritten command writes to, or empty when `rewritten` is not
// a background rewrite (used to create the file before the shell writes it).
std::string backgroundLogPath(std::string_view rewritten);

}  // namespace terminal
