// The real sidecar against the bundled controller's server on a loopback
// port: the greeting on the wire, reconnection, the backoff, routing of every
// kind of message, writes after a reconnection, stopping in every state, wss
// with a locally made certificate authority, and a CONNECT proxy.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/v1/bridge.pb.h"
#include "controller/process.h"
#include "controller/server.h"
#include "unit/connection/test_support.h"

namespace {

using controller::Message;
using controller::Peer;
using controller::ProcessOptions;
using controller::Server;
using controller::ServerOptions;
using controller::SidecarProcess;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Writes the bytes as lowercase hex pairs separated by spaces, so a failed comparison shows
// exactly which bytes differ.
std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// With no '/', rfind gives npos, and npos+1 wraps to 0, so the whole string is returned.
std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The sidecar's environment leaves out every proxy and trust-store setting of
// the machine running the tests, unless a test sets them.
const std::vector<std::string> kCleanEnv = {"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY",
                                            "https_proxy", "NO_PROXY",   "no_proxy",
                                            "SSL_CERT_FILE", "SSL_CERT_DIR"};

class ConnectionE2E : public ::testing::Test {
 protected:
  // Wait(0ms) returns no status while a sidecar is still running; such a process is killed and
  // reaped, so no test leaves one behind.
  void TearDown() override {
    for (auto& p : procs_) {
      if (!p->Wait(0ms)) {
        p->Signal(SIGKILL);
        p->Wait(30s);
      }
    }
  }

  std::unique_ptr<Server> startServer(ServerOptions opts = {}) {
    // Port 0 lets the system pick a free port, so tests can run side by side; the tests read the
    // port back through url() and port().
    opts.port = 0;
    auto r = Server::Start(opts);
    EXPECT_TRUE(r.ok()) << r.err.text();
    return std::move(r.value);
  }

  SidecarProcess* startSidecar(const std::string& url,
                               std::map<std::string, std::string> env = {}) {
    ProcessOptions opts;
    opts.args = {"--shared-folder", shared_.path(), "--ws", url, "--log-dir", logs_.path()};
    opts.env = std::move(env);
    // Variables the test sets are passed through, and every other kCleanEnv name goes on unsetEnv.
    for (const auto& name : kCleanEnv) {
      if (!opts.env.count(name)) opts.unsetEnv.push_back(name);
    }
    auto r = SidecarProcess::Start(opts);
    EXPECT_TRUE(r.ok()) << r.err.text();
    // The EXPECT above has already marked the test failed; the null return lets the caller stop
    // with ASSERT_TRUE.
    if (!r.ok()) return nullptr;
    procs_.push_back(std::move(r.value));
    return procs_.back().get();
  }

  // The next message from `peer` that satisfies `pred`; others are dropped.
  static std::optional<Message> waitMessage(Peer& peer, std::function<bool(const Message&)> pred,
                                            std::chrono::milliseconds timeout = 30s) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // Clamping to 1ms keeps the last wait from being zero or negative as the deadline is
      // reached.
      auto m = peer.Next(std::max(left, 1ms));
      if (m && pred(*m)) return m;
    }
    return std::nullopt;
  }

  // Accepts the sidecar and reads its greeting; returns the ids of the ping
  // and the mount.
  std::shared_ptr<Peer> acceptGreeted(Server& server, std::string* pingId = nullptr,
                                      std::string* mountId = nullptr) {
    auto peer = server.Accept(30s);
    EXPECT_TRUE(peer);
    if (!peer) return nullptr;
    // The greeting is a ping request followed by a mount request, in that order.
    auto ping = peer->Next(30s);
    auto mount = peer->Next(30s);
    EXPECT_TRUE(ping && mount);
    // The EXPECT reports the missing messages; the peer is still returned, so the caller can
    // decide whether to go on.
    if (!ping || !mount) return peer;
    EXPECT_TRUE(ping->envelope.sandbox().request().has_ping());
    EXPECT_TRUE(mount->envelope.sandbox().request().has_mount());
    if (pingId) *pingId = ping->envelope.sandbox().request().id();
    if (mountId) *mountId = mount->envelope.sandbox().request().id();
    return peer;
  }

  // Sends SIGTERM and expects an orderly exit with status 0.
  void expectStops(SidecarProcess* p) {
    auto start = Clock::now();
    p->Signal(SIGTERM);
    auto status = p->Wait(30s);
    ASSERT_TRUE(status.has_value()) << "no exit after SIGTERM";
    EXPECT_EQ(*status, 0);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    // The stop time is recorded as a test property, so slow stops show up in reports even when
    // they stay under the 10s limit.
    RecordProperty("stop_ms", static_cast<int>(ms.count()));
    EXPECT_LT(ms, 10s);
  }

  conntest::TempDir shared_;
  conntest::TempDir logs_;
  std::vector<std::unique_ptr<SidecarProcess>> procs_;
};

