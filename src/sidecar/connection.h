// Pieces of the connection loop that tests reach directly: the envelope
// encoders, and the clock, wait, exit and dial the loop uses (replaceable so
// the backoff and the give-up run without real time passing).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "sandbox/v1/sandbox.pb.h"
#include "terminal/v1/terminal.pb.h"
#include "ws/conn.h"

namespace sidecar {

// Each encodes one bridge envelope holding the message in its family's
// envelope, written straight into one buffer (the message is not copied into
// an envelope first). Fails only for messages too large to encode.
base::Result<std::string> EncodeSandboxRequest(const sandbox::v1::Request& req);
base::Result<std::string> EncodeSandboxResponse(const sandbox::v1::Response& resp);
base::Result<std::string> EncodeTerminalResponse(const terminal::v1::Response& resp);

struct ConnectionHooks {
  using Clock = std::chrono::steady_clock;
  std::function<Clock::time_point()> now;
  // Waits `d` or until the stop is requested; true when the whole time passed.
  std::function<bool(Clock::duration d, std::stop_token stop)> waitFor;
  // Ends the process at once; a test's replacement returns, and the loop then
  // returns too.
  std::function<void(int code)> exitProcess;
  std::function<base::Result<std::shared_ptr<ws::Conn>>(const std::string& url,
                                                        std::stop_token stop)>
      dial;
};

// The real clock, wait, _exit and ws::Dial.
ConnectionHooks DefaultConnectionHooks();
// Replaces the process-wide hooks (tests); pass DefaultConnectionHooks() to
// restore. Takes effect at the next runWithReconnect.
void SetConnectionHooks(ConnectionHooks hooks);

}  // namespace sidecar
