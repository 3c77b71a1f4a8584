// The session registry: creation on demand, eviction at capacity, idle
// clean-up, free sibling names for runs, resets and shutdown.
#include "terminal/manager.h"

#include <cerrno>
#include <cstdlib>
#include <exception>

#include "base/duration.h"
#include "base/strings.h"
#include "logging/log.h"

namespace terminal {

// Uses default options: clean-up every five minutes, a two-hour idle limit, and real shells.
std::shared_ptr<Manager> Manager::NewManager(std::string defaultDir) {
  return NewManager(std::move(defaultDir), managerOptions{});
}

std::shared_ptr<Manager> Manager::NewManager(std::string defaultDir, managerOptions opts) {
  // The constructor is private, so std::make_shared cannot reach it.
  std::shared_ptr<Manager> m(new Manager(std::move(defaultDir), std::move(opts)));
  try {
    // The thread holds a raw pointer so it does not keep the manager alive. The destructor joins
    // the thread before any member is destroyed.
    m->cleanupThread_ = std::thread([raw = m.get()] {
      try {
        raw->cleanupLoop();
      } catch (const std::exception& e) {
        logging::Logf("terminal cleanup stopped: {}", e.what());
      } catch (...) {
      }
    });
  } catch (const std::exception& e) {
    // If the thread cannot start, the manager still works but never cleans up idle sessions on its
    // own.
    logging::Logf("terminal cleanup not started: {}", e.what());
  }
  return m;
}

Manager::Manager(std::string defaultDir, managerOptions opts)
    : defaultDir_(std::move(defaultDir)), opts_(std::move(opts)) {}

// Also runs after Close; by then the thread is joined and no longer joinable.
Manager::~Manager() { stopCleanupTask(); }

base::Result<std::shared_ptr<Session>> Manager::startSession(const std::string& name) {
  // An injected starter replaces real shells and gets the default directory.
  if (opts_.start) return opts_.start(name, defaultDir_);
  return newSession(name, defaultDir_, opts_.timings);
}

// ---- get or create ---------------------------------------------------------

base::Result<std::shared_ptr<Session>> Manager::getOrCreateLocked(const std::string& name) {
  auto it = terminals_.find(name);
  // A name that already exists is returned as is; order_ is left unchanged.
  if (it != terminals_.end()) return it->second;

  if (terminals_.size() >= kMaxSessions) {
    // At capacity one session is evicted first. It is removed from the map and from order_ before
    // it is closed.
    evictionCandidate victim = chooseEvictionCandidateLocked(std::chrono::steady_clock::now());
    if (victim.session) {
      removeFromOrderLocked(victim.name);
      terminals_.erase(victim.name);
      auto idleMs = std::chrono::duration_cast<std::chrono::milliseconds>(victim.idle);
      logging::Logf("evicting terminal: victim={} running={} idle={} reason=capacity", victim.name,
                    victim.running, base::FormatDuration(idleMs));
      victim.session->close();
    }
  }

  auto created = startSession(name);
  // A failed start adds nothing to terminals_ or order_.
  if (!created.ok()) return created;
  terminals_[name] = created.value;
  // order_ keeps creation order; only new names are appended.
  order_.push_back(name);
  return created;
}

base::Result<std::shared_ptr<Session>> Manager::GetOrCreate(const std::string& name) {
  std::lock_guard<std::mutex> lk(mu_);
  return getOrCreateLocked(name);
}

// Picks the session with the oldest activity, preferring idle ones; a running one is chosen only
// when none is idle. For example, idle A last used at t=10, idle B at t=5 and running C at t=1
// give B. For a running victim, `idle` stays zero.
evictionCandidate Manager::chooseEvictionCandidateLocked(std::chrono::steady_clock::time_point now) {
  evictionCandidate idle, busy;
  std::chrono::steady_clock::time_point idleAt{}, busyAt{};
  for (const auto& [name, s] : terminals_) {
    auto [last, running] = s->activity();
    evictionCandidate& kept = running ? busy : idle;
    auto& keptAt = running ? busyAt : idleAt;
    // The first session of each kind is always taken, so the zero start value of keptAt is never
    // compared.
    if (!kept.session || last < keptAt) {
      kept.name = name;
      kept.session = s;
      kept.running = running;
      keptAt = last;
    }
  }
  if (idle.session) {
    idle.idle = now - idleAt;
    return idle;
  }
  return busy;
}

evictionCandidate Manager::chooseEvictionCandidate(std::chrono::steady_clock::time_point now) {
  std::lock_guard<std::mutex> lk(mu_);
  return chooseEvictionCandidateLocked(now);
}

namespace {
// Go-style decimal integer: optional sign, digits, 64-bit range.
bool parseDecimal(const std::string& s, long long* out) {
  size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) i = 1;
  // A lone "+" or "-" is rejected, as is an empty string.
  if (i >= s.size()) return false;
  for (size_t j = i; j < s.size(); ++j) {
    if (s[j] < '0' || s[j] > '9') return false;
  }
  errno = 0;
  char* end = nullptr;
  // strtoll sets ERANGE on overflow, so "99999999999999999999" fails.
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno == ERANGE || end != s.c_str() + s.size()) return false;
  *out = v;
  return true;
}
}  // namespace

