// The process-wide logger. Every line is written whole, in one write per
// destination, under the logger's own lock: standard error first, then the
// file writer when one is set. Before file logging is set up, lines carry the
// local date and time without microseconds; after, with microseconds.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <iterator>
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
  fmt::memory_buffer buf;  // short messages are formatted without allocating
  fmt::format_to(std::back_inserter(buf), f, std::forward<Args>(args)...);
  Line(std::string_view(buf.data(), buf.size()));
}

// Points the logger at standard error plus `file`, with microseconds.
void SetFileWriter(LineWriter file);
// Drops the file destination (standard error stays, the format is kept);
// after it returns the file writer is no longer called.
void DetachFileWriter();
// Back to standard error only, without microseconds.
void ResetToStderr();

// Tests: every message (without the time prefix) also goes to `capture`;
// pass nullptr to stop.
void SetCaptureForTest(std::function<void(std::string_view msg)> capture);

// Formats the prefix for `micros` (true after set-up); exposed for tests.
std::string FormatPrefix(bool micros);

}  // namespace logging
