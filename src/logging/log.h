// The process-wide logger. Every line is written whole, in one write per
// destination, under the logger's own lock: standard error first, then the
// file writer when one is set. Before file logging is set up, lines carry the
// local date and time without microseconds; after, with microseconds.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace logging {

// A destination after standard error: receives the whole formatted line,
// under the logger's lock. Returns nothing; its failures are dropped.
using LineWriter = std::function<void(std::string_view line)>;

// Writes one message as one line.
void Line(std::string_view msg);

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  Line(fmt::format(f, std::forward<Args>(args)...));
}

// Points the logger at standard error plus `file`, with microseconds.
void SetFileWriter(LineWriter file);
// Back to standard error only, without microseconds.
void ResetToStderr();

// Tests: every message (without the time prefix) also goes to `capture`;
// pass nullptr to stop.
void SetCaptureForTest(std::function<void(std::string_view msg)> capture);

// Formats the prefix for `micros` (true after set-up); exposed for tests.
std::string FormatPrefix(bool micros);

}  // namespace logging
