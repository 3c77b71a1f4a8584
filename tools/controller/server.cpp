// The controller's WebSocket server. The listener runs on one thread; every
// accepted sidecar gets an I/O context and thread of its own, which does the
// peer's handshake, its always-pending read, and its close. On a plain (ws)
// connection a caller's message goes out straight from the caller's thread,
// whole, under the socket's write lock (no hand-off per message); on a TLS
// (wss) connection, whose OpenSSL session both directions share, writes are
// queued to the I/O thread. No user code ever runs on an I/O thread.
#include "controller/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/channel.h"
#include "ws/direct_socket.h"

namespace controller {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// Bounds the whole handshake: the timer started in beginHandshake (covering the TLS handshake, if
// any, and reading the HTTP upgrade) and Beast's own handshake timeout both use it. A connection
// not finished within 30 s is closed and resolved as nothing in the ready queue.
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
// How long Close and Drop wait for the I/O thread to mark the peer finished; also passed to
// GoDirect as the limit for a direct write to give up.
constexpr auto kCloseWait = std::chrono::seconds(5);

// Adds FD_CLOEXEC while keeping any other descriptor flags; if F_GETFD fails, the descriptor is
// left untouched.
void setCloexec(int fd) {
  int fl = ::fcntl(fd, F_GETFD);
  if (fl >= 0) ::fcntl(fd, F_SETFD, fl | FD_CLOEXEC);
}

// accept() that never leaves a descriptor inheritable, where the platform
// allows it atomically.
int acceptCloexec(int lfd) {
#if defined(__linux__)
  // accept4 sets the flag in the same call, so a child spawned meanwhile from another thread
  // cannot inherit the socket.
  return ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
#else
  int fd = ::accept(lfd, nullptr, nullptr);
  if (fd >= 0) setCloexec(fd);
  return fd;
#endif
}

// The response types that end a terminal action: Terminal returns once one arrives, and onMessage
// drops the action's entry, so later responses with the same id go to the inbox.
bool isFinalTerminalType(const std::string& t) {
  return t == "finish" || t == "action_finish" || t == "history" || t == "error";
}

// Drops the query string, so "/bridge?x=1" compares equal to the path "/bridge"; with no '?', find
// gives npos and substr keeps the whole target.
std::string targetPath(std::string_view target) {
  auto q = target.find('?');
  return std::string(target.substr(0, q));
}

// ---------------------------------------------------------------------------
// The part of a peer that does not depend on the stream type: pending calls
// and terminal actions, the queue of unclaimed messages, the closed state.

struct WriteItem {
  // An encoded envelope or a raw payload; empty for a close item.
  std::string data;
  // Chooses a binary or a text frame for the message.
  bool binary = true;
  bool close = false;                               // send a close frame instead
  // Gets an empty error on success. Plain data writes call it on the caller's thread, before
  // enqueueWrite returns.
  std::function<void(const base::Error&)> done;     // runs on the I/O thread
};

// Shared by both stream kinds. One mutex, mu_, guards the inbox, the pending calls and actions,
// finished_ and the handshake text; cv_ wakes Next and WaitClosed. enable_shared_from_this lets
// the stream part capture itself in handlers and lets write completions hold weak references.
class PeerCore : public Peer, public std::enable_shared_from_this<PeerCore> {
 public:
  // When true, ping and mount requests from the sidecar are answered automatically in onMessage.
  explicit PeerCore(bool answerGreeting) : answerGreeting_(answerGreeting) {}

  // Messages queued before the connection ended are still handed out afterwards: only an empty
  // inbox yields nullopt, whether on timeout or after finish.
  std::optional<Message> Next(std::chrono::milliseconds timeout) override {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, timeout, [&] { return !inbox_.empty() || finished_; });
    if (inbox_.empty()) return std::nullopt;
    Message m = std::move(inbox_.front());
    inbox_.pop_front();
    return m;
  }

  // Blocks until the write has completed or failed, and returns that outcome.
  base::Error SendEnvelope(const bridge::v1::Envelope& env) override {
    WriteItem item;
    if (!env.SerializeToString(&item.data)) return base::Error::Msg("cannot encode envelope");
    return writeAndWait(std::move(item));
  }

  // Copies the payload; with binary false it goes out as a text frame. The payload is not checked
  // as an envelope.
  base::Error SendRaw(const std::string& payload, bool binary) override {
    WriteItem item;
    item.data = payload;
    item.binary = binary;
    return writeAndWait(std::move(item));
  }

  // The pending entry is registered before the request is written, so a fast reply cannot arrive
  // unmatched. On timeout, removing the entry under the lock decides the race: if it was still
  // there, nobody else will complete the promise and a timeout error is returned; if it was
  // already gone, a response or failure is completing it, and fut.get() waits for that value.
  base::Result<sandbox::v1::Response> Call(sandbox::v1::Request req,
                                           std::chrono::milliseconds timeout) override {
    auto prom = std::make_shared<std::promise<base::Result<sandbox::v1::Response>>>();
    auto fut = prom->get_future();
    std::string id;
    // startCall has already completed the promise with this error, but returning it directly
    // avoids waiting on the future.
    if (base::Error err = startCall(std::move(req), Pending{prom, nullptr, {}}, &id)) return err;
    if (fut.wait_for(timeout) != std::future_status::ready) {
      bool removed;
      {
        std::lock_guard<std::mutex> lk(mu_);
        removed = calls_.erase(id) > 0;
      }
      if (removed) return base::Error::Msg("timed out waiting for response id=" + id);
    }
    return fut.get();
  }

