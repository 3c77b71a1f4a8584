// The `sidecar-controller` command line: options, the command language shared
// by the interactive prompt, --exec and --script, and the small text helpers
// behind them (kept here so they can be tested on their own).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace controller {

// Runs the controller; returns the process exit status: 0 when every command
// succeeded (or the prompt was left normally), 1 when a command failed or the
// controller could not start, 2 for a bad command line.
int RunCli(int argc, char** argv);

// Splits a command list at ';' outside quotes ("ping; ls ." -> {"ping", "ls ."});
// pieces are trimmed and empty ones dropped. A backslash keeps the next
// character literally (so "\;" does not split) and stays in the piece.
std::vector<std::string> SplitCommands(std::string_view list);

// One word of a command line and where its raw text ends.
struct Word {
  std::string text;  // quotes removed, escapes resolved
  size_t end = 0;    // offset just past the word in the line
};

// Splits a command into words: white space separates them; single quotes
// keep everything literally, double quotes and bare text resolve backslash
// escapes. Fails on an unterminated quote.
base::Result<std::vector<Word>> SplitWords(std::string_view line);

// The raw rest of a line from `from` on, trimmed; if it is exactly one quoted
// word, that word with its quotes removed. Used for a shell command or typed
// text, whose own quoting must survive.
std::string RawRest(std::string_view line, size_t from);

// The file mode of the wire encoding as "drwxr-xr-x" (type letter, nine
// permission letters with s/S and t/T for the special bits).
std::string ModeString(uint32_t mode);

// "[#####.....]  45%  12.0/26.7 MiB" for a transfer in progress.
std::string ProgressBar(uint64_t done, uint64_t total, int width = 30);

// Parses "host:port" ("[::1]:80" for IPv6); port 0 is allowed.
base::Error ParseListen(std::string_view s, std::string* host, uint16_t* port);

}  // namespace controller
