// A started shell on a pseudo-terminal: the master side to read and write, the
// child process to wait for and signal. All terminal code reaches a shell
// through PtyHandle; the POSIX implementation lives in pty_unix.cpp.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace terminal {

// The end-of-file value a Read returns once the terminal is gone for good
// (recognised by identity).
const base::Error& errEOF();

struct ReadResult {
  size_t n = 0;     // bytes placed in the buffer
  base::Error err;  // set once the terminal is gone; n may still be > 0
};

class PtyHandle {
 public:
  virtual ~PtyHandle() = default;
  // Releases the master side; a blocked Read wakes up. A second call fails.
  virtual base::Error Close() = 0;
  // The descriptor number of the master side.
  virtual unsigned Fd() const = 0;
  // SIGKILL to the shell process; success without effect if none was started
  // or it has been reaped.
  virtual base::Error Kill() = 0;
  // Blocks until output is available; at least one byte, or an error once the
  // terminal is gone (errEOF when the shell's side has closed).
  virtual ReadResult Read(char* buf, size_t len) = 0;
  virtual base::Error Setsize(uint16_t rows, uint16_t cols) = 0;
  // Blocks until the shell process ends; an error describes a non-zero exit
  // status or the signal that ended it.
  virtual base::Error Wait() = 0;
  // Sends all bytes to the shell as keyboard input; returns how many went.
  virtual base::Result<size_t> Write(const char* buf, size_t len) = 0;
};

// Optional capability: a handle that can deliver any signal to its shell.
class processSignaler {
 public:
  virtual ~processSignaler() = default;
  virtual base::Error Signal(int sig) = 0;
};

// A prepared, not yet started child process.
struct ptyCommand {
  std::string path;               // bare name: looked up on the search path
  std::vector<std::string> args;  // after the program name
  std::string dir;                // empty: the sidecar's own directory
  std::vector<std::string> env;   // KEY=VALUE, the full environment
};

// Starts the child as a session leader whose controlling terminal and
// standard streams are a new pseudo-terminal's slave side. Fails with the
// real error when the program cannot be run or the directory entered.
base::Result<std::shared_ptr<PtyHandle>> startPTY(const ptyCommand& cmd);

// Looks a bare program name up on PATH as given (a name with a "/" is
// returned as it is); empty when not found.
std::string lookPath(const std::string& name, const std::string& pathVar);

// Text for how a child ended ("exit status 2", "signal: killed"), from a wait
// status; empty for exit status 0.
std::string describeWaitStatus(int status);

}  // namespace terminal