  // A future has no error channel here, so an encode failure, a closed connection, a duplicate id,
  // a write failure or the connection's end arrives as a Response carrying kLocalErrorCode and the
  // error text. startCall's return value can be dropped because it completes the promise itself on
  // every early failure.
  std::future<sandbox::v1::Response> CallAsync(sandbox::v1::Request req) override {
    auto prom = std::make_shared<std::promise<sandbox::v1::Response>>();
    auto fut = prom->get_future();
    std::string id;
    startCall(std::move(req), Pending{nullptr, prom, {}}, &id);
    return fut;
  }

  // Collects every response of one action until a final type arrives; each is first passed to
  // onResponse on the caller's thread. The deadline covers the whole action, not each response.
  base::Result<std::vector<terminal::v1::Response>> Terminal(
      terminal::v1::Request req, std::chrono::milliseconds timeout,
      std::function<void(const terminal::v1::Response&)> onResponse) override {
    const auto deadline = Clock::now() + timeout;
    // Generated ids run "a1", "a2", …; a caller-chosen id equal to one still pending is refused
    // below.
    if (req.action_id().empty()) req.set_action_id("a" + std::to_string(++actionSeq_));
    const std::string id = req.action_id();
    auto wait = std::make_shared<TermWait>();
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (finished_) return base::Error::Msg("connection closed");
      if (!terms_.emplace(id, wait).second) {
        return base::Error::Msg("terminal action already pending: " + id);
      }
    }
    WriteItem item;
    bridge::v1::Envelope env;
    // Swap moves the request into the envelope without copying; req is this call's own by-value
    // copy.
    env.mutable_terminal()->mutable_request()->Swap(&req);
    if (!env.SerializeToString(&item.data)) {
      forgetTerminal(id);
      return base::Error::Msg("cannot encode envelope");
    }
    // Only a failed write matters here: it closes the channel with the error, so PopUntil returns
    // Closed and that error is reported. A successful write leaves the action waiting for
    // responses.
    item.done = [wait](const base::Error& err) {
      if (err) {
        wait->setError(err);
      }
    };
    enqueueWrite(std::move(item));

