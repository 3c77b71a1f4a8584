// Starting the real sidecar binary as a child: arguments, environment
// (PARENT_PID set to our own pid unless told otherwise), its standard error
// captured line by line, signals, and its exit status.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace controller {

struct ProcessOptions {
  std::string binary = SIDECAR_BINARY_PATH;
  std::vector<std::string> args;
  // Added to (or replacing in) the inherited environment. PARENT_PID defaults
  // to this process's pid; set it to "" here to leave it unset.
  std::map<std::string, std::string> env;
  std::vector<std::string> unsetEnv;
  bool echoStderr = false;  // also copy the child's lines to our stderr
};

class SidecarProcess {
 public:
  virtual ~SidecarProcess() = default;
  static base::Result<std::unique_ptr<SidecarProcess>> Start(const ProcessOptions& opts);

  virtual int pid() const = 0;
  // Every line the child has written to standard error so far.
  virtual std::vector<std::string> Lines() const = 0;
  // Waits for a line containing `needle` (searching from line index `from`);
  // returns its index.
  virtual std::optional<size_t> WaitForLine(const std::string& needle,
                                            std::chrono::milliseconds timeout,
                                            size_t from = 0) = 0;
  virtual void Signal(int sig) = 0;
  // Waits for the child to end; returns its exit status (or 128+signal).
  virtual std::optional<int> Wait(std::chrono::milliseconds timeout) = 0;
};

}  // namespace controller
