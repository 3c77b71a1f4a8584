// The WebSocket client: the dial chain (resolve, connect, proxy CONNECT, TLS,
// opening handshake) on the shared I/O thread, then the connection's reads
// and writes. A plain (ws) connection reads and writes on the callers' own
// threads: the reader blocks in the socket, writers send whole frames under
// the socket's write lock, so no message waits for another thread. A TLS
// (wss) connection shares one OpenSSL session between both directions, so its
// reads and writes stay on the I/O thread and callers wait for their outcome.
#include "ws/conn.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "base/duration.h"
#include "base/strings.h"
#include "ws/direct_socket.h"
#include "ws/io_thread.h"
#include "ws/proxy.h"
#include "ws/url.h"

namespace ws {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

// A result handed from the I/O thread to a waiting caller. Set notifies
// under the lock, so a waiter may live on the waiting caller's stack: the
// caller cannot return (and destroy it) before Set is done with it.
template <typename T>
class Waiter {
 public:
  void Set(T v) {
    std::lock_guard<std::mutex> lk(mu_);
    if (value_) return;
    value_.emplace(std::move(v));
    cv_.notify_all();
  }
  T Wait() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return value_.has_value(); });
    return std::move(*value_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

// The text of a library error: the host's text for system errors, the
// library's own message otherwise.
std::string errText(const error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return base::ErrnoText(ec.value());
  }
  if (ec == net::error::eof) return "connection closed by peer (eof)";
  if (ec == net::error::host_not_found || ec == net::error::host_not_found_try_again) {
    return "no such host";
  }
  return lowerFirst(ec.message());
}

// Opens `sock` for `proto` with close-on-exec set from the start, so shells
// started later never inherit the connection.
error_code openCloexec(tcp::socket& sock, const tcp& proto) {
  error_code ec;
#ifdef SOCK_CLOEXEC
  int fd = ::socket(proto.family(), SOCK_STREAM | SOCK_CLOEXEC, proto.protocol());
  if (fd < 0) return error_code(errno, boost::system::system_category());
#else
  int fd = ::socket(proto.family(), SOCK_STREAM, proto.protocol());
  if (fd < 0) return error_code(errno, boost::system::system_category());
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#endif
#ifdef SO_NOSIGPIPE
  // Where send has no MSG_NOSIGNAL, a write to a closed peer must not raise
  // SIGPIPE either.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  sock.assign(proto, fd, ec);
  if (ec) ::close(fd);
  return ec;
}