    std::vector<terminal::v1::Response> out;
    for (;;) {
      terminal::v1::Response resp;
      // Returns Timeout, Closed (a write failure or the connection's end via setError) or the next
      // response.
      auto st = wait->ch.PopUntil(deadline, &resp);
      if (st == base::PopStatus::Timeout) {
        // Removes the entry so late responses for this id fall through to the inbox.
        forgetTerminal(id);
        return base::Error::Msg("timed out waiting for terminal action " + id);
      }
      if (st == base::PopStatus::Closed) {
        forgetTerminal(id);
        base::Error err = wait->error();
        return err ? err : base::Error::Msg("connection closed");
      }
      if (onResponse) onResponse(resp);
      // Decided before the move below empties resp.
      bool final = isFinalTerminalType(resp.type());
      out.push_back(std::move(resp));
      if (final) return out;
    }
  }

  // Queues a close frame on the I/O thread, behind any writes already queued there (plain data
  // writes are not queued), then waits for the connection to finish. If the peer never completes
  // the close within kCloseWait, the socket is dropped.
  void Close() override {
    WriteItem item;
    item.close = true;
    enqueueWrite(std::move(item));
    if (!WaitClosed(std::chrono::duration_cast<std::chrono::milliseconds>(kCloseWait))) Drop();
  }

  // Closes the socket on the I/O thread without a close handshake, then waits up to kCloseWait for
  // the peer to be marked finished; it returns even if that wait times out.
  void Drop() override {
    dropAsync();
    WaitClosed(std::chrono::duration_cast<std::chrono::milliseconds>(kCloseWait));
  }

  bool IsClosed() const override {
    std::lock_guard<std::mutex> lk(mu_);
    return finished_;
  }

  // True once finished; false if the timeout passes first.
  bool WaitClosed(std::chrono::milliseconds timeout) override {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return finished_; });
  }

  // The HTTP upgrade request's header text, stored in checkUpgrade; empty until then.
  std::string HandshakeRequest() const override {
    std::lock_guard<std::mutex> lk(mu_);
    return handshake_;
  }

  // Hands work to the I/O thread (no-op once it has ended).
  virtual void enqueueWrite(WriteItem&& item) = 0;
  // Closes the socket on the I/O thread; no-op once the I/O thread has exited.
  virtual void dropAsync() = 0;

 protected:
  // Exactly one of sync and async is set. id is copied in so a synthetic error response for an
  // async caller carries the request's id.
  struct Pending {
    std::shared_ptr<std::promise<base::Result<sandbox::v1::Response>>> sync;
    std::shared_ptr<std::promise<sandbox::v1::Response>> async;
    std::string id;

    // Sets the promise, which may happen only once: each path that completes a Pending first
    // removes it from calls_ under the lock, or completes it before it was ever inserted.
    void complete(base::Result<sandbox::v1::Response> r) {
      if (sync) {
        sync->set_value(std::move(r));
      } else if (async) {
        // An async caller sees a failure as a normal Response whose error holds kLocalErrorCode
        // and the error text.
        if (r.err) {
          sandbox::v1::Response e;
          e.set_id(id);
          e.mutable_error()->set_code(kLocalErrorCode);
          e.mutable_error()->set_message(r.err.text());
          async->set_value(std::move(e));
        } else {
          async->set_value(std::move(r.value));
        }
      }
    }
  };

  // The channel is unbounded, so the I/O thread's TryPush does not block on a slow caller.
  struct TermWait {
    base::Channel<terminal::v1::Response> ch{SIZE_MAX};
    std::mutex mu;
    base::Error err;
    // The error is stored before the channel closes, so a caller that sees Closed then reads it
    // through error().
    void setError(const base::Error& e) {
      {
        std::lock_guard<std::mutex> lk(mu);
        err = e;
      }
      ch.Close();
    }
    base::Error error() {
      std::lock_guard<std::mutex> lk(mu);
      return err;
    }
  };

  // Generated ids run "c1", "c2", …. Order matters: encode first, then register under the lock
  // (refusing a finished connection or a duplicate id), and only then write, so a response can
  // never arrive before its entry exists.
  base::Error startCall(sandbox::v1::Request req, Pending pending, std::string* idOut) {
    if (req.id().empty()) req.set_id("c" + std::to_string(++callSeq_));
    const std::string id = req.id();
    *idOut = id;
    pending.id = id;
    WriteItem item;
    bridge::v1::Envelope env;
    env.mutable_sandbox()->mutable_request()->Swap(&req);
    if (!env.SerializeToString(&item.data)) {
      base::Error err = base::Error::Msg("cannot encode envelope");
      pending.complete(err);
      return err;
    }
    {
      std::lock_guard<std::mutex> lk(mu_);
      base::Error err;
      if (finished_) err = base::Error::Msg("connection closed");
      else if (calls_.count(id)) err = base::Error::Msg("request id already pending: " + id);
      if (err) {
        pending.complete(err);
        return err;
      }
      calls_.emplace(id, std::move(pending));
    }
    // Only a weak reference: the item may sit in this peer's own write queue, and a strong one
    // would keep the peer alive from inside itself.
    std::weak_ptr<PeerCore> weak = weak_from_this();
    // A successful write leaves the call waiting for its response; a failed one fails the call if
    // it is still pending.
    item.done = [weak, id](const base::Error& err) {
      if (!err) return;
      if (auto self = weak.lock()) self->failCall(id, err);
    };
    enqueueWrite(std::move(item));
    return {};
  }

  // No-op when the response arrived or Call's timeout removed the entry first. The promise is
  // completed outside the lock, so a waiter woken by it can take mu_ at once.
  void failCall(const std::string& id, const base::Error& err) {
    std::optional<Pending> p;
    {
      std::lock_guard<std::mutex> lk(mu_);
      auto it = calls_.find(id);
      if (it == calls_.end()) return;
      p = std::move(it->second);
      calls_.erase(it);
    }
    p->complete(err);
  }

  // Harmless when the entry is already gone (a final response or markFinished removed it).
  void forgetTerminal(const std::string& id) {
    std::lock_guard<std::mutex> lk(mu_);
    terms_.erase(id);
  }

  // Blocks the calling thread until done runs: inline for a plain data write, on the I/O thread
  // otherwise. Called on the I/O thread of a TLS peer, it would wait on work only that thread can
  // run.
  base::Error writeAndWait(WriteItem item) {
    auto prom = std::make_shared<std::promise<base::Error>>();
    auto fut = prom->get_future();
    item.done = [prom](const base::Error& err) { prom->set_value(err); };
    enqueueWrite(std::move(item));
    return fut.get();
  }

  // Routes one received message (I/O thread): a pending call's response, a
  // pending terminal action's response, or else the inbox.
  void onMessage(const char* data, size_t n, bool binary) {
    bridge::v1::Envelope env;
    // ParseFromArray takes an int size, so a message larger than INT_MAX is kept as undecoded
    // rather than parsed with a truncated length.
    bool decoded = n <= static_cast<size_t>(INT_MAX) && env.ParseFromArray(data, static_cast<int>(n));
    if (decoded) {
      // A response whose id matches no pending call, for example one that arrives after Call timed
      // out, falls through to the inbox.
      if (env.has_sandbox() && env.sandbox().has_response()) {
        std::optional<Pending> p;
        {
          std::lock_guard<std::mutex> lk(mu_);
          auto it = calls_.find(env.sandbox().response().id());
          if (it != calls_.end()) {
            p = std::move(it->second);
            calls_.erase(it);
          }
        }
        if (p) {
          sandbox::v1::Response resp;
          resp.Swap(env.mutable_sandbox()->mutable_response());
          p->complete(std::move(resp));
          return;
        }
      }
      // Terminal responses are matched by action_id; a final type removes the entry under the
      // lock, so nothing after it reaches the same caller.
      if (env.has_terminal() && env.terminal().has_response()) {
        const auto& resp = env.terminal().response();
        std::shared_ptr<TermWait> w;
        {
          std::lock_guard<std::mutex> lk(mu_);
          auto it = terms_.find(resp.action_id());
          if (it != terms_.end()) {
            w = it->second;
            if (isFinalTerminalType(resp.type())) terms_.erase(it);
          }
        }
        if (w) {
          terminal::v1::Response r;
          r.Swap(env.mutable_terminal()->mutable_response());
          w->ch.TryPush(std::move(r));
          return;
        }
      }
      // The request is answered and also queued in the inbox below.
      if (answerGreeting_ && env.has_sandbox() && env.sandbox().has_request()) {
        answerGreeting(env.sandbox().request());
      }
    }
    // Everything not claimed above lands here, undecodable payloads included, with the raw bytes
    // kept.
    Message m;
    m.payload.assign(data, n);
    m.binary = binary;
    m.decoded = decoded;
    if (decoded) m.envelope = std::move(env);
    {
      std::lock_guard<std::mutex> lk(mu_);
      inbox_.push_back(std::move(m));
    }
    cv_.notify_all();
  }

  // A ping gets "pong"; a mount of folder "docs" gets "/mnt/docs"; any other request is left
  // unanswered. It uses enqueueWrite without waiting, so on a TLS peer it only posts; on a plain
  // peer it writes directly from the I/O thread.
  void answerGreeting(const sandbox::v1::Request& req) {
    bridge::v1::Envelope out;
    auto* resp = out.mutable_sandbox()->mutable_response();
    resp->set_id(req.id());
    if (req.has_ping()) {
      resp->mutable_ping()->set_message("pong");
    } else if (req.has_mount()) {
      resp->mutable_mount()->set_mount_path("/mnt/" + req.mount().folder_name());
    } else {
      return;
    }
    WriteItem item;
    if (!out.SerializeToString(&item.data)) return;
    enqueueWrite(std::move(item));
  }

  void setHandshake(std::string text) {
    std::lock_guard<std::mutex> lk(mu_);
    handshake_ = std::move(text);
  }

  // The connection has ended (I/O thread): fail everything still waiting.
  void markFinished(const base::Error& why) {
    // Swapping the maps out under the lock lets the promises and channels be failed outside it;
    // the finished_ check makes only the first call fail waiters, with its reason.
    std::unordered_map<std::string, Pending> calls;
    std::unordered_map<std::string, std::shared_ptr<TermWait>> terms;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (finished_) return;
      finished_ = true;
      calls.swap(calls_);
      terms.swap(terms_);
    }
    // Wakes Next and WaitClosed; Next still hands out whatever the inbox holds.
    cv_.notify_all();
    for (auto& [id, p] : calls) p.complete(why);
    for (auto& [id, w] : terms) w->setError(why);
  }

  bool finished() const {
    std::lock_guard<std::mutex> lk(mu_);
    return finished_;
  }

  const bool answerGreeting_;
  // Atomic because Call and Terminal may run on several caller threads at once.
  std::atomic<uint64_t> callSeq_{0};
  std::atomic<uint64_t> actionSeq_{0};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool finished_ = false;
  // Unbounded: messages stay until Next takes them.
  std::deque<Message> inbox_;
  std::unordered_map<std::string, Pending> calls_;
  std::unordered_map<std::string, std::shared_ptr<TermWait>> terms_;
  std::string handshake_;
};

