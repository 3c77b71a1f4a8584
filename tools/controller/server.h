// The bundled controller's WebSocket server: accepts sidecars on a loopback
// address and path, answers their greeting, and lets a caller exchange
// envelopes with each connected sidecar. Used by the CLI, the end-to-end
// tests, the benchmarks and the load tool.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "bridge/v1/bridge.pb.h"

namespace controller {

struct ServerOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 19780;         // 0 picks an ephemeral port
  std::string path = "/sidecar";
  bool answerGreeting = true;   // answer the sidecar's ping ("pong") and mount
  // TLS (wss) when both are set: PEM certificate chain and private key.
  std::string certFile;
  std::string keyFile;
};

// One message as received from a sidecar.
struct Message {
  std::string payload;
  bool binary = true;
  bridge::v1::Envelope envelope;  // decoded payload
  bool decoded = false;
};

// One connected sidecar.
class Peer {
 public:
  virtual ~Peer() = default;

  // Messages not claimed by a pending Call or terminal action, in order of
  // arrival (the greeting included).
  virtual std::optional<Message> Next(std::chrono::milliseconds timeout) = 0;

  virtual base::Error SendEnvelope(const bridge::v1::Envelope& env) = 0;
  virtual base::Error SendRaw(const std::string& payload, bool binary) = 0;

  // Sends a sandbox request (an id is assigned when empty) and waits for the
  // response carrying that id.
  // Fails when the write fails, the connection ends first or the timeout
  // passes (a response arriving later then shows in Next).
  virtual base::Result<sandbox::v1::Response> Call(sandbox::v1::Request req,
                                                   std::chrono::milliseconds timeout) = 0;
  // Like Call, without waiting. A local failure (write failed, connection
  // ended) is delivered as a response with the request's id and an `error`
  // member with code kLocalErrorCode and the failure's text.
  static constexpr int kLocalErrorCode = -1;
  virtual std::future<sandbox::v1::Response> CallAsync(sandbox::v1::Request req) = 0;

  // Sends a terminal request (an action_id is assigned when empty) and
  // collects its responses until a final one (finish, action_finish, history
  // or error). `onResponse` sees each response as it arrives, on the calling
  // thread. `timeout` bounds the whole exchange.
  virtual base::Result<std::vector<terminal::v1::Response>> Terminal(
      terminal::v1::Request req, std::chrono::milliseconds timeout,
      std::function<void(const terminal::v1::Response&)> onResponse = {}) = 0;

  // Sends a close frame and closes.
  virtual void Close() = 0;
  // Drops the TCP connection without a close frame.
  virtual void Drop() = 0;
  virtual bool IsClosed() const = 0;
  // Waits until the connection has ended (closed by either side or dropped).
  virtual bool WaitClosed(std::chrono::milliseconds timeout) = 0;
  // The sidecar's HTTP upgrade request as received (request line and headers).
  virtual std::string HandshakeRequest() const = 0;
};

class Server {
 public:
  virtual ~Server() = default;
  // Also tunes the C library's allocator (glibc) to keep freed blocks of
  // several MiB for reuse instead of returning them to the kernel: messages
  // that size are allocated per request, and fresh pages cost far more than
  // the copy itself.
  static base::Result<std::unique_ptr<Server>> Start(const ServerOptions& opts);

  virtual uint16_t port() const = 0;
  // "ws://host:port/path" (or wss).
  virtual std::string url() const = 0;
  // Waits for the next sidecar to connect and finish its WebSocket handshake.
  virtual std::shared_ptr<Peer> Accept(std::chrono::milliseconds timeout) = 0;
  // Stops listening and drops every peer.
  virtual void Stop() = 0;
};

}  // namespace controller
