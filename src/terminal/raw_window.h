// The raw output of one command as kept for rendering: the newest `cap`
// bytes, older bytes discarded from the front. Prompt markers that carry an
// exit code are noted as the bytes arrive, so a marker that later leaves the
// window still counts towards the command's end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>

namespace terminal {

class rawWindow {
 public:
  explicit rawWindow(size_t cap) : cap_(cap) {}

  // Adds bytes at the end; the cap applies at the next trim().
  void append(std::string_view bytes);
  // Discards the oldest bytes beyond the cap.
  void trim();

  const std::string& text() const { return buf_; }
  size_t size() const { return buf_.size(); }
  // Markers with an exit code noted so far (a marker is noted once the byte
  // after its digits has arrived).
  int markersSeen() const { return seen_; }
  // Of those, how many have left the window, and the exit code of the last.
  int markersDropped() const { return dropped_; }
  const std::string& droppedExitCode() const { return droppedCode_; }

 private:
  void scan();

  const size_t cap_;
  std::string buf_;
  uint64_t base_ = 0;     // stream offset of buf_[0]
  uint64_t scanned_ = 0;  // stream offset from which marker starts are undecided
  std::deque<std::pair<uint64_t, std::string>> markers_;  // in the window
  int seen_ = 0;
  int dropped_ = 0;
  std::string droppedCode_;
};

}  // namespace terminal