// ---------------------------------------------------------------------------
// The stream-specific part: handshake, read loop, write queue, close, drop.

using PlainWs = websocket::stream<ws::DirectSocket>;
using TlsWs = websocket::stream<ssl::stream<tcp::socket>>;

// Owns its io_context, run by one thread in runIo. Every handler captures a shared pointer to the
// peer, so the peer lives as long as any operation is pending.
template <class Ws>
class PeerImpl final : public PeerCore {
  // Plain connections write from the callers' threads.
  static constexpr bool kDirect = std::is_same_v<Ws, PlainWs>;

 public:
  using ReadyFn = std::function<void(std::shared_ptr<Peer>)>;

  // sslCtx is used only by the TLS stream and may be null for a plain one; onReady is called once,
  // with the peer or with null.
  PeerImpl(std::unique_ptr<net::io_context> ioc, ssl::context* sslCtx, bool answerGreeting,
           std::string path, ReadyFn onReady)
      : PeerCore(answerGreeting),
        ioc_(std::move(ioc)),
        ws_(makeStream(*ioc_, sslCtx)),
        timer_(*ioc_),
        path_(std::move(path)),
        onReady_(std::move(onReady)) {}

  // Adopts the accepted descriptor and sets TCP_NODELAY so small frames go out at once; only a
  // failure to adopt the descriptor is returned.
  error_code assign(int fd, const tcp& proto) {
    error_code ec;
    beast::get_lowest_layer(ws_).assign(proto, fd, ec);
    if (ec) return ec;
    beast::get_lowest_layer(ws_).set_option(tcp::no_delay(true), ec);
    return {};
  }

  // Posts the handshake; the I/O thread must be started afterwards.
  void start() {
    // shared_from_this needs the peer to be owned by a shared_ptr, which startPeer does with
    // make_shared.
    auto self = std::static_pointer_cast<PeerImpl>(shared_from_this());
    net::post(*ioc_, [self] { self->beginHandshake(); });
  }