bool isIPLiteral(const std::string& host) {
  error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

// A dynamic buffer over a std::string that receives one whole message. Unlike
// asio's string buffer it never shrinks the string between reads, so a large
// message is zero-filled once and then read straight into place, without
// copies; the string is cut to the message's length when it is taken.
class MessageBuffer {
 public:
  using const_buffers_type = net::const_buffer;
  using mutable_buffers_type = net::mutable_buffer;

  size_t size() const { return size_; }
  size_t max_size() const { return buf_.max_size(); }
  size_t capacity() const { return buf_.size(); }
  const_buffers_type data() const { return {buf_.data(), size_}; }
  mutable_buffers_type data() { return {buf_.data(), size_}; }
  mutable_buffers_type prepare(size_t n) {
    if (n > max_size() - size_) throw std::length_error("message too large");
    if (buf_.size() - size_ < n) {
      // Grow to what is asked, and at least geometrically for messages that
      // arrive in many small frames.
      buf_.resize(std::max(size_ + n, std::min(max_size(), buf_.size() * 2)));
    }
    return {buf_.data() + size_, n};
  }
  void commit(size_t n) { size_ += std::min(n, buf_.size() - size_); }
  void consume(size_t n) {
    n = std::min(n, size_);
    buf_.erase(0, n);
    size_ -= n;
  }
  std::string Take() {
    buf_.resize(size_);
    size_ = 0;
    return std::move(buf_);
  }

 private:
  std::string buf_;
  size_t size_ = 0;
};

enum class Abort { None, Timeout, Stopped };

template <bool Secure>
struct StreamType {
  using type = websocket::stream<DirectSocket>;
};
template <>
struct StreamType<true> {
  using type = websocket::stream<beast::ssl_stream<tcp::socket>>;
};

using DialWaiter = Waiter<base::Result<std::shared_ptr<Conn>>>;

// One connection, plain or TLS. The dial steps run on the I/O thread. Then a
// plain connection reads on the caller's thread and writes from each
// writer's own thread; a TLS connection keeps every socket operation on the
// I/O thread, where the public calls post and wait.
template <bool Secure>
class WsConn final : public Conn, public std::enable_shared_from_this<WsConn<Secure>> {
 public:
  using Stream = typename StreamType<Secure>::type;

  WsConn(net::io_context& ioc, std::unique_ptr<ssl::context> tls)
      : ioc_(ioc), tls_(std::move(tls)), ws_(makeStream(ioc, tls_.get())), resolver_(ioc), timer_(ioc) {}

  // ---- dial ---------------------------------------------------------------

  void StartDial(Target target, std::optional<Proxy> proxy, const DialOptions& opts,
                 std::shared_ptr<DialWaiter> done) {
    target_ = std::move(target);
    proxy_ = std::move(proxy);
    const auto timeout = opts.handshakeTimeout;
    timeout_ = timeout;
    closeTimeout_ = opts.closeTimeout;
    dialDone_ = std::move(done);
    timer_.expires_after(timeout);
    timer_.async_wait([self = this->shared_from_this()](error_code ec) {
      if (!ec) self->AbortDial(Abort::Timeout);
    });
    const std::string& host = proxy_ ? proxy_->host : target_.host;
    const std::string& port = proxy_ ? proxy_->port : target_.port;
    // An IP literal needs no name lookup (and no resolver thread).
    error_code literal;
    net::ip::address addr = net::ip::make_address(host, literal);
    unsigned long portNum = 0;
    auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), portNum);
    if (perr != std::errc() || end != port.data() + port.size() || portNum == 0 || portNum > 65535) {
      net::post(ioc_, [self = this->shared_from_this(), port] {
        self->finishDial(base::Error::Msg("invalid port " + base::Quote(port)));
      });
      return;
    }
    if (!literal) {
      endpoints_.assign(1, tcp::endpoint(addr, static_cast<unsigned short>(portNum)));
      next_ = 0;
      net::post(ioc_, [self = this->shared_from_this()] {
        self->connectNext(error_code(net::error::host_not_found));
      });
      return;
    }
    resolver_.async_resolve(host, port,
                            [self = this->shared_from_this()](error_code ec, tcp::resolver::results_type r) {
                              self->onResolve(ec, std::move(r));
                            });
  }

  // On the I/O thread: ends a dial in progress (timeout or stop request).
  void AbortDial(Abort why) {
    if (!dialDone_ || abort_ != Abort::None) return;
    abort_ = why;
    resolver_.cancel();
    error_code ignored;
    lowest().close(ignored);
  }

  // ---- Conn ---------------------------------------------------------------

  base::Error WriteBinary(std::string_view data) override {
    if constexpr (!Secure) {
      // Straight from this thread: the socket's write lock keeps the frame
      // whole and in order with every other write.
      if (closed_.load()) return closedError();
      error_code ec = ws_.next_layer().WriteMessage(true, data.data(), data.size());
      return ec ? writeError(ec) : base::Error();
    } else {
      Waiter<base::Error> done;
      net::post(ioc_, [self = this->shared_from_this(), data, &done] {
        self->writes_.push_back({data, &done});
        if (self->writes_.size() == 1) self->writeNext();
      });
      return done.Wait();
    }
  }

  base::Result<std::string> Read() override {
    if constexpr (!Secure) {
      if (closed_.load()) return closedError();
      if (reading_.exchange(true)) return base::Error::Msg("read already in progress");
      // The message is read straight into the string handed to the caller:
      // one buffer, no copy afterwards. Pings met on the way are answered
      // here, through the socket's write lock.
      MessageBuffer buf;
      error_code ec;
      std::string failure;
      try {
        ws_.read(buf, ec);
      } catch (const std::exception& e) {
        failure = e.what();
      }
      reading_.store(false);
      if (!failure.empty()) return base::Error::Msg(failure);
      if (ec) return ioError(ec);
      return buf.Take();
    } else {
      Waiter<base::Result<std::string>> done;
      net::post(ioc_, [self = this->shared_from_this(), &done] { self->startRead(&done); });
      return done.Wait();
    }
  }

  void Close() override {
    closed_.store(true);
    if constexpr (!Secure) {
      // Ends a blocked read or write at once; the descriptor is closed with
      // the connection object, when no call can be using it any more.
      ws_.next_layer().Shutdown();
    } else {
      net::post(ioc_, [self = this->shared_from_this()] {
        error_code ignored;
        self->lowest().close(ignored);
      });
    }
  }

 private:
  // The waiters live on the callers' stacks: each caller blocks until its
  // waiter is set, and Set notifies under the waiter's lock.
  struct PendingWrite {
    std::string_view data;
    Waiter<base::Error>* done;
  };

  static Stream makeStream(net::io_context& ioc, ssl::context* tls) {
    if constexpr (Secure) {
      return Stream(ioc, *tls);
    } else {
      return Stream(ioc);
    }
  }

  tcp::socket& lowest() { return beast::get_lowest_layer(ws_); }

  // Ends the dial with `err` (success when empty).
  void finishDial(base::Error err) {
    if (!dialDone_) return;
    timer_.cancel();
    auto done = std::move(dialDone_);
    dialDone_.reset();
    if (abort_ == Abort::Timeout) {
      err = base::Error::Msg("opening handshake timed out after " + base::FormatDuration(timeout_));
    } else if (abort_ == Abort::Stopped) {
      err = base::Error::Msg("dial canceled");
    }
    if (err) {
      error_code ignored;
      lowest().close(ignored);
      done->Set(err);
      return;
    }
    // No size limit on received messages; each message goes out as one frame.
    ws_.read_message_max(0);
    ws_.auto_fragment(false);
    ws_.write_buffer_bytes(64 * 1024);
    // No read or idle deadline; only the closing handshake the server starts
    // is bounded, so a server that sends a close frame and then keeps the TCP
    // connection open cannot hold the read forever.
    websocket::stream_base::timeout limits;
    limits.handshake_timeout = closeTimeout_;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws_.set_option(limits);
    if constexpr (!Secure) {
      // From here on the callers' threads read and write; the I/O thread is
      // done with this connection.
      ws_.next_layer().GoDirect(/*mask=*/true, /*blocking=*/true, closeTimeout_);
      ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::close) {
          std::lock_guard<std::mutex> lk(closeMu_);
          closeText_ = closeReasonText();
        }
      });
    }
    done->Set(std::shared_ptr<Conn>(this->shared_from_this()));
  }

  bool aborted() {
    if (abort_ == Abort::None) return false;
    finishDial({});
    return true;
  }

  std::string dialedAddress() const {
    const std::string& host = proxy_ ? proxy_->host : target_.host;
    const std::string& port = proxy_ ? proxy_->port : target_.port;
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  }

  void onResolve(error_code ec, tcp::resolver::results_type results) {
    if (aborted()) return;
    if (ec) {
      const std::string& host = proxy_ ? proxy_->host : target_.host;
      return finishDial(base::Error::Msg("lookup " + host + ": " + errText(ec)));
    }
    endpoints_.clear();
    for (const auto& entry : results) endpoints_.push_back(entry.endpoint());
    next_ = 0;
    connectNext(error_code(net::error::host_not_found));
  }

  void connectNext(error_code lastErr) {
    if (aborted()) return;
    if (next_ == endpoints_.size()) {
      return finishDial(base::Error::Msg("dial tcp " + dialedAddress() + ": " + errText(lastErr)));
    }
    tcp::endpoint ep = endpoints_[next_++];
    error_code ignored;
    lowest().close(ignored);
    if (error_code ec = openCloexec(lowest(), ep.protocol())) return connectNext(ec);
    lowest().async_connect(ep, [self = this->shared_from_this()](error_code ec) {
      if (ec) return self->connectNext(ec);
      self->onConnected();
    });
  }

  void onConnected() {
    if (aborted()) return;
    error_code ignored;
    lowest().set_option(tcp::no_delay(true), ignored);
    if (proxy_) return sendConnect();
    startTls();
  }

  // ---- proxy CONNECT ----

  void sendConnect() {
    connectReq_ = {};
    connectReq_.method(http::verb::connect);
    connectReq_.version(11);
    std::string hostPort =
        (target_.host.find(':') != std::string::npos ? "[" + target_.host + "]" : target_.host) + ":" +
        target_.port;
    connectReq_.target(hostPort);
    connectReq_.set(http::field::host, hostPort);
    if (!proxy_->authorization.empty()) {
      connectReq_.set(http::field::proxy_authorization, proxy_->authorization);
    }
    http::async_write(lowest(), connectReq_, [self = this->shared_from_this()](error_code ec, size_t) {
      if (self->aborted()) return;
      if (ec) return self->finishDial(self->proxyError(errText(ec)));
      self->readConnectReply();
    });
  }

  void readConnectReply() {
    proxyParser_.emplace();
    proxyParser_->skip(true);  // a CONNECT answer has no body
    http::async_read_header(lowest(), proxyBuf_, *proxyParser_,
                            [self = this->shared_from_this()](error_code ec, size_t) {
                              self->onConnectReply(ec);
                            });
  }

  void onConnectReply(error_code ec) {
    if (aborted()) return;
    if (ec) return finishDial(proxyError(errText(ec)));
    const auto& res = proxyParser_->get();
    if (res.result_int() < 200 || res.result_int() > 299) {
      return finishDial(proxyError("CONNECT refused: " + std::to_string(res.result_int()) + " " +
                                   std::string(res.reason())));
    }
    if (proxyBuf_.size() != 0) {
      return finishDial(proxyError("unexpected data after the CONNECT answer"));
    }
    proxyParser_.reset();
    startTls();
  }

  base::Error proxyError(const std::string& what) const {
    return base::Error::Msg("proxy " + dialedAddress() + ": " + what);
  }

  // ---- TLS ----

  void startTls() {
    if constexpr (Secure) {
      SSL* ssl = ws_.next_layer().native_handle();
      if (isIPLiteral(target_.host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target_.host.c_str());
      } else {
        // Server name indication and host-name verification of the
        // certificate against the host we asked for.
        SSL_set_tlsext_host_name(ssl, target_.host.c_str());
        SSL_set1_host(ssl, target_.host.c_str());
      }
      ws_.next_layer().set_verify_mode(ssl::verify_peer);
      ws_.next_layer().async_handshake(ssl::stream_base::client,
                                       [self = this->shared_from_this()](error_code ec) {
                                         self->onTlsHandshake(ec);
                                       });
    } else {
      startWsHandshake();
    }
  }

  void onTlsHandshake(error_code ec) {
    if (aborted()) return;
    if constexpr (Secure) {
      if (ec) {
        long verify = SSL_get_verify_result(ws_.next_layer().native_handle());
        if (verify != X509_V_OK) {
          return finishDial(base::Error::Msg(std::string("tls: certificate verify failed: ") +
                                             X509_verify_cert_error_string(verify)));
        }
        return finishDial(base::Error::Msg("tls handshake: " + errText(ec)));
      }
    }
    startWsHandshake();
  }

  // ---- opening handshake ----

  void startWsHandshake() {
    ws_.async_handshake(wsRes_, target_.authority, target_.requestTarget,
                        [self = this->shared_from_this()](error_code ec) {
                          self->onWsHandshake(ec);
                        });
  }

  void onWsHandshake(error_code ec) {
    if (aborted()) return;
    if (ec) {
      if (ec == websocket::error::upgrade_declined) {
        return finishDial(base::Error::Msg("websocket: bad handshake (status " +
                                           std::to_string(wsRes_.result_int()) + " " +
                                           std::string(wsRes_.reason()) + ")"));
      }
      return finishDial(base::Error::Msg("websocket handshake: " + errText(ec)));
    }
    wsRes_ = {};
    finishDial({});
  }

  // ---- reads and writes ----

  static base::Error closedError() { return base::Error::Msg("use of closed network connection"); }

  // The server's close frame as text: "websocket: close CODE[ REASON]".
  std::string closeReasonText() {
    const auto& r = ws_.reason();
    std::string text = "websocket: close " + std::to_string(r.code);
    if (!r.reason.empty()) text += " " + std::string(r.reason.data(), r.reason.size());
    return text;
  }

  // A failed direct write (plain connections).
  base::Error writeError(const error_code& ec) {
    if (closed_.load()) return closedError();
    if (ec == websocket::error::closed) {
      std::lock_guard<std::mutex> lk(closeMu_);
      if (!closeText_.empty()) return base::Error::Msg(closeText_);
    }
    return base::Error::Msg(errText(ec));
  }

  // TLS connections: one read on the I/O thread.
  void startRead(Waiter<base::Result<std::string>>* done) {
    if (closed_.load()) return done->Set(closedError());
    if (reading_.load()) return done->Set(base::Error::Msg("read already in progress"));
    reading_.store(true);
    // The message is read straight into the string handed to the caller:
    // one buffer, no copy afterwards.
    readBuf_ = MessageBuffer();
    ws_.async_read(readBuf_, [self = this->shared_from_this(), done](error_code ec, size_t) {
      self->reading_.store(false);
      if (ec) {
        self->readBuf_ = MessageBuffer();
        return done->Set(self->ioError(ec));
      }
      done->Set(self->readBuf_.Take());
    });
  }

  void writeNext() {
    PendingWrite& w = writes_.front();
    if (closed_.load()) return completeWrite(base::Error::Msg("use of closed network connection"));
    ws_.binary(true);
    ws_.async_write(net::buffer(w.data.data(), w.data.size()),
                    [self = this->shared_from_this()](error_code ec, size_t) {
                      self->completeWrite(ec ? self->ioError(ec) : base::Error());
                    });
  }

  void completeWrite(base::Error err) {
    Waiter<base::Error>* done = writes_.front().done;
    writes_.pop_front();
    done->Set(std::move(err));
    if (!writes_.empty()) writeNext();
  }

  // A failed read (or a TLS write), on the thread that owns the stream.
  base::Error ioError(const error_code& ec) {
    if (closed_.load()) return closedError();
    // A close frame from the server names the end, whatever the teardown
    // after it reported.
    if (ec == websocket::error::closed || ws_.reason().code != websocket::close_code::none) {
      return base::Error::Msg(closeReasonText());
    }
    return base::Error::Msg(errText(ec));
  }

  net::io_context& ioc_;
  std::unique_ptr<ssl::context> tls_;  // outlives ws_
  Stream ws_;
  tcp::resolver resolver_;
  net::steady_timer timer_;

  // Dial state (I/O thread only).
  Target target_;
  std::optional<Proxy> proxy_;
  std::chrono::milliseconds timeout_{0};
  std::chrono::milliseconds closeTimeout_{0};
  std::shared_ptr<DialWaiter> dialDone_;
  Abort abort_ = Abort::None;
  std::vector<tcp::endpoint> endpoints_;
  size_t next_ = 0;
  http::request<http::empty_body> connectReq_;
  beast::flat_buffer proxyBuf_;
  std::optional<http::response_parser<http::empty_body>> proxyParser_;
  websocket::response_type wsRes_;

  // Connection state.
  std::atomic<bool> closed_{false};
  std::atomic<bool> reading_{false};
  std::mutex closeMu_;
  std::string closeText_;               // the server's close frame (plain)
  MessageBuffer readBuf_;               // TLS: I/O thread only
  std::deque<PendingWrite> writes_;     // TLS: I/O thread only
};