std::string Manager::findAvailableShellLocked(const std::string& id) {
  std::string candidate(base::TrimSpace(id));
  // A name that is blank after trimming becomes "shell".
  if (candidate.empty()) candidate = "shell";

  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t dash = candidate.find('-', start);
    parts.push_back(candidate.substr(start, dash == std::string::npos ? std::string::npos
                                                                      : dash - start));
    if (dash == std::string::npos) break;
    start = dash + 1;
  }
  std::string base = candidate;
  long long counter = 0;
  long long parsed = 0;
  // A trailing number continues the count: "build-3" gives base "build" and counter 3, so the next
  // try is "build-4". "a-b" has no number, so its next try is "a-b-1", and "shell" gives
  // "shell-1".
  if (parts.size() > 1 && parseDecimal(parts.back(), &parsed)) {
    base.clear();
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      if (i > 0) base += '-';
      base += parts[i];
    }
    counter = parsed;
  }

  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    auto it = terminals_.find(candidate);
    // A name is free when it has no session or its session is not running. The requested name
    // itself is tried first.
    if (it == terminals_.end() || !it->second->IsRunning()) return candidate;
    ++counter;
    candidate = base + "-" + std::to_string(counter);
  }
  // After kNameAttempts tries, the last candidate is returned whether or not it is free.
  return candidate;
}

std::string Manager::findAvailableShell(const std::string& id) {
  std::lock_guard<std::mutex> lk(mu_);
  return findAvailableShellLocked(id);
}

RunSession Manager::GetOrCreateForRun(const std::string& name) {
  std::lock_guard<std::mutex> lk(mu_);
  RunSession out;
  // The name search, creation and marking as running all happen under one lock.
  out.name = findAvailableShellLocked(name);
  if (out.name != name) {
    out.notice = "---\n[INFO] Shell session '" + name +
                 "' busy with running commands. Switched to session '" + out.name + "'.\n---";
  }
  auto got = getOrCreateLocked(out.name);
  if (!got.ok()) {
    out.err = got.err;
    return out;
  }
  out.session = got.value;
  // Taken for this run before the lock goes: a run arriving at the same
  // moment sees it busy and moves on to a sibling.
  out.session->setRunning(true);
  return out;
}

void Manager::removeFromOrderLocked(const std::string& name) {
  for (auto it = order_.begin(); it != order_.end(); ++it) {
    if (*it == name) {
      order_.erase(it);
      return;
    }
  }
}

// ---- resets ------------------------------------------------------------------

