/*
 * Keeps rawWindow's bytes and its exit-code markers in step: append scans only from the undecided
 * offset, and trim cuts the front and counts markers cut away. Positions are stream offsets, so
 * they stay valid after the front is erased.
 */
#include "terminal/raw_window.h"

#include <algorithm>

#include "terminal/cleanup.h"

namespace terminal {

namespace {
bool isDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

void rawWindow::append(std::string_view bytes) {
  buf_.append(bytes.data(), bytes.size());
  scan();
}

void rawWindow::scan() {
  const size_t mlen = kPromptMarker.size();
  // The scan resumes where the last one left off, as an index into buf_.
  size_t pos = static_cast<size_t>(std::max(scanned_, base_) - base_);
  for (;;) {
    size_t f = buf_.find(kPromptMarker, pos);
    if (f == std::string::npos) {
      // A marker may still begin in the last mlen-1 bytes.
      size_t keep = buf_.size() >= mlen - 1 ? buf_.size() - (mlen - 1) : 0;
      pos = std::max(pos, keep);
      break;
    }
    size_t end = f + mlen;
    while (end < buf_.size() && isDigit(buf_[end])) ++end;
    if (end >= buf_.size()) {
      pos = f;  // the digits may go on in the next bytes
      break;
    }
    if (end > f + mlen) {
      markers_.emplace_back(base_ + f, buf_.substr(f + mlen, end - f - mlen));
      ++seen_;
    }
    // One byte past the match, so a marker with no digits is skipped and overlapping markers are
    // still found.
    pos = f + 1;
  }
  scanned_ = base_ + pos;
}

void rawWindow::trim() {
  if (buf_.size() <= cap_) return;
  size_t n = buf_.size() - cap_;
  uint64_t cut = base_ + n;
  // Markers starting before the cut leave the window; only the last one's exit code is kept.
  while (!markers_.empty() && markers_.front().first < cut) {
    ++dropped_;
    droppedCode_ = std::move(markers_.front().second);
    markers_.pop_front();
  }
  buf_.erase(0, n);
  base_ = cut;
  if (scanned_ < base_) scanned_ = base_;
}

}  // namespace terminal