  // The I/O thread's body.
  void runIo() {
    // An exception from a handler is logged, the socket closed, and run resumed, so the remaining
    // handlers complete with errors; the loop ends when no work is left.
    for (;;) {
      try {
        ioc_->run();
        break;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "controller: peer i/o error: %s\n", e.what());
        closeSocketNow();
      } catch (...) {
        closeSocketNow();
      }
    }
    // Still set means neither success nor failHandshake resolved this connection; resolving it
    // with null keeps the ready queue from stalling on its sequence number.
    if (onReady_) {  // the handshake never completed
      onReady_(nullptr);
      onReady_ = nullptr;
    }
    markFinished(base::Error::Msg("connection closed"));
    {
      // Set under ioMu_, the same lock enqueueWrite and dropAsync hold while posting, so nothing
      // is posted after this point to a context nobody runs.
      std::lock_guard<std::mutex> lk(ioMu_);
      ioExited_ = true;
    }
    // Run whatever was posted before the flag was set: each finds the
    // connection finished and fails its waiter.
    try {
      // restart is needed because run has returned; poll then runs only what is already queued.
      ioc_->restart();
      ioc_->poll();
    } catch (...) {
    }
  }

  // A plain data message is written inline on the caller's thread and its done runs there. Close
  // frames and every TLS write are posted to the I/O thread, under ioMu_ so the post cannot race
  // with the I/O thread's exit.
  void enqueueWrite(WriteItem&& item) override {
    if constexpr (kDirect) {
      if (!item.close) {
        base::Error err = writeDirect(item);
        if (item.done) item.done(err);
        return;
      }
    }
    std::unique_lock<std::mutex> lk(ioMu_);
    if (ioExited_) {
      lk.unlock();
      if (item.done) item.done(base::Error::Msg("connection closed"));
      return;
    }
    auto self = std::static_pointer_cast<PeerImpl>(shared_from_this());
    // The item is moved into the handler, which hands it to queueWrite on the I/O thread.
    net::post(*ioc_, [self, item = std::move(item)]() mutable {
      self->queueWrite(std::move(item));
    });
  }

  void dropAsync() override {
    std::lock_guard<std::mutex> lk(ioMu_);
    if (ioExited_) return;
    auto self = std::static_pointer_cast<PeerImpl>(shared_from_this());
    net::post(*ioc_, [self] { self->closeSocketNow(); });
  }

 private:
  // Only the TLS stream takes the SSL context.
  static Ws makeStream(net::io_context& ioc, ssl::context* sslCtx) {
    if constexpr (std::is_same_v<Ws, TlsWs>) {
      return Ws(ioc, *sslCtx);
    } else {
      return Ws(ioc);
    }
  }

  std::shared_ptr<PeerImpl> self() { return std::static_pointer_cast<PeerImpl>(shared_from_this()); }

  // A data message, written whole from the calling thread (plain only).
  base::Error writeDirect(const WriteItem& item) {
    // ready_ is false until the upgrade is accepted, so a write before the peer is handed out
    // fails.
    if (!ready_.load() || finished()) return base::Error::Msg("connection closed");
    error_code ec = ws_.next_layer().WriteMessage(item.binary, item.data.data(), item.data.size());
    if (!ec) return {};
    // These mean the connection is already closing, so no drop is needed.
    if (ec == net::error::shut_down || ec == websocket::error::closed) {
      return base::Error::Msg("connection closed");
    }
    // A broken stream cannot carry further messages.
    dropAsync();
    return base::Error::Msg("write failed: " + ec.message());
  }

  // If ready_ is still false when the timer fires, the socket is closed; cancelling the timer
  // after success makes it fire with an error, and nothing happens.
  void beginHandshake() {
    timer_.expires_after(kHandshakeTimeout);
    timer_.async_wait([self = self()](error_code ec) {
      if (!ec && !self->ready_) self->closeSocketNow();
    });
    if constexpr (std::is_same_v<Ws, TlsWs>) {
      // With TLS, the TLS handshake comes before the HTTP upgrade request is read.
      ws_.next_layer().async_handshake(ssl::stream_base::server, [self = self()](error_code ec) {
        if (ec) return self->failHandshake();
        self->readUpgrade();
      });
    } else {
      readUpgrade();
    }
  }

  void readUpgrade() {
    http::async_read(ws_.next_layer(), rbuf_, req_, [self = self()](error_code ec, size_t) {
      if (ec) return self->failHandshake();
      self->checkUpgrade();
    });
  }

  // The request text is stored before the check, for HandshakeRequest.
  void checkUpgrade() {
    std::ostringstream os;
    os << req_.base();
    setHandshake(os.str());
    // A request that is not an upgrade, or whose path differs, gets a 404; the handler captures
    // res to keep it alive until the write ends, then fails the handshake.
    if (!websocket::is_upgrade(req_) || targetPath(req_.target()) != path_) {
      auto res = std::make_shared<http::response<http::string_body>>(http::status::not_found,
                                                                    req_.version());
      res->set(http::field::content_type, "text/plain");
      res->set(http::field::connection, "close");
      res->body() = "not found\n";
      res->prepare_payload();
      http::async_write(ws_.next_layer(), *res, [self = self(), res](error_code, size_t) {
        self->failHandshake();
      });
      return;
    }
    // No idle timeout and no pings, so an idle connection stays open; read_message_max(0) lifts
    // the size limit, and auto_fragment off sends each message as one frame.
    websocket::stream_base::timeout to{};
    to.handshake_timeout = kHandshakeTimeout;
    to.idle_timeout = websocket::stream_base::none();
    to.keep_alive_pings = false;
    ws_.set_option(to);
    ws_.read_message_max(0);  // no limit
    ws_.auto_fragment(false);
    ws_.async_accept(req_, [self = self()](error_code ec) {
      if (ec) return self->failHandshake();
      // Switched before ready_ is set and before the peer is handed out, so no caller can write
      // through the socket until it has taken over.
      if constexpr (kDirect) {
        // Before the peer is handed out: from now on writes come straight
        // from the callers' threads.
        self->ws_.next_layer().GoDirect(/*mask=*/false, /*blocking=*/false,
                                        std::chrono::duration_cast<std::chrono::milliseconds>(kCloseWait));
      }
      // Set before the timer is cancelled, so the timer's handler finds ready_ true.
      self->ready_ = true;
      self->timer_.cancel();
      // Clears the upgrade request and empties rbuf_ before the first message read reuses it.
      self->req_ = {};
      self->rbuf_.consume(self->rbuf_.size());
      // Resolves this connection's slot in the ready queue on the I/O thread before the first read
      // is started, so Accept can return the peer before any message has been routed.
      if (self->onReady_) self->onReady_(self);
      self->onReady_ = nullptr;
      self->doRead();
    });
  }

  // Resolves the slot as nothing (if not yet done), closes the socket and fails anything waiting.
  void failHandshake() {
    if (onReady_) onReady_(nullptr);
    onReady_ = nullptr;
    closeSocketNow();
    markFinished(base::Error::Msg("handshake failed"));
  }

  // One read is always pending; each completion starts the next.
  void doRead() {
    ws_.async_read(rbuf_, [self = self()](error_code ec, size_t) { self->onRead(ec); });
  }

  // Any read error, a close by the peer included, ends the connection.
  void onRead(error_code ec) {
    if (ec) {
      finish(base::Error::Msg("connection closed: " + ec.message()));
      return;
    }
    auto data = rbuf_.cdata();
    // got_binary reports the frame type of the message just read.
    onMessage(static_cast<const char*>(data.data()), data.size(), ws_.got_binary());
    // Each read holds exactly one message, so the whole buffer is consumed.
    rbuf_.consume(rbuf_.size());
    doRead();
  }

  // Closing the socket first makes a write in flight complete with an error.
  void finish(const base::Error& why) {
    closeSocketNow();
    markFinished(why);
    // Writes still queued behind the one in flight fail now.
    std::deque<WriteItem> q;
    q.swap(wq_);
    // The front item is the one whose write is in flight; it goes back into wq_ so onWritten,
    // which pops the front, finds it.
    if (writing_ && !q.empty()) {
      wq_.push_back(std::move(q.front()));  // the one in flight completes via its handler
      q.pop_front();
    }
    for (auto& it : q) {
      if (it.done) it.done(why);
    }
  }

  // Runs on the I/O thread; a write before the handshake or after the end fails at once.
  void queueWrite(WriteItem&& item) {
    if (finished() || !ready_) {
      if (item.done) item.done(base::Error::Msg("connection closed"));
      return;
    }
    wq_.push_back(std::move(item));
    if (!writing_) doWrite();
  }

  // One write at a time: writing_ stays true while an operation is in flight, and each completion
  // starts the next item.
  void doWrite() {
    if (wq_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    WriteItem& front = wq_.front();
    // A close frame's completion also passes through onWritten; the pending read then ends with an
    // error and finish runs.
    if (front.close) {
      ws_.async_close(websocket::close_code::normal,
                      [self = self()](error_code ec) { self->onWritten(ec); });
      return;
    }
    // The frame type is set per message, since the stream keeps the last setting.
    ws_.binary(front.binary);
    ws_.async_write(net::buffer(front.data),
                    [self = self()](error_code ec, size_t) { self->onWritten(ec); });
  }

  // The front is popped only once its operation has completed.
  void onWritten(error_code ec) {
    WriteItem item = std::move(wq_.front());
    wq_.pop_front();
    base::Error err;
    if (ec) err = base::Error::Msg("write failed: " + ec.message());
    if (item.done) item.done(err);
    // A failed close does not abort the queue; a failed data write fails everything queued behind
    // it with the same error.
    if (ec && !item.close) {
      // A broken stream cannot carry further messages.
      closeSocketNow();
      for (auto& it : wq_) {
        if (it.done) it.done(err);
      }
      wq_.clear();
      writing_ = false;
      return;
    }
    doWrite();
  }

  // For plain streams the direct socket does the closing; for TLS the socket is shut down and
  // closed with errors ignored, and is_open makes repeated calls harmless.
  void closeSocketNow() {
    if constexpr (kDirect) {
      // Waits for a write in progress on another thread to give up.
      ws_.next_layer().Close();
    } else {
      error_code ec;
      auto& sock = beast::get_lowest_layer(ws_);
      if (sock.is_open()) {
        sock.shutdown(tcp::socket::shutdown_both, ec);
        sock.close(ec);
      }
    }
    // Stops the handshake timer in every case.
    timer_.cancel();
  }

  // Declared before ws_ and timer_, which are built from it, and so destroyed after them.
  std::unique_ptr<net::io_context> ioc_;
  Ws ws_;
  net::steady_timer timer_;
  const std::string path_;
  ReadyFn onReady_;
  beast::flat_buffer rbuf_;
  http::request<http::string_body> req_;
  // Atomic because writeDirect reads it on caller threads.
  std::atomic<bool> ready_{false};
  // wq_ and writing_ are touched only on the I/O thread.
  std::deque<WriteItem> wq_;
  bool writing_ = false;
  // Guards ioExited_ and every post to ioc_ from other threads.
  std::mutex ioMu_;
  bool ioExited_ = false;
};