// ---- greeting and reconnection -----------------------------------------------------

TEST_F(ConnectionE2E, GreetingBytesOnTheWire) {
  auto server = startServer();
  ASSERT_TRUE(server);
  auto* p = startSidecar(server->url());
  ASSERT_TRUE(p);
  auto peer = server->Accept(30s);
  ASSERT_TRUE(peer);
  auto ping = peer->Next(30s);
  ASSERT_TRUE(ping);
  EXPECT_TRUE(ping->binary);
  // The ping envelope is fixed, so its bytes are pinned here. The mount carries the temporary
  // folder's name, so it is compared with an envelope built in the test.
  EXPECT_EQ(hex(ping->payload), "0a 0d 0a 0b 0a 01 31 12 06 0a 04 70 69 6e 67");
  auto mount = peer->Next(30s);
  ASSERT_TRUE(mount);
  EXPECT_TRUE(mount->binary);
  bridge::v1::Envelope want;
  auto* req = want.mutable_sandbox()->mutable_request();
  req->set_id("2");
  req->mutable_mount()->set_folder_name(baseName(shared_.path()));
  EXPECT_EQ(hex(mount->payload), hex(want.SerializeAsString()));

  // The upgrade request carries nothing beyond the handshake's own headers.
  std::string handshake = peer->HandshakeRequest();
  // rfind at position 0 is a prefix test: the request line must be the very first line.
  EXPECT_EQ(handshake.rfind("GET /sidecar HTTP/1.1\r\n", 0), 0u) << handshake;
  for (const char* absent : {"User-Agent", "Sec-WebSocket-Protocol", "Sec-WebSocket-Extensions",
                             "Cookie", "Origin"}) {
    EXPECT_EQ(handshake.find(absent), std::string::npos) << absent << " in\n" << handshake;
  }

  EXPECT_TRUE(p->WaitForLine("ws connected", 30s));
  EXPECT_TRUE(p->WaitForLine("sending mount request (folder=" + baseName(shared_.path()) + ")", 30s));
  EXPECT_TRUE(p->WaitForLine("pong received (id=1, message=pong)", 30s));
  EXPECT_TRUE(p->WaitForLine("mount registered (id=2, path=", 30s));
  expectStops(p);  // while connected
}

TEST_F(ConnectionE2E, RedialsAtOnceAfterCloseFrameAndDroppedTcpWithIdsContinuing) {
  auto server = startServer();
  ASSERT_TRUE(server);
  auto* p = startSidecar(server->url());
  ASSERT_TRUE(p);
  std::string pingId, mountId;
  auto first = acceptGreeted(*server, &pingId, &mountId);
  ASSERT_TRUE(first);
  EXPECT_EQ(pingId, "1");
  EXPECT_EQ(mountId, "2");

  first->Close();  // close frame
  auto second = acceptGreeted(*server, &pingId, &mountId);
  ASSERT_TRUE(second);
  // The ids come from one counter that carries on across connections: 3 and 4 on the second
  // greeting, 5 and 6 on the third.
  EXPECT_EQ(pingId, "3");
  EXPECT_EQ(mountId, "4");
  auto readFailed = p->WaitForLine("read failed: ", 30s);
  ASSERT_TRUE(readFailed);
  // The search starts at the read failure's line, so the reconnect notice must come after it.
  auto lost = p->WaitForLine("connection lost, reconnecting...", 30s, *readFailed);
  EXPECT_TRUE(lost);

  second->Drop();  // TCP gone, no close frame
  auto third = acceptGreeted(*server, &pingId, &mountId);
  ASSERT_TRUE(third);
  EXPECT_EQ(pingId, "5");
  EXPECT_EQ(mountId, "6");

  // Both redials came at once: no failed dial, no wait.
  for (const auto& line : p->Lines()) {
    EXPECT_EQ(line.find("ws connect failed"), std::string::npos) << line;
  }
  size_t losses = 0;
  for (const auto& line : p->Lines()) losses += line.find("connection lost, reconnecting...") != std::string::npos;
  // There must be exactly two losses: one from the close frame and one from the dropped TCP
  // connection.
  EXPECT_EQ(losses, 2u);
  expectStops(p);
}

