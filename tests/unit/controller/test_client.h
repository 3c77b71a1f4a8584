// A small WebSocket client that plays the sidecar's side against the
// controller's server in unit tests. Reads have a deadline so a broken server
// fails a test instead of hanging it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "bridge/v1/bridge.pb.h"

namespace testclient {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;

// One data message as the client read it; `env` is meaningful only when `decoded` is true, because
// a failed parse leaves it partly filled.
struct Received {
  std::string payload;
  bool binary = true;
  bridge::v1::Envelope env;
  bool decoded = false;
};

// Ws is a Beast WebSocket stream, either over a plain TCP socket or over a TLS stream; Connect
// picks the handshakes from `Ws::next_layer_type`.
template <class Ws>
class BasicClient {
 public:
  // The arguments are forwarded to the stream after the io_context, so TlsClient takes its SSL
  // context here.
  template <class... Args>
  explicit BasicClient(Args&&... args) : ws_(ioc_, std::forward<Args>(args)...) {
    // A limit of 0 lifts the cap on incoming message size, so large server replies are read whole
    // instead of failing the read.
    ws_.read_message_max(0);
    // Each SendRaw call then goes out as one frame, whatever the payload size.
    ws_.auto_fragment(false);
  }

  // Connects to 127.0.0.1:port and performs the handshake on `path`.
  error_code Connect(uint16_t port, const std::string& path) {
    error_code ec;
    auto& sock = beast::get_lowest_layer(ws_);
    // The lowest layer is the TCP socket in both variants, so the same connect works for plain and
    // TLS clients.
    sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return ec;
    // The TLS handshake runs only when the next layer is not a bare socket, and it must finish
    // before the WebSocket upgrade starts.
    if constexpr (!std::is_same_v<typename Ws::next_layer_type, tcp::socket>) {
      ws_.next_layer().handshake(net::ssl::stream_base::client, ec);
      if (ec) return ec;
    }
    ws_.handshake("127.0.0.1:" + std::to_string(port), path, ec);
    return ec;
  }

  error_code SendRaw(const std::string& payload, bool binary = true) {
    error_code ec;
    // The flag sets the message type for this write and later writes, so a text send followed by
    // Send still goes out binary only because Send passes the default.
    ws_.binary(binary);
    ws_.write(net::buffer(payload), ec);
    return ec;
  }

  // Envelopes always go out as binary messages.
  error_code Send(const bridge::v1::Envelope& env) { return SendRaw(env.SerializeAsString()); }

  // Reads the next data message; error on timeout (the connection is then
  // unusable) or failure.
  error_code Read(Received* out, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    beast::flat_buffer buf;
    std::optional<error_code> result;
    // The handler only records the result; if it never runs, `result` stays empty and marks a
    // timeout.
    ws_.async_read(buf, [&](error_code ec, size_t) { result = ec; });
    // The io_context is stopped after any earlier run, so it must be restarted before it will run
    // again.
    ioc_.restart();
    ioc_.run_for(timeout);
    // The pending read still refers to `buf` and `result` on this stack frame. Closing the socket
    // makes it finish with an error, and the extra run lets its handler fire before the frame
    // ends.
    if (!result) {
      error_code ignored;
      beast::get_lowest_layer(ws_).close(ignored);
      ioc_.restart();
      ioc_.run_for(std::chrono::seconds(5));
      return net::error::timed_out;
    }
    // On a read error, `out` is left untouched.
    if (*result) return *result;
    out->payload = beast::buffers_to_string(buf.cdata());
    out->binary = ws_.got_binary();
    // A text message can decode too; callers check `binary` and `decoded` separately.
    out->decoded = out->env.ParseFromString(out->payload);
    return {};
  }

  // This drops TCP without a WebSocket close frame, so the server sees an abrupt disconnect.
  void CloseTcp() {
    error_code ec;
    beast::get_lowest_layer(ws_).close(ec);
  }

  Ws& ws() { return ws_; }

 private:
  // This is declared before `ws_` because `ws_` is built from it and members are constructed in
  // declaration order.
  net::io_context ioc_;
  Ws ws_;
};

using Client = BasicClient<websocket::stream<tcp::socket>>;
using TlsClient = BasicClient<websocket::stream<net::ssl::stream<tcp::socket>>>;

// Builders for the envelopes a sidecar sends.
inline bridge::v1::Envelope PingRequest(const std::string& id) {
  bridge::v1::Envelope env;
  auto* r = env.mutable_sandbox()->mutable_request();
  r->set_id(id);
  r->mutable_ping()->set_message("ping");
  return env;
}

inline bridge::v1::Envelope MountRequest(const std::string& id, const std::string& folder) {
  bridge::v1::Envelope env;
  auto* r = env.mutable_sandbox()->mutable_request();
  r->set_id(id);
  r->mutable_mount()->set_folder_name(folder);
  return env;
}

inline bridge::v1::Envelope TerminalResponse(const std::string& actionId, const std::string& type,
                                             const std::string& result = "") {
  bridge::v1::Envelope env;
  auto* r = env.mutable_terminal()->mutable_response();
  r->set_action_id(actionId);
  r->set_type(type);
  r->set_result(result);
  return env;
}

}  // namespace testclient
