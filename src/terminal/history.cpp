// The session's command history and the settling wait of the actions.
#include <thread>

#include "terminal/cleanup.h"
#include "terminal/keys.h"
#include "terminal/session.h"

namespace terminal {

void Session::updateCurrentHistory(const std::string& command,
                                   const std::vector<std::string>& output) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!history_.empty() && history_.back().command == command) {
    // Assigned line by line: a command's output is replaced many times while
    // it runs, and its lines' storage is reused each time.
    history_.back().output = output;
    return;
  }
  history_.push_back(History{command, output});
  while (history_.size() > kMaxHistory) history_.pop_front();
}

std::vector<std::string> Session::HistoryLines(bool full, int32_t maxToken,
                                               std::string_view truncateFrom) const {
  std::vector<std::string> lines;
  {
    // Entries are replaced whole, never edited in place, so copying the
    // lines under the lock is the snapshot.
    std::lock_guard<std::mutex> lk(mu_);
    if (history_.empty()) return {};
    if (!full) {
      lines = history_.back().output;
    } else {
      for (size_t i = 0; i < history_.size(); ++i) {
        const auto& out = history_[i].output;
        size_t n = out.size();
        if (i + 1 < history_.size() && n > 0 && isTrailingPrompt(out[n - 1])) --n;
        lines.insert(lines.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
      }
    }
  }
  return truncateLines(lines, maxToken, truncateFrom);
}

size_t Session::currentOutputLen() const {
  std::lock_guard<std::mutex> lk(mu_);
  size_t n = 0;
  for (const auto& h : history_) n += h.output.size();
  return n;
}

size_t Session::historySize() const {
  std::lock_guard<std::mutex> lk(mu_);
  return history_.size();
}

void Session::waitForOutputSettle(std::chrono::milliseconds minWait,
                                  std::chrono::milliseconds maxWait) const {
  using namespace std::chrono;
  std::this_thread::sleep_for(minWait);
  auto now = steady_clock::now();
  const auto deadline = now + (maxWait - minWait);
  size_t last = currentOutputLen();
  auto lastChange = now;
  for (;;) {
    if (steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(milliseconds(50));
    size_t cur = currentOutputLen();
    now = steady_clock::now();
    if (cur != last) {
      last = cur;
      lastChange = now;
      continue;
    }
    if (now - lastChange >= milliseconds(150)) return;
  }
}

}  // namespace terminal
