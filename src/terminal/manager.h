// The registry of named shell sessions: created on first use, at most 20,
// idle ones cleaned up after two hours, a busy session makes a run switch to
// a free sibling name.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace terminal {

class Session;

struct RunSession {
  std::shared_ptr<Session> session;
  std::string name;    // the name actually used
  std::string notice;  // empty when the requested name was used
  base::Error err;
};

class Manager {
 public:
  // A new manager whose shells start in `defaultDir`; starts its clean-up task.
  static std::shared_ptr<Manager> NewManager(std::string defaultDir);

  base::Result<std::shared_ptr<Session>> GetOrCreate(const std::string& name);
  RunSession GetOrCreateForRun(const std::string& name);
  base::Error Reset(const std::string& name);
  void ResetAll();
  // Stops the clean-up task and closes every session. Called once.
  void Close();
};

}  // namespace terminal
