// The registry of named shell sessions: created on first use, at most 20,
// idle ones cleaned up after two hours, a busy session makes a run switch to
// a free sibling name.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "terminal/session.h"

namespace terminal {

class Session;

struct RunSession {
  std::shared_ptr<Session> session;
  std::string name;    // the name actually used
  std::string notice;  // empty when the requested name was used
  base::Error err;
};

inline constexpr size_t kMaxSessions = 20;
inline constexpr int kNameAttempts = 40;

// Starts one session; the default is newSession with the manager's timings.
using sessionStarter =
    std::function<base::Result<std::shared_ptr<Session>>(const std::string& name,
                                                         const std::string& dir)>;

struct managerOptions {
  std::chrono::nanoseconds cleanupInterval = std::chrono::minutes(5);
  std::chrono::nanoseconds idleLimit = std::chrono::hours(2);
  sessionTimings timings;
  sessionStarter start;  // empty: real shells
};

// The victim chosen when a new session is needed at capacity.
struct evictionCandidate {
  std::string name;
  std::shared_ptr<Session> session;  // null: none
  bool running = false;
  std::chrono::nanoseconds idle{0};
};

class Manager {
 public:
  // A new manager whose shells start in `defaultDir`; starts its clean-up task.
  static std::shared_ptr<Manager> NewManager(std::string defaultDir);
  static std::shared_ptr<Manager> NewManager(std::string defaultDir, managerOptions opts);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  base::Result<std::shared_ptr<Session>> GetOrCreate(const std::string& name);
  // A session free to run a command, already marked running when handed out
  // so that two runs arriving together never share one shell.
  RunSession GetOrCreateForRun(const std::string& name);
  base::Error Reset(const std::string& name);
  void ResetAll();
  // Stops the clean-up task and closes every session. Called once.
  void Close();

  // Inspection (tests, tools).
  size_t size() const;
  std::vector<std::string> order() const;
  std::shared_ptr<Session> find(const std::string& name) const;
  // Runs one idle clean-up pass now.
  void cleanupInactive();
  // The free-name search and the eviction choice, under the manager lock.
  std::string findAvailableShell(const std::string& id);
  evictionCandidate chooseEvictionCandidate(std::chrono::steady_clock::time_point now);

 private:
  Manager(std::string defaultDir, managerOptions opts);
  base::Result<std::shared_ptr<Session>> getOrCreateLocked(const std::string& name);
  evictionCandidate chooseEvictionCandidateLocked(std::chrono::steady_clock::time_point now);
  std::string findAvailableShellLocked(const std::string& id);
  void removeFromOrderLocked(const std::string& name);
  base::Result<std::shared_ptr<Session>> startSession(const std::string& name);
  void cleanupLoop();
  void stopCleanupTask();

  const std::string defaultDir_;
  const managerOptions opts_;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> terminals_;
  std::vector<std::string> order_;

  // The clean-up task and its stop signal.
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopCleanup_ = false;
  std::thread cleanupThread_;
};

}  // namespace terminal