TEST_F(ConnectionE2E, BacksOffAgainstAClosedPortAndStops) {
  // Nothing listens on this port, so every dial is refused.
  unsigned short port = conntest::ClosedPort();
  auto* p = startSidecar("ws://127.0.0.1:" + std::to_string(port) + "/sidecar");
  ASSERT_TRUE(p);
  std::string refused = "ws connect failed: dial tcp 127.0.0.1:" + std::to_string(port) +
                        ": connection refused, retrying in ";
  // The first retry waits 1s and the next 2s. The second search starts after the first hit, so the
  // same line cannot match twice.
  auto one = p->WaitForLine(refused + "1s", 30s);
  ASSERT_TRUE(one);
  auto two = p->WaitForLine(refused + "2s", 30s, *one + 1);
  ASSERT_TRUE(two);
  expectStops(p);  // while unreachable, in the wait between dials
}

TEST_F(ConnectionE2E, StopsWhileTheServerIsSilent) {
  // Accepts TCP connections and never answers the upgrade request.
  conntest::Listener silent;
  auto* p = startSidecar("ws://127.0.0.1:" + std::to_string(silent.port()) + "/sidecar");
  ASSERT_TRUE(p);
  // The accept proves the sidecar dialled; it is then left waiting for an upgrade answer that
  // never comes.
  auto conn = silent.Accept(30s);
  ASSERT_TRUE(conn);
  expectStops(p);
  // A stop must not be logged as a failed dial.
  for (const auto& line : p->Lines()) {
    EXPECT_EQ(line.find("ws connect failed"), std::string::npos) << line;
  }
}

TEST_F(ConnectionE2E, StopsWhileConnectedToASilentServer) {
  ServerOptions opts;
  opts.answerGreeting = false;  // the server never says a word
  auto server = startServer(opts);
  ASSERT_TRUE(server);
  auto* p = startSidecar(server->url());
  ASSERT_TRUE(p);
  auto peer = acceptGreeted(*server);
  ASSERT_TRUE(peer);
  // The sidecar has sent its greeting and is waiting for answers when it is told to stop.
  ASSERT_TRUE(p->WaitForLine("sending mount request", 30s));
  expectStops(p);
}

// ---- routing -------------------------------------------------------------------------