template <bool Secure>
base::Result<std::shared_ptr<Conn>> dialWith(Target target, std::optional<Proxy> proxy,
                                             std::stop_token stop, const DialOptions& opts) {
  std::unique_ptr<ssl::context> tls;
  if constexpr (Secure) {
    tls = std::make_unique<ssl::context>(ssl::context::tls_client);
    error_code ec;
    // The platform's default trust store (SSL_CERT_FILE / SSL_CERT_DIR
    // override it); peers are always verified.
    tls->set_default_verify_paths(ec);
    if (ec) return base::Error::Msg("tls: cannot load the default trust store: " + errText(ec));
    tls->set_verify_mode(ssl::verify_peer);
  }
  net::io_context& ioc = IoContext();
  auto conn = std::make_shared<WsConn<Secure>>(ioc, std::move(tls));
  auto done = std::make_shared<DialWaiter>();
  net::post(ioc, [conn, target = std::move(target), proxy = std::move(proxy), opts, done]() mutable {
    conn->StartDial(std::move(target), std::move(proxy), opts, done);
  });
  std::stop_callback onStop(stop, [conn, &ioc] {
    net::post(ioc, [conn] { conn->AbortDial(Abort::Stopped); });
  });
  return done->Wait();
}

}  // namespace

base::Result<std::shared_ptr<Conn>> Dial(const std::string& url, std::stop_token stop,
                                         const DialOptions& opts) {
  auto target = ParseTarget(url);
  if (!target.ok()) return target.err;
  auto proxy = ProxyFor(target.value.secure, target.value.host, target.value.port,
                        opts.env ? opts.env : EnvLookup(ProcessEnv));
  if (!proxy.ok()) return proxy.err;
  if (target.value.secure) {
    return dialWith<true>(std::move(target.value), std::move(proxy.value), stop, opts);
  }
  return dialWith<false>(std::move(target.value), std::move(proxy.value), stop, opts);
}

}  // namespace ws