// ---------------------------------------------------------------------------

class ServerImpl final : public Server {
 public:
  // acceptor_ and retry_ are bound to ioc_, which is declared before them.
  explicit ServerImpl(const ServerOptions& opts) : opts_(opts), acceptor_(ioc_), retry_(ioc_) {}
  ~ServerImpl() override { Stop(); }

  base::Error init() {
    // TLS needs both files; with only one of them the server runs plain ws.
    tls_ = !opts_.certFile.empty() && !opts_.keyFile.empty();
    if (tls_) {
      sslCtx_ = std::make_unique<ssl::context>(ssl::context::tls_server);
      error_code ec;
      sslCtx_->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                               ssl::context::no_sslv3 | ssl::context::single_dh_use,
                           ec);
      sslCtx_->use_certificate_chain_file(opts_.certFile, ec);
      if (ec) return base::Error::Msg("load certificate " + opts_.certFile + ": " + ec.message());
      sslCtx_->use_private_key_file(opts_.keyFile, ssl::context::pem, ec);
      if (ec) return base::Error::Msg("load key " + opts_.keyFile + ": " + ec.message());
    }
    error_code ec;
    // A literal address is used as is; otherwise the name is resolved and its first result taken.
    auto addr = net::ip::make_address(opts_.host, ec);
    if (ec) {
      tcp::resolver res(ioc_);
      auto results = res.resolve(opts_.host, "", ec);
      if (ec || results.empty()) {
        return base::Error::Msg("resolve " + opts_.host + ": " +
                                (ec ? ec.message() : std::string("no address")));
      }
      addr = results.begin()->endpoint().address();
    }
    // Port 0 lets the system choose; the actual port is read back below.
    tcp::endpoint ep(addr, opts_.port);
    const std::string where = opts_.host + ":" + std::to_string(opts_.port);
    int type = SOCK_STREAM;
#if defined(SOCK_CLOEXEC)
    type |= SOCK_CLOEXEC;
#endif
    // The socket is created by hand so SOCK_CLOEXEC applies from the start, then handed to the
    // acceptor.
    int fd = ::socket(addr.is_v6() ? AF_INET6 : AF_INET, type, 0);
    if (fd < 0) return base::Error::Wrap("listen " + where, base::Error::Sys(errno));
    // Covers platforms without SOCK_CLOEXEC.
    setCloexec(fd);
    acceptor_.assign(ep.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      return base::Error::Msg("listen " + where + ": " + ec.message());
    }
    acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    // Non-blocking, so armAccept can accept until EAGAIN.
    if (!ec) acceptor_.non_blocking(true, ec);
    if (ec) return base::Error::Msg("listen " + where + ": " + ec.message());
    port_ = acceptor_.local_endpoint(ec).port();
    v6_ = addr.is_v6();
    // Armed before the thread starts, so run has work and does not return at once.
    armAccept();
    try {
      thread_ = std::thread([this] { runAcceptor(); });
    } catch (const std::exception& e) {
      return base::Error::Msg(std::string("start listener thread: ") + e.what());
    }
    return {};
  }

  uint16_t port() const override { return port_; }

  std::string url() const override {
    std::string host = opts_.host;
    if (v6_ && host.find(':') != std::string::npos) host = "[" + host + "]";
    return std::string(tls_ ? "wss" : "ws") + "://" + host + ":" + std::to_string(port_) +
           opts_.path;
  }

  // Null on timeout, or once Stop has closed the queue and no resolved peer is left.
  std::shared_ptr<Peer> Accept(std::chrono::milliseconds timeout) override {
    return ready_->Take(timeout);
  }

  // exchange makes it run once. Closing the acceptor is posted to the listener thread, which ends
  // its wait and lets run return; the second close covers a listener thread that never started.
  void Stop() override {
    if (stopped_.exchange(true)) return;
    net::post(ioc_, [this] {
      error_code ec;
      acceptor_.close(ec);
      retry_.cancel();
    });
    if (thread_.joinable()) thread_.join();
    error_code ec;
    acceptor_.close(ec);
    std::vector<Slot> slots;
    {
      std::lock_guard<std::mutex> lk(mu_);
      slots.swap(slots_);
    }
    // All peers are dropped first and joined afterwards, so they close in parallel.
    for (auto& s : slots) s.peer->dropAsync();
    for (auto& s : slots) {
      if (s.thread.joinable()) s.thread.join();
    }
    // Closed last, after every peer thread has resolved its slot, waking callers blocked in
    // Accept.
    ready_->Close();
  }

 private:
  // Connections in the order they were accepted: each is resolved once its
  // handshake succeeds (a peer) or fails (nothing), and Accept hands out the
  // resolved ones strictly in order, so sidecars that connect one after the
  // other are returned in that order.
  class ReadyQueue {
   public:
    // Sequence numbers follow accept order; startPeer takes one before the handshake starts.
    uint64_t Reserve() {
      std::lock_guard<std::mutex> lk(mu_);
      return next_++;
    }
    void Resolve(uint64_t seq, std::shared_ptr<Peer> p) {
      {
        std::lock_guard<std::mutex> lk(mu_);
        done_[seq] = std::move(p);
      }
      cv_.notify_all();
    }
    // Hands out consecutive resolved slots from head_, skipping null ones (failed handshakes); an
    // unresolved head holds back later ones, e.g. with slot 0 still in handshake and slot 1 ready,
    // it waits for 0. After the deadline, only a peer already resolved at the head is still
    // returned.
    std::shared_ptr<Peer> Take(std::chrono::milliseconds timeout) {
      const auto deadline = Clock::now() + timeout;
      std::unique_lock<std::mutex> lk(mu_);
      for (;;) {
        for (auto it = done_.find(head_); it != done_.end(); it = done_.find(head_)) {
          auto p = std::move(it->second);
          done_.erase(it);
          head_++;
          if (p) return p;
        }
        if (closed_) return nullptr;
        if (cv_.wait_until(lk, deadline) == std::cv_status::timeout) {
          auto it = done_.find(head_);
          if (it == done_.end() || !it->second) return nullptr;
        }
      }
    }
    void Close() {
      {
        std::lock_guard<std::mutex> lk(mu_);
        closed_ = true;
      }
      cv_.notify_all();
    }

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    uint64_t next_ = 0, head_ = 0;
    // Resolved slots not yet taken, keyed by sequence number; null marks a failed connection.
    std::map<uint64_t, std::shared_ptr<Peer>> done_;
    bool closed_ = false;
  };

  struct Slot {
    std::shared_ptr<PeerCore> peer;
    std::thread thread;
    // Set by the peer thread after runIo returns, so reap joins only threads already at their end.
    std::shared_ptr<std::atomic<bool>> done;
  };

  // An exception is logged and run resumed; it returns once Stop has closed the acceptor and
  // cancelled retry_.
  void runAcceptor() {
    for (;;) {
      try {
        ioc_.run();
        return;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "controller: listener error: %s\n", e.what());
      } catch (...) {
      }
    }
  }

  // Runs on the listener thread: waits for the socket to be readable, then accepts until EAGAIN,
  // starting a peer for each connection, and re-arms.
  void armAccept() {
    acceptor_.async_wait(tcp::acceptor::wait_read, [this](error_code ec) {
      if (ec || stopped_) return;
      for (;;) {
        int fd = acceptCloexec(acceptor_.native_handle());
        if (fd >= 0) {
          startPeer(fd);
          continue;
        }
        int e = errno;
        // ECONNABORTED means a client left before being accepted; the next one is tried.
        if (e == EINTR || e == ECONNABORTED) continue;
        if (e == EAGAIN || e == EWOULDBLOCK) break;
        // Out of descriptors or similar: back off briefly instead of spinning.
        retry_.expires_after(std::chrono::milliseconds(50));
        retry_.async_wait([this](error_code ec2) {
          if (!ec2 && !stopped_) armAccept();
        });
        return;
      }
      armAccept();
    });
  }

  // Reaps ended peers first so their threads do not accumulate, and reserves the slot before the
  // handshake so Accept follows accept order.
  void startPeer(int fd) {
    reap();
    // A concurrency hint of one: only this peer's own thread runs the context.
    auto ioc = std::make_unique<net::io_context>(1);
    // onReady holds the queue by shared pointer, so it stays valid for the peer thread.
    auto readyQ = ready_;
    const uint64_t seq = readyQ->Reserve();
    auto onReady = [readyQ, seq](std::shared_ptr<Peer> p) { readyQ->Resolve(seq, std::move(p)); };
    std::shared_ptr<PeerCore> peer;
    std::function<void()> run;
    error_code ec;
    if (tls_) {
      auto p = std::make_shared<PeerImpl<TlsWs>>(std::move(ioc), sslCtx_.get(),
                                                 opts_.answerGreeting, opts_.path, onReady);
      // The protocol matches the listening socket's family.
      ec = p->assign(fd, v6_ ? tcp::v6() : tcp::v4());
      if (!ec) p->start();
      run = [p] { p->runIo(); };
      peer = p;
    } else {
      auto p = std::make_shared<PeerImpl<PlainWs>>(std::move(ioc), nullptr, opts_.answerGreeting,
                                                   opts_.path, onReady);
      ec = p->assign(fd, v6_ ? tcp::v6() : tcp::v4());
      if (!ec) p->start();
      run = [p] { p->runIo(); };
      peer = p;
    }
    // The descriptor was not adopted, so it is closed here, and the slot resolves as nothing so
    // Take skips it.
    if (ec) {
      ::close(fd);
      readyQ->Resolve(seq, nullptr);
      return;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    Slot slot{peer, {}, done};
    try {
      slot.thread = std::thread([run, done] {
        run();
        done->store(true);
      });
    } catch (const std::exception& e) {
      std::fprintf(stderr, "controller: cannot start peer thread: %s\n", e.what());
      // start() has posted the handshake, but no thread will run it.
      readyQ->Resolve(seq, nullptr);
      return;  // the peer's socket closes with it
    }
    // slots_ is locked because Stop swaps it out from another thread.
    std::lock_guard<std::mutex> lk(mu_);
    slots_.push_back(std::move(slot));
  }

  // Joins the threads of connections that have ended.
  void reap() {
    // Threads are joined outside the lock.
    std::vector<Slot> ended;
    {
      std::lock_guard<std::mutex> lk(mu_);
      for (auto it = slots_.begin(); it != slots_.end();) {
        if (it->done->load()) {
          ended.push_back(std::move(*it));
          it = slots_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& s : ended) {
      if (s.thread.joinable()) s.thread.join();
    }
  }

  const ServerOptions opts_;
  // A concurrency hint of one: only the listener thread runs it.
  net::io_context ioc_{1};
  tcp::acceptor acceptor_;
  net::steady_timer retry_;
  std::unique_ptr<ssl::context> sslCtx_;
  bool tls_ = false;
  bool v6_ = false;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopped_{false};
  // Shared so peers' onReady callbacks can keep the queue.
  std::shared_ptr<ReadyQueue> ready_ = std::make_shared<ReadyQueue>();
  std::mutex mu_;
  std::vector<Slot> slots_;
};

// Messages of several MiB are allocated and freed all the time (a decoded
// read answer, an encoded write). glibc's default thresholds hand such blocks
// back to the kernel on free, so every message pays for fresh zeroed pages
// (about 25 times slower than copying). Keep them in the heap for reuse.
void keepLargeBlocks() {
#if defined(__GLIBC__)
  // Set once per process, however many servers start.
  static std::once_flag once;
  std::call_once(once, [] {
    // Blocks under 512 MiB come from the heap rather than separate mappings; up to 1 GiB of free
    // space at the heap's top is kept instead of being returned.
    mallopt(M_MMAP_THRESHOLD, 512 << 20);
    mallopt(M_TRIM_THRESHOLD, 1024 << 20);
  });
#endif
}

}  // namespace

// Exceptions from construction become errors; if init fails, destroying s runs Stop.
base::Result<std::unique_ptr<Server>> Server::Start(const ServerOptions& opts) {
  keepLargeBlocks();
  try {
    auto s = std::make_unique<ServerImpl>(opts);
    if (base::Error err = s->init()) return err;
    return std::unique_ptr<Server>(std::move(s));
  } catch (const std::exception& e) {
    return base::Error::Msg(std::string("start server: ") + e.what());
  }
}

}  // namespace controller