TEST_F(ConnectionE2E, RoutesAndLogsEveryKindOfMessage) {
  auto server = startServer();
  ASSERT_TRUE(server);
  auto* p = startSidecar(server->url());
  ASSERT_TRUE(p);
  auto peer = acceptGreeted(*server);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(p->WaitForLine("mount registered (id=2, path=", 30s));

  // Each case sends one raw message and names the log line it must produce.
  struct Case {
    std::string payload;
    bool binary;
    std::string line;
  };
  // Serializes an envelope filled in by the callback, so each case sets only the fields it needs.
  auto env = [](std::function<void(bridge::v1::Envelope*)> fill) {
    bridge::v1::Envelope e;
    fill(&e);
    return e.SerializeAsString();
  };
  // The cases cover an empty payload, bytes that do not decode, empty sandbox and terminal
  // envelopes, a terminal response, an unknown sandbox response, an error response, a text frame
  // and a terminal request.
  std::vector<Case> cases = {
      {"", true, "ignoring unexpected bridge message"},
      {std::string("\xff\xff\x01", 3), true, "decode failed: "},
      {env([](auto* e) { e->mutable_sandbox(); }), true, "ignoring empty sandbox message"},
      {env([](auto* e) { e->mutable_terminal(); }), true, "ignoring empty terminal message"},
      {env([](auto* e) { e->mutable_terminal()->mutable_response()->set_type("finish"); }), true,
       "ignoring unexpected terminal response"},
      {env([](auto* e) {
         auto* r = e->mutable_sandbox()->mutable_response();
         r->set_id("s1");
         r->mutable_stat()->mutable_info()->set_size(5);
       }),
       true, "unknown response"},
      {env([](auto* e) {
         auto* r = e->mutable_sandbox()->mutable_response();
         r->set_id("e1");
         r->mutable_error()->set_code(2);
         r->mutable_error()->set_message("no such file or directory");
       }),
       true, "error response (id=e1, code=2, message=no such file or directory)"},
      // A text message is decoded like a binary one.
      {env([](auto* e) {
         auto* r = e->mutable_sandbox()->mutable_response();
         r->set_id("t1");
         r->mutable_ping()->set_message("as text");
       }),
       false, "pong received (id=t1, message=as text)"},
      {env([](auto* e) {
         auto* r = e->mutable_terminal()->mutable_request();
         r->set_action_id(" a-1 ");
         r->set_type(" bogus ");
         // The fields are padded with spaces, a tab and a newline; the expected line shows them
         // trimmed.
         r->set_mode("\trun\n");
         r->set_terminal(" t ");
         r->set_exec_dir(" /tmp ");
       }),
       true, "terminal request received action=a-1 type=bogus mode=run terminal=t exec_dir=/tmp"},
  };
  // Each line is searched for only after the previous case's line, so the lines must appear in the
  // order the messages were sent.
  size_t from = p->Lines().size();
  for (const auto& c : cases) {
    // The payloads go out as built, including those that are not valid envelopes.
    ASSERT_TRUE(peer->SendRaw(c.payload, c.binary).ok());
    auto at = p->WaitForLine(c.line, 30s, from);
    EXPECT_TRUE(at) << c.line;
    if (at) from = *at + 1;
  }
  // The connection survived all of it: a request is still answered.
  sandbox::v1::Request ping;
  ping.mutable_ping()->set_message("ping");
  auto answer = peer->Call(ping, 30s);
  ASSERT_TRUE(answer.ok()) << answer.err.text();
  EXPECT_FALSE(peer->IsClosed());
  // A silent reconnect would also let Call succeed, so the log is checked as well.
  for (const auto& line : p->Lines()) {
    EXPECT_EQ(line.find("connection lost"), std::string::npos) << line;
  }
  expectStops(p);
}

TEST_F(ConnectionE2E, AnswersAfterAReconnectGoOutOnTheNewConnection) {
  auto server = startServer();
  ASSERT_TRUE(server);
  auto* p = startSidecar(server->url());
  ASSERT_TRUE(p);
  auto first = acceptGreeted(*server);
  ASSERT_TRUE(first);

  bridge::v1::Envelope env;
  auto* req = env.mutable_terminal()->mutable_request();
  req->set_type("command");
  req->set_terminal("slow");
  req->set_action_id("across");
  // The command runs for about two seconds, long enough to drop the connection while it is still
  // running.
  req->set_command("sleep 2; echo finished-late");
  ASSERT_TRUE(first->SendEnvelope(env).ok());
  ASSERT_TRUE(p->WaitForLine("terminal request received action=across", 30s));
  // The drop comes only after the sidecar has logged the request, so the command has already
  // started.
  first->Drop();

  auto second = acceptGreeted(*server);
  ASSERT_TRUE(second);
  // The 60s limit covers the sleep and the reconnect; waitMessage skips any messages that arrive
  // before the finish.
  auto finish = waitMessage(*second, [](const Message& m) {
    const auto& e = m.envelope;
    return e.has_terminal() && e.terminal().has_response() &&
           e.terminal().response().action_id() == "across" &&
           e.terminal().response().type() == "finish";
  }, 60s);
  ASSERT_TRUE(finish) << "the finish response did not arrive on the new connection";
  expectStops(p);
}

