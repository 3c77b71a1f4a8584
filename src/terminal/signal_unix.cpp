// Interrupting and terminating a session's shell (POSIX signals).
#include <signal.h>

#include "logging/log.h"
#include "terminal/keys.h"
#include "terminal/session.h"

namespace terminal {

// Writes the Ctrl-C byte to the terminal rather than sending a signal; skipped with no handle or a
// descriptor of 0.
void Session::sendInterrupt() {
  if (!ptmx_ || ptmx_->Fd() == 0) return;
  char b = static_cast<char>(controlByte(U'c'));
  writePTYBytes(std::string_view(&b, 1));
}

// Only handles implementing processSignaler can receive SIGTERM; returns false otherwise or when
// the signal fails.
bool Session::killProcessGraceful() {
  auto* signaler = dynamic_cast<processSignaler*>(ptmx_.get());
  if (signaler == nullptr) return false;
  base::Error err = signaler->Signal(SIGTERM);
  if (err) {
    logging::Logf("terminal {} SIGTERM failed: {}", name_, err.text());
    return false;
  }
  return true;
}

void Session::killProcessForce() {
  if (ptmx_) (void)ptmx_->Kill();
}

}  // namespace terminal
