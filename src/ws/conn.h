// The WebSocket client adapter: dial (ws/wss, proxy, TLS, handshake timeout,
// stop), read the next data message, write one binary message, close.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ws {

// One client connection. All socket I/O runs on the connection's own I/O
// thread; the calls below hand work to it and wait for the outcome.
class Conn {
 public:
  virtual ~Conn() = default;
  // Writes `data` as one binary message; returns when written or failed.
  virtual base::Error WriteBinary(std::string_view data) = 0;
  // Waits for the next data message (text or binary) and returns its payload.
  virtual base::Result<std::string> Read() = 0;
  // Closes the network connection without a close frame; a pending Read fails.
  virtual void Close() = 0;
};

struct DialOptions {
  std::chrono::milliseconds handshakeTimeout{45000};
};

// Dials `url`; ends early with an error when `stop` is requested.
base::Result<std::shared_ptr<Conn>> Dial(const std::string& url, std::stop_token stop,
                                         const DialOptions& opts = {});

}  // namespace ws