base::Error Manager::Reset(const std::string& name) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = terminals_.find(name);
  // An unknown name is a no-op with an empty error.
  if (it == terminals_.end()) return {};
  it->second->close();
  auto created = startSession(name);
  if (!created.ok()) return created.err;
  // The replacement keeps its slot, so order_ is unchanged.
  it->second = created.value;
  return {};
}

void Manager::ResetAll() {
  std::lock_guard<std::mutex> lk(mu_);
  for (auto& [name, session] : terminals_) {
    session->close();
    auto created = startSession(name);
    // A failed start is logged and the others are still reset.
    if (!created.ok()) {
      logging::Logf("reset terminal {} failed: {}", name, created.err.text());
      continue;
    }
    session = created.value;
  }
}

// ---- idle clean-up -----------------------------------------------------------

void Manager::cleanupInactive() {
  std::lock_guard<std::mutex> lk(mu_);
  auto now = std::chrono::steady_clock::now();
  std::vector<std::string> removed;
  for (auto it = terminals_.begin(); it != terminals_.end();) {
    auto& s = it->second;
    // Running sessions are never cleaned up, however long they have been idle.
    if (s->IsRunning()) {
      ++it;
      continue;
    }
    auto idle = now - s->lastAccess();
    // Only sessions idle strictly longer than idleLimit are removed.
    if (idle > opts_.idleLimit) {
      logging::Logf("cleaning up inactive terminal: {} (idle {})", it->first,
                    base::FormatDuration(idle));
      s->close();
      removed.push_back(it->first);
      // erase returns the next iterator, so the loop does not advance again.
      it = terminals_.erase(it);
      continue;
    }
    ++it;
  }
  if (removed.empty()) return;
  // order_ is rebuilt without the removed names, keeping its relative order.
  std::vector<std::string> kept;
  for (const auto& n : order_) {
    bool gone = false;
    for (const auto& r : removed) gone = gone || r == n;
    if (!gone) kept.push_back(n);
  }
  order_ = std::move(kept);
}

void Manager::cleanupLoop() {
  // The first pass runs one interval after start.
  auto next = std::chrono::steady_clock::now() + opts_.cleanupInterval;
  std::unique_lock<std::mutex> lk(stopMu_);
  for (;;) {
    // The predicate also catches a stop set before the wait began.
    if (stopCv_.wait_until(lk, next, [&] { return stopCleanup_; })) return;
    // stopMu_ is released during the pass, so stopCleanupTask is not held up by it. The pass takes
    // mu_ itself.
    lk.unlock();
    cleanupInactive();
    lk.lock();
    // A ticker: the next tick keeps the period, skipping ticks missed while
    // a pass ran long.
    auto now = std::chrono::steady_clock::now();
    next += opts_.cleanupInterval;
    // With a five-minute period, a pass that ran twelve minutes makes the next tick five minutes
    // from now.
    if (next <= now) next = now + opts_.cleanupInterval;
  }
}

void Manager::stopCleanupTask() {
  {
    std::lock_guard<std::mutex> lk(stopMu_);
    // Setting the flag under stopMu_ keeps the loop from missing it between its check and its
    // wait.
    stopCleanup_ = true;
  }
  stopCv_.notify_all();
  if (cleanupThread_.joinable()) cleanupThread_.join();
}

void Manager::Close() {
  // The task is stopped first, so no pass runs after the sessions are closed.
  stopCleanupTask();
  std::lock_guard<std::mutex> lk(mu_);
  for (auto& [name, s] : terminals_) s->close();
  terminals_.clear();
  order_.clear();
}

// ---- inspection ----------------------------------------------------------------

size_t Manager::size() const {
  std::lock_guard<std::mutex> lk(mu_);
  return terminals_.size();
}

std::vector<std::string> Manager::order() const {
  std::lock_guard<std::mutex> lk(mu_);
  return order_;
}

std::shared_ptr<Session> Manager::find(const std::string& name) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = terminals_.find(name);
  return it == terminals_.end() ? nullptr : it->second;
}

}  // namespace terminal