// ---- wss -------------------------------------------------------------------------------

TEST_F(ConnectionE2E, WssWithTheAuthorityFromSslCertFile) {
  auto certs = conntest::MakeTestCerts(logs_.path(), "DNS:localhost,IP:127.0.0.1");
  ASSERT_TRUE(certs);
  ServerOptions opts;
  opts.certFile = certs->certFile;
  opts.keyFile = certs->keyFile;
  auto server = startServer(opts);
  ASSERT_TRUE(server);
  ASSERT_EQ(server->url().rfind("wss://", 0), 0u) << server->url();
  // Two URLs for the same server, the server's own and one that names localhost, so the name entry
  // of the certificate is exercised too.
  for (const std::string& url :
       {server->url(), "wss://localhost:" + std::to_string(server->port()) + "/sidecar"}) {
    auto* p = startSidecar(url, {{"SSL_CERT_FILE", certs->caFile}});
    ASSERT_TRUE(p);
    std::string pingId;
    auto peer = acceptGreeted(*server, &pingId);
    ASSERT_TRUE(peer) << url;
    // Each sidecar is a new process, so its ids start again at 1.
    EXPECT_EQ(pingId, "1");
    EXPECT_TRUE(p->WaitForLine("pong received (id=1, message=pong)", 30s));
    expectStops(p);
  }
}

TEST_F(ConnectionE2E, WssRefusesACertificateForAnotherHost) {
  // The certificate names only other.example, so a dial to localhost must fail verification and
  // keep retrying.
  auto certs = conntest::MakeTestCerts(logs_.path(), "DNS:other.example");
  ASSERT_TRUE(certs);
  ServerOptions opts;
  opts.certFile = certs->certFile;
  opts.keyFile = certs->keyFile;
  auto server = startServer(opts);
  ASSERT_TRUE(server);
  auto* p = startSidecar("wss://localhost:" + std::to_string(server->port()) + "/sidecar",
                         {{"SSL_CERT_FILE", certs->caFile}});
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->WaitForLine(
      "ws connect failed: tls: certificate verify failed: hostname mismatch, retrying in 1s", 30s));
  // No line may claim a connection at any point.
  for (const auto& line : p->Lines()) {
    EXPECT_EQ(line.find("ws connected"), std::string::npos) << line;
  }
  expectStops(p);
}

// ---- proxy -------------------------------------------------------------------------------

