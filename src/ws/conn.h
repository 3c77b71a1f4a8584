// The WebSocket client adapter: dial (ws/wss, proxy, TLS, handshake timeout,
// stop), read the next data message, write one binary message, close.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ws/proxy.h"

namespace ws {

// One client connection. A plain (ws) connection reads on the reader's own
// thread and writes from each writer's own thread, every frame whole under
// one write lock; a TLS (wss) connection does its socket I/O on the process's
// one WebSocket I/O thread and the calls below wait for the outcome. Either
// way a pending read answers pings, and a pong never lands inside a message.
class Conn {
 public:
  virtual ~Conn() = default;
  // Writes `data` as one binary message; returns when written or failed.
  // Safe to call from several threads; writes go out one after another.
  virtual base::Error WriteBinary(std::string_view data) = 0;
  // Waits for the next data message (text or binary) and returns its payload.
  // One reader at a time. Control frames are answered while a read waits.
  virtual base::Result<std::string> Read() = 0;
  // Closes the network connection without a close frame; a pending Read fails.
  virtual void Close() = 0;
};

struct DialOptions {
  // Limit for the whole dial: name lookup, connect, proxy, TLS and the
  // opening handshake.
  std::chrono::milliseconds handshakeTimeout{45000};
  // After answering a close frame from the server, how long to wait for the
  // server to end the TCP connection before the read fails anyway.
  std::chrono::milliseconds closeTimeout{5000};
  // Where the proxy variables are looked up; the process environment when
  // empty.
  EnvLookup env;
};

// Dials `url` (ws or wss), through the HTTP proxy the environment names for
// it, verifying a wss server's certificate against the default trust store
// and the URL's host. Sends no headers beyond the opening handshake's own and
// offers no subprotocol or compression. The connection accepts messages of
// any size. Ends early with an error when `stop` is requested.
base::Result<std::shared_ptr<Conn>> Dial(const std::string& url, std::stop_token stop,
                                         const DialOptions& opts = {});

}  // namespace ws