// A CONNECT proxy on loopback that sends every tunnel to 127.0.0.1 at the
// requested port, whatever the host name, and notes each CONNECT line.
class TinyProxy {
 public:
  // Listens on loopback at a port the system picks; the accept loop runs on its own thread from
  // construction on.
  TinyProxy() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listenFd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  // shutdown wakes the blocked accept4, so acceptLoop returns. stop_ ends each tunnel's poll loop
  // within its 200ms timeout, so the joins finish.
  ~TinyProxy() {
    stop_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listenFd_);
    for (auto& t : tunnels_) t.join();
  }
  unsigned short port() const { return port_; }
  // Returns a copy under the lock, since tunnel threads append to the list at the same time.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lk(mu_);
    return requests_;
  }

 private:
  void acceptLoop() {
    while (!stop_) {
      int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      // accept4 fails once the listening socket is shut down, which ends the loop.
      if (c < 0) return;
      // One thread per tunnel, each joined in the destructor.
      tunnels_.emplace_back([this, c] { tunnel(c); });
    }
  }

  void tunnel(int client) {
    // The header is read one byte at a time, so no bytes sent after the blank line are consumed
    // before the relay starts.
    std::string head;
    char ch;
    while (head.find("\r\n\r\n") == std::string::npos && ::read(client, &ch, 1) == 1) head += ch;
    std::string line = head.substr(0, head.find("\r\n"));
    {
      std::lock_guard<std::mutex> lk(mu_);
      requests_.push_back(line);
    }
    // "CONNECT host:port HTTP/1.1"
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    // The target is the text between the first and last spaces: "CONNECT sidecar.invalid:8080
    // HTTP/1.1" gives "sidecar.invalid:8080", and atoi of the text after the last ':' gives 8080.
    std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    int port = std::atoi(target.substr(target.rfind(':') + 1).c_str());
    int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // The CONNECT test runs first, so any other request never connects upstream. Either failure
    // gets a 502, and both sockets are closed.
    if (line.rfind("CONNECT ", 0) != 0 || ::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      const char* bad = "HTTP/1.1 502 Bad Gateway\r\n\r\n";
      (void)!::write(client, bad, strlen(bad));
      ::close(up);
      ::close(client);
      return;
    }
    const char* ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    (void)!::write(client, ok, strlen(ok));
    // Relays both directions on one thread; the 200ms poll timeout lets stop_ be noticed even on
    // an idle tunnel.
    pollfd fds[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
    char buf[65536];
    while (!stop_) {
      if (::poll(fds, 2, 200) < 0) break;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        // When either side closes or fails, the whole tunnel ends.
        if (n <= 0) {
          done = true;
          break;
        }
        // write may take only part of the buffer, so it repeats until all n bytes have gone to the
        // other side.
        for (ssize_t off = 0; off < n;) {
          ssize_t w = ::write(fds[1 - i].fd, buf + off, static_cast<size_t>(n - off));
          if (w <= 0) {
            done = true;
            break;
          }
          off += w;
        }
      }
      if (done) break;
    }
    ::close(up);
    ::close(client);
  }

  int listenFd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> tunnels_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

TEST_F(ConnectionE2E, DialsThroughAConnectProxy) {
  auto server = startServer();
  ASSERT_TRUE(server);
  TinyProxy proxy;
  // The .invalid name never resolves, so the server can only be reached through the proxy's
  // CONNECT.
  std::string hostPort = "sidecar.invalid:" + std::to_string(server->port());
  auto* p = startSidecar("ws://" + hostPort + "/sidecar",
                         {{"HTTP_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port())}});
  ASSERT_TRUE(p);
  std::string pingId;
  auto peer = acceptGreeted(*server, &pingId);
  ASSERT_TRUE(peer);
  EXPECT_EQ(pingId, "1");
  auto reqs = proxy.requests();
  // Exactly one CONNECT: the first dial succeeded, and it went through the proxy.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0], "CONNECT " + hostPort + " HTTP/1.1");
  // The Host header carries the name and port from the URL, not the address the proxy connected
  // to.
  EXPECT_NE(peer->HandshakeRequest().find("Host: " + hostPort), std::string::npos)
      << peer->HandshakeRequest();
  expectStops(p);
}

TEST_F(ConnectionE2E, NoProxyAndLoopbackBypassTheProxy) {
  auto server = startServer();
  ASSERT_TRUE(server);
  TinyProxy proxy;
  // For the loopback case below, the URL goes into both HTTP_PROXY and http_proxy, so neither
  // spelling can route the dial through the proxy.
  std::string proxyURL = "http://127.0.0.1:" + std::to_string(proxy.port());
  {
    // A loopback server is dialled directly even with a proxy set.
    auto* p = startSidecar(server->url(), {{"HTTP_PROXY", proxyURL}, {"http_proxy", proxyURL}});
    ASSERT_TRUE(p);
    auto peer = acceptGreeted(*server);
    ASSERT_TRUE(peer);
    expectStops(p);
  }
  {
    // NO_PROXY names the host: the sidecar looks the name up itself (the
    // .invalid name never resolves) and the proxy is never asked.
    auto* p = startSidecar("ws://sidecar.invalid:" + std::to_string(server->port()) + "/sidecar",
                           {{"HTTP_PROXY", proxyURL}, {"NO_PROXY", "localhost,.invalid"}});
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->WaitForLine("ws connect failed: lookup sidecar.invalid: ", 30s));
    expectStops(p);
  }
  // Neither sidecar, in either case, sent a CONNECT.
  EXPECT_TRUE(proxy.requests().empty());
}

}  // namespace
