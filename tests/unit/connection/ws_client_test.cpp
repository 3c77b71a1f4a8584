// The WebSocket client against small servers written here: what the opening
// handshake sends, messages of every size both ways, control frames, close,
// stop and timeout, the CONNECT proxy, and certificate checks.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <map>
#include <set>
#include <stop_token>
#include <thread>

#include "unit/connection/test_support.h"
#include "ws/conn.h"
#include "ws/proxy.h"
#include "ws/url.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using conntest::Listener;

ws::EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// ---- URL --------------------------------------------------------------------

TEST(WsTarget, Parses) {
  struct Case {
    const char* url;
    bool secure;
    const char* host;
    const char* port;
    const char* authority;
    const char* target;
  } cases[] = {
      {"ws://127.0.0.1:19780/sidecar", false, "127.0.0.1", "19780", "127.0.0.1:19780", "/sidecar"},
      {"wss://example.com/a/b?x=1#frag", true, "example.com", "443", "example.com", "/a/b?x=1"},
      {"WS://Host", false, "Host", "80", "Host", "/"},
      {"wss://host?x=1", true, "host", "443", "host", "/?x=1"},
      {"ws://[::1]:8080/p", false, "::1", "8080", "[::1]:8080", "/p"},
      {"ws://[::1]/p", false, "::1", "80", "[::1]", "/p"},
  };
  for (const auto& c : cases) {
    auto t = ws::ParseTarget(c.url);
    ASSERT_TRUE(t.ok()) << c.url << ": " << t.err.text();
    EXPECT_EQ(t.value.secure, c.secure) << c.url;
    EXPECT_EQ(t.value.host, c.host) << c.url;
    EXPECT_EQ(t.value.port, c.port) << c.url;
    EXPECT_EQ(t.value.authority, c.authority) << c.url;
    EXPECT_EQ(t.value.requestTarget, c.target) << c.url;
  }
}

TEST(WsTarget, Refuses) {
  const char* bad[] = {"http://host/x",   "host:80",         "ws:///path",
                       "ws://user:pw@h/", "ws://h:99999/",   "ws://h:0/",
                       "ws://h:12ab/",    "ws://[::1/x",     "ftp://h"};
  for (const char* url : bad) {
    auto t = ws::ParseTarget(url);
    EXPECT_FALSE(t.ok()) << url;
  }
}

TEST(WsTarget, Loopback) {
  struct Case {
    const char* host;
    bool loopback;
  } cases[] = {{"localhost", true},  {"LOCALHOST", true},     {"a.localhost", true},
               {"localhost.", true}, {"127.0.0.1", true},     {"127.8.9.10", true},
               {"::1", true},        {"::ffff:127.0.0.1", true}, {"10.0.0.1", false},
               {"example.com", false}, {"localhost.example", false}, {"::2", false}};
  for (const auto& c : cases) EXPECT_EQ(ws::IsLoopbackHost(c.host), c.loopback) << c.host;
}

// ---- proxy selection ----------------------------------------------------------

TEST(WsProxy, NoProxyList) {
  struct Case {
    const char* list;
    const char* host;
    const char* port;
    bool match;
  } cases[] = {
      {"", "example.com", "80", false},
      {"*", "example.com", "80", true},
      {"example.com", "example.com", "80", true},
      {"example.com", "api.example.com", "80", true},
      {"example.com", "badexample.com", "80", false},
      {".example.com", "example.com", "80", false},
      {".example.com", "api.example.com", "80", true},
      {"*.example.com", "api.example.com", "80", true},
      {" other.org , Example.COM ", "example.com", "443", true},
      {"example.com:443", "example.com", "443", true},
      {"example.com:443", "example.com", "80", false},
      {"10.0.0.0/8", "10.1.2.3", "80", true},
      {"10.0.0.0/8", "11.1.2.3", "80", false},
      {"192.168.1.5", "192.168.1.5", "80", true},
      {"192.168.1.5", "192.168.1.6", "80", false},
      {"fd00::/8", "fd12::1", "80", true},
      {"[fd00::1]:80", "fd00::1", "80", true},
      {"fd00::1", "fd00::1", "80", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ws::NoProxyMatches(c.list, c.host, c.port), c.match)
        << "list=" << c.list << " host=" << c.host << ":" << c.port;
  }
}

TEST(WsProxy, ChoosesVariableByScheme) {
  struct Case {
    std::map<std::string, std::string> env;
    bool secure;
    const char* host;
    const char* wantHost;  // nullptr: direct
    const char* wantPort;
  } cases[] = {
      {{}, false, "example.com", nullptr, nullptr},
      {{{"HTTP_PROXY", "proxy:3128"}}, false, "example.com", "proxy", "3128"},
      {{{"http_proxy", "http://lower:8080"}}, false, "example.com", "lower", "8080"},
      {{{"HTTP_PROXY", "upper:1"}, {"http_proxy", "lower:2"}}, false, "example.com", "upper", "1"},
      {{{"HTTP_PROXY", "proxy:3128"}}, true, "example.com", nullptr, nullptr},
      {{{"HTTPS_PROXY", "sproxy:3129"}}, true, "example.com", "sproxy", "3129"},
      {{{"https_proxy", "sproxy"}}, true, "example.com", "sproxy", "80"},
      {{{"HTTPS_PROXY", "sproxy:3129"}}, false, "example.com", nullptr, nullptr},
      {{{"HTTP_PROXY", "proxy:3128"}}, false, "localhost", nullptr, nullptr},
      {{{"HTTP_PROXY", "proxy:3128"}}, false, "127.0.0.1", nullptr, nullptr},
      {{{"HTTP_PROXY", "proxy:3128"}}, false, "::1", nullptr, nullptr},
      {{{"HTTP_PROXY", "proxy:3128"}, {"NO_PROXY", "example.com"}}, false, "example.com", nullptr,
       nullptr},
      {{{"HTTP_PROXY", "proxy:3128"}, {"no_proxy", ".example.com"}}, false, "a.example.com", nullptr,
       nullptr},
      {{{"HTTP_PROXY", "proxy:3128"}, {"NO_PROXY", "other.com"}}, false, "example.com", "proxy",
       "3128"},
      {{{"HTTP_PROXY", "http://[fd00::1]:3128/"}}, false, "example.com", "fd00::1", "3128"},
  };
  for (const auto& c : cases) {
    auto p = ws::ProxyFor(c.secure, c.host, c.secure ? "443" : "80", envOf(c.env));
    ASSERT_TRUE(p.ok()) << p.err.text();
    if (!c.wantHost) {
      EXPECT_FALSE(p.value.has_value()) << c.host;
      continue;
    }
    ASSERT_TRUE(p.value.has_value()) << c.host;
    EXPECT_EQ(p.value->host, c.wantHost);
    EXPECT_EQ(p.value->port, c.wantPort);
    EXPECT_EQ(p.value->authorization, "");
  }
}

TEST(WsProxy, CredentialsAndBadSettings) {
  auto p = ws::ProxyFor(false, "example.com", "80",
                        envOf({{"HTTP_PROXY", "http://us%40er:p%3Ass@proxy:3128"}}));
  ASSERT_TRUE(p.ok() && p.value.has_value());
  // base64("us@er:p:ss")
  EXPECT_EQ(p.value->authorization, "Basic dXNAZXI6cDpzcw==");
  EXPECT_FALSE(ws::ProxyFor(false, "example.com", "80", envOf({{"HTTP_PROXY", "socks5://p:1"}})).ok());
  EXPECT_FALSE(ws::ProxyFor(false, "example.com", "80", envOf({{"HTTP_PROXY", "http://p:x1"}})).ok());
  EXPECT_FALSE(ws::ProxyFor(false, "example.com", "80", envOf({{"HTTP_PROXY", "http://p:99999"}})).ok());
}

// ---- small servers ----------------------------------------------------------------

using PlainWs = websocket::stream<tcp::socket>;

// Accepts one WebSocket connection on `l` and hands it to `fn` on a thread;
// the opening request is stored for inspection.
class OneShotServer {
 public:
  explicit OneShotServer(std::function<void(PlainWs&)> fn) {
    thread_ = std::thread([this, fn = std::move(fn)] {
      try {
        auto sock = listener_.Accept();
        if (!sock) return;
        beast::flat_buffer buf;
        http::read(*sock, buf, request_);
        PlainWs ws(std::move(*sock));
        ws.read_message_max(0);
        ws.accept(request_);
        fn(ws);
      } catch (const std::exception& e) {
        error_ = e.what();
      }
    });
  }
  ~OneShotServer() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  std::string url(const std::string& path = "/sidecar") const {
    return "ws://127.0.0.1:" + std::to_string(listener_.port()) + path;
  }
  unsigned short port() const { return listener_.port(); }
  const http::request<http::string_body>& request() const { return request_; }
  const std::string& error() const { return error_; }

 private:
  Listener listener_;
  http::request<http::string_body> request_;
  std::string error_;
  std::thread thread_;
};

std::shared_ptr<ws::Conn> mustDial(const std::string& url, ws::DialOptions opts = {}) {
  std::stop_source never;
  auto r = ws::Dial(url, never.get_token(), opts);
  EXPECT_TRUE(r.ok()) << r.err.text();
  return r.value;
}

// ---- dial -------------------------------------------------------------------------

TEST(WsDial, SendsOnlyTheHandshakeHeaders) {
  OneShotServer srv([](PlainWs& ws) {
    ws.text(true);
    ws.write(net::buffer(std::string("hello")));
    beast::flat_buffer b;
    ws.read(b);
  });
  auto conn = mustDial(srv.url("/sidecar?x=1"));
  ASSERT_TRUE(conn);
  auto msg = conn->Read();
  ASSERT_TRUE(msg.ok()) << msg.err.text();
  EXPECT_EQ(msg.value, "hello");  // text messages are delivered like binary ones
  EXPECT_TRUE(conn->WriteBinary("x").ok());
  srv.Join();
  const auto& req = srv.request();
  EXPECT_EQ(req.method(), http::verb::get);
  EXPECT_EQ(req.target(), "/sidecar?x=1");
  EXPECT_EQ(req[http::field::host], "127.0.0.1:" + std::to_string(srv.port()));
  std::set<std::string> names;
  for (const auto& f : req) names.insert(std::string(f.name_string()));
  std::set<std::string> want = {"Host", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                "Sec-WebSocket-Version"};
  EXPECT_EQ(names, want);
  conn->Close();
}

TEST(WsDial, RefusedPortFailsWithTheCause) {
  unsigned short port = conntest::ClosedPort();
  std::stop_source never;
  auto r = ws::Dial("ws://127.0.0.1:" + std::to_string(port) + "/sidecar", never.get_token());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err.text(),
            "dial tcp 127.0.0.1:" + std::to_string(port) + ": connection refused");
}

TEST(WsDial, UnknownSchemeFails) {
  std::stop_source never;
  auto r = ws::Dial("http://127.0.0.1:1/x", never.get_token());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.err.text().find("scheme"), std::string::npos) << r.err.text();
}

TEST(WsDial, SilentServerTimesOut) {
  Listener l;  // accepts in the kernel's backlog, never answers
  std::stop_source never;
  ws::DialOptions opts;
  opts.handshakeTimeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto r = ws::Dial("ws://127.0.0.1:" + std::to_string(l.port()) + "/sidecar", never.get_token(),
                    opts);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err.text(), "opening handshake timed out after 300ms");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(WsDial, StopEndsAPendingDial) {
  Listener l;
  std::stop_source stop;
  std::atomic<bool> done{false};
  base::Result<std::shared_ptr<ws::Conn>> r;
  std::thread t([&] {
    r = ws::Dial("ws://127.0.0.1:" + std::to_string(l.port()) + "/sidecar", stop.get_token());
    done = true;
  });
  std::this_thread::sleep_for(100ms);  // let the dial reach the silent server
  auto stoppedAt = std::chrono::steady_clock::now();
  stop.request_stop();
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stoppedAt, 10s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err.text(), "dial canceled");
}

TEST(WsDial, AlreadyStoppedFailsAtOnce) {
  Listener l;
  std::stop_source stop;
  stop.request_stop();
  auto r = ws::Dial("ws://127.0.0.1:" + std::to_string(l.port()) + "/", stop.get_token());
  EXPECT_FALSE(r.ok());
}

TEST(WsDial, DeclinedUpgradeNamesTheStatus) {
  Listener l;
  std::thread t([&] {
    auto s = l.Accept();
    if (!s) return;
    beast::flat_buffer b;
    http::request<http::string_body> req;
    boost::system::error_code ec;
    http::read(*s, b, req, ec);
    http::response<http::string_body> res{http::status::not_found, 11};
    res.prepare_payload();
    http::write(*s, res, ec);
  });
  std::stop_source never;
  auto r = ws::Dial("ws://127.0.0.1:" + std::to_string(l.port()) + "/nope", never.get_token());
  t.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err.text(), "websocket: bad handshake (status 404 Not Found)");
}

// ---- messages ----------------------------------------------------------------------

TEST(WsConn, LargeMessagesBothWays) {
  const size_t size = 20u << 20;  // above the library's default limit of 16 MiB
  std::string big(size, '\0');
  for (size_t i = 0; i < size; i += 4096) big[i] = static_cast<char>(i / 4096);
  std::string echoed;
  OneShotServer srv([&](PlainWs& ws) {
    ws.binary(true);
    ws.write(net::buffer(big));
    beast::flat_buffer b;
    ws.read(b);
    echoed = beast::buffers_to_string(b.data());
  });
  auto conn = mustDial(srv.url());
  ASSERT_TRUE(conn);
  auto msg = conn->Read();
  ASSERT_TRUE(msg.ok()) << msg.err.text();
  EXPECT_EQ(msg.value.size(), size);
  EXPECT_TRUE(msg.value == big);
  EXPECT_TRUE(conn->WriteBinary(msg.value).ok());
  srv.Join();
  EXPECT_EQ(srv.error(), "");
  EXPECT_EQ(echoed.size(), size);
  EXPECT_TRUE(echoed == big);
  conn->Close();
}

TEST(WsConn, FragmentedAndEmptyMessages) {
  OneShotServer srv([](PlainWs& ws) {
    ws.binary(true);
    ws.auto_fragment(true);
    ws.write_buffer_bytes(512);
    ws.write(net::buffer(std::string(5000, 'f')));
    ws.write(net::buffer(std::string()));
    beast::flat_buffer b;
    ws.read(b);
  });
  auto conn = mustDial(srv.url());
  ASSERT_TRUE(conn);
  auto a = conn->Read();
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.value, std::string(5000, 'f'));
  auto b = conn->Read();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b.value, "");
  conn->WriteBinary("done");
  srv.Join();
  conn->Close();
}

TEST(WsConn, AnswersPingsWhileAReadWaits) {
  std::atomic<bool> pongSeen{false};
  OneShotServer srv([&](PlainWs& ws) {
    ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) pongSeen = true;
    });
    ws.ping("are you there");
    beast::flat_buffer b;
    ws.read(b);  // returns once the client writes, the pong seen on the way
  });
  auto conn = mustDial(srv.url());
  ASSERT_TRUE(conn);
  std::thread reader([&] { (void)conn->Read(); });
  // The pong comes while the read waits; then a write ends the server's read.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!pongSeen && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(pongSeen);
  EXPECT_TRUE(conn->WriteBinary("after pong").ok());
  srv.Join();
  conn->Close();
  reader.join();
}

TEST(WsConn, WritesFromManyThreadsStayWhole) {
  const int threads = 4, perThread = 50;
  std::multiset<std::string> got;
  OneShotServer srv([&](PlainWs& ws) {
    for (int i = 0; i < threads * perThread; ++i) {
      beast::flat_buffer b;
      ws.read(b);
      got.insert(beast::buffers_to_string(b.data()));
    }
  });
  auto conn = mustDial(srv.url());
  ASSERT_TRUE(conn);
  std::vector<std::thread> ts;
  std::multiset<std::string> sent;
  for (int t = 0; t < threads; ++t) {
    for (int i = 0; i < perThread; ++i) sent.insert(std::string(1000 + t * 7 + i, char('a' + t)));
    ts.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) {
        EXPECT_TRUE(conn->WriteBinary(std::string(1000 + t * 7 + i, char('a' + t))).ok());
      }
    });
  }
  for (auto& t : ts) t.join();
  srv.Join();
  EXPECT_EQ(got, sent);
  conn->Close();
}

// A message of `n` bytes that differs from every other one of the same size.
std::string patterned(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 31 + static_cast<size_t>(seed) * 7) >> 3);
  return s;
}

TEST(WsConn, EveryFrameLengthArrivesWhole) {
  // Each length encoding (7, 16 and 64 bits) at its edges, and messages
  // written in several masked pieces.
  const size_t sizes[] = {0,      1,      125,    126,    127,    65535,
                          65536,  65537,  131071, 131072, 131073, 3 * 131072 + 5};
  const int count = static_cast<int>(std::size(sizes));
  OneShotServer srv([&](PlainWs& ws) {
    ws.binary(true);
    for (int i = 0; i < count; i++) {
      beast::flat_buffer b;
      ws.read(b);
      ws.write(b.data());
    }
  });
  auto conn = mustDial(srv.url());
  ASSERT_TRUE(conn);
  for (int i = 0; i < count; i++) {
    std::string msg = patterned(sizes[i], i);
    ASSERT_TRUE(conn->WriteBinary(msg).ok()) << sizes[i];
    auto echo = conn->Read();
    ASSERT_TRUE(echo.ok()) << sizes[i] << ": " << echo.err.text();
    EXPECT_EQ(echo.value.size(), sizes[i]);
    EXPECT_TRUE(echo.value == msg) << sizes[i];
  }
  srv.Join();
  EXPECT_EQ(srv.error(), "");
  conn->Close();
}

TEST(WsConn, PongsNeverLandInsideConcurrentWrites) {
  // The server pings before every read while four threads write messages,
  // some large enough to go out in several pieces; the reader answers the
  // pings on its own thread. Any pong inside a message would break a frame.
  const int threads = 4, perThread = 12;
  auto sizeOf = [](int t, int i) { return static_cast<size_t>(1 + (t * perThread + i) * 23000); };
  std::multiset<std::string> got;
  std::atomic<int> pongs{0};
  OneShotServer srv([&](PlainWs& ws) {
    ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) pongs++;
    });
    for (int i = 0; i < threads * perThread; ++i) {
      ws.ping(websocket::ping_data("p" + std::to_string(i)));
      beast::flat_buffer b;
      ws.read(b);
      got.insert(beast::buffers_to_string(b.data()));
    }
    ws.write(net::buffer(std::string("bye")));
  });
  auto conn = mustDial(srv.url());
  ASSERT_TRUE(conn);
  std::thread reader([&] {
    for (;;) {
      auto r = conn->Read();
      if (!r.ok() || r.value == "bye") return;
    }
  });
  std::multiset<std::string> sent;
  for (int t = 0; t < threads; ++t) {
    for (int i = 0; i < perThread; ++i) sent.insert(patterned(sizeOf(t, i), t * perThread + i));
  }
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) {
        EXPECT_TRUE(conn->WriteBinary(patterned(sizeOf(t, i), t * perThread + i)).ok());
      }
    });
  }
  for (auto& t : ts) t.join();
  reader.join();
  srv.Join();
  EXPECT_EQ(srv.error(), "");
  EXPECT_TRUE(got == sent);
  EXPECT_GT(pongs.load(), 0);
  conn->Close();
}

TEST(WsConn, WritesFailOnceTheServerHasEnded) {
  struct Case {
    const char* name;
    std::function<void(PlainWs&)> end;
    const char* readError;   // nullptr: any
    const char* writeError;  // nullptr: "broken pipe" or "connection reset by peer"
  } cases[] = {
      {"close frame", [](PlainWs& ws) { ws.close(websocket::close_code::normal); },
       "websocket: close 1000", "websocket: close 1000"},
      {"dropped tcp", [](PlainWs& ws) { beast::get_lowest_layer(ws).close(); }, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneShotServer srv(c.end);
    auto conn = mustDial(srv.url());
    ASSERT_TRUE(conn);
    auto r = conn->Read();
    ASSERT_FALSE(r.ok());
    if (c.readError) {
      EXPECT_EQ(r.err.text(), c.readError);
    }
    srv.Join();
    // The kernel may take the first write after the peer has gone; one of
    // the next ones fails, and every later one fails the same way.
    base::Error err;
    for (int i = 0; i < 100 && !err; i++) err = conn->WriteBinary("late");
    ASSERT_TRUE(err);
    if (c.writeError) {
      EXPECT_EQ(err.text(), c.writeError);
    } else {
      EXPECT_TRUE(err.text() == "broken pipe" || err.text() == "connection reset by peer")
          << err.text();
    }
    EXPECT_EQ(conn->WriteBinary("later").text(), err.text());
    conn->Close();
    EXPECT_EQ(conn->WriteBinary("closed").text(), "use of closed network connection");
  }
}

TEST(WsConn, CloseEndsAPendingReadWithoutACloseFrame) {
  boost::system::error_code serverEnd;
  OneShotServer srv([&](PlainWs& ws) {
    beast::flat_buffer b;
    ws.read(b, serverEnd);
  });
  auto conn = mustDial(srv.url());
  ASSERT_TRUE(conn);
  base::Result<std::string> r;
  std::thread reader([&] { r = conn->Read(); });
  std::this_thread::sleep_for(50ms);
  conn->Close();
  reader.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err.text(), "use of closed network connection");
  srv.Join();
  EXPECT_TRUE(serverEnd);
  EXPECT_NE(serverEnd, websocket::error::closed);  // no close frame was sent
  EXPECT_FALSE(conn->WriteBinary("late").ok());
  EXPECT_FALSE(conn->Read().ok());
}

TEST(WsConn, ServerCloseFrameEndsTheRead) {
  OneShotServer srv([](PlainWs& ws) {
    ws.close(websocket::close_code::normal);
  });
  auto conn = mustDial(srv.url());
  ASSERT_TRUE(conn);
  auto r = conn->Read();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err.text(), "websocket: close 1000");
  srv.Join();
}

TEST(WsConn, CloseFrameWithoutTcpCloseStillEndsTheRead) {
  std::atomic<bool> clientDone{false};
  OneShotServer srv([&](PlainWs& ws) {
    // A close frame (code 1000), then the TCP connection is held open.
    net::write(beast::get_lowest_layer(ws), net::buffer("\x88\x02\x03\xe8", 4));
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!clientDone && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
  });
  ws::DialOptions opts;
  opts.closeTimeout = 200ms;
  auto conn = mustDial(srv.url(), opts);
  ASSERT_TRUE(conn);
  auto r = conn->Read();
  clientDone = true;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err.text(), "websocket: close 1000");
  srv.Join();
  conn->Close();
}

TEST(WsConn, DroppedTcpEndsTheRead) {
  OneShotServer srv([](PlainWs& ws) {
    beast::get_lowest_layer(ws).close();
  });
  auto conn = mustDial(srv.url());
  ASSERT_TRUE(conn);
  auto r = conn->Read();
  EXPECT_FALSE(r.ok());
  srv.Join();
}

// ---- proxy ----------------------------------------------------------------------------

// A proxy that answers CONNECT itself and then plays the WebSocket server on
// the same connection.
class ConnectProxy {
 public:
  explicit ConnectProxy(http::status answer = http::status::ok) {
    thread_ = std::thread([this, answer] {
      try {
        auto sock = listener_.Accept();
        if (!sock) return;
        beast::flat_buffer buf;
        http::request<http::empty_body> connect;
        http::request_parser<http::empty_body> parser;
        parser.skip(true);
        http::read_header(*sock, buf, parser);
        connect = parser.release();
        connectTarget_ = std::string(connect.target());
        connectHost_ = std::string(connect[http::field::host]);
        authorization_ = std::string(connect[http::field::proxy_authorization]);
        method_ = std::string(connect.method_string());
        http::response<http::empty_body> res{answer, 11};
        http::write(*sock, res);
        if (answer != http::status::ok) return;
        http::request<http::string_body> upgrade;
        http::read(*sock, buf, upgrade);
        wsHost_ = std::string(upgrade[http::field::host]);
        PlainWs ws(std::move(*sock));
        ws.accept(upgrade);
        ws.write(net::buffer(std::string("via proxy")));
        beast::flat_buffer b;
        ws.read(b);
      } catch (const std::exception& e) {
        error_ = e.what();
      }
    });
  }
  ~ConnectProxy() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  unsigned short port() const { return listener_.port(); }

  std::string method_, connectTarget_, connectHost_, authorization_, wsHost_, error_;

 private:
  Listener listener_;
  std::thread thread_;
};

TEST(WsProxyDial, TunnelsThroughConnect) {
  ConnectProxy proxy;
  ws::DialOptions opts;
  opts.env = envOf({{"http_proxy", "http://user:secret@127.0.0.1:" + std::to_string(proxy.port())}});
  auto conn = mustDial("ws://sidecar.invalid:8080/sidecar", opts);
  ASSERT_TRUE(conn);
  auto msg = conn->Read();
  ASSERT_TRUE(msg.ok()) << msg.err.text();
  EXPECT_EQ(msg.value, "via proxy");
  conn->WriteBinary("bye");
  proxy.Join();
  EXPECT_EQ(proxy.error_, "");
  EXPECT_EQ(proxy.method_, "CONNECT");
  EXPECT_EQ(proxy.connectTarget_, "sidecar.invalid:8080");
  EXPECT_EQ(proxy.connectHost_, "sidecar.invalid:8080");
  EXPECT_EQ(proxy.authorization_, "Basic dXNlcjpzZWNyZXQ=");
  EXPECT_EQ(proxy.wsHost_, "sidecar.invalid:8080");
  conn->Close();
}

TEST(WsProxyDial, RefusedConnectNamesTheStatus) {
  ConnectProxy proxy(http::status::proxy_authentication_required);
  ws::DialOptions opts;
  opts.env = envOf({{"HTTP_PROXY", "127.0.0.1:" + std::to_string(proxy.port())}});
  std::stop_source never;
  auto r = ws::Dial("ws://sidecar.invalid/sidecar", never.get_token(), opts);
  proxy.Join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err.text(), "proxy 127.0.0.1:" + std::to_string(proxy.port()) +
                              ": CONNECT refused: 407 Proxy Authentication Required");
}

TEST(WsProxyDial, LoopbackAndNoProxyGoDirect) {
  unsigned short deadProxy = conntest::ClosedPort();
  {
    OneShotServer srv([](PlainWs& ws) { ws.write(net::buffer(std::string("direct"))); });
    ws::DialOptions opts;
    opts.env = envOf({{"HTTP_PROXY", "127.0.0.1:" + std::to_string(deadProxy)}});
    auto conn = mustDial(srv.url(), opts);
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->Read().value, "direct");
    srv.Join();
    conn->Close();
  }
  {
    // NO_PROXY names the host: the client resolves it itself (and fails,
    // the name does not exist) instead of asking the proxy.
    ws::DialOptions opts;
    opts.env = envOf({{"HTTP_PROXY", "127.0.0.1:" + std::to_string(deadProxy)},
                      {"NO_PROXY", "sidecar.invalid"}});
    std::stop_source never;
    auto r = ws::Dial("ws://sidecar.invalid/sidecar", never.get_token(), opts);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err.text().rfind("lookup sidecar.invalid: ", 0), 0u) << r.err.text();
  }
}

// ---- TLS -------------------------------------------------------------------------------

class TlsServer {
 public:
  TlsServer(const conntest::TestCerts& certs, std::function<void(websocket::stream<net::ssl::stream<tcp::socket>>&)> fn)
      : ctx_(net::ssl::context::tls_server) {
    ctx_.use_certificate_chain_file(certs.certFile);
    ctx_.use_private_key_file(certs.keyFile, net::ssl::context::pem);
    thread_ = std::thread([this, fn = std::move(fn)] {
      try {
        auto sock = listener_.Accept();
        if (!sock) return;
        websocket::stream<net::ssl::stream<tcp::socket>> ws(std::move(*sock), ctx_);
        ws.next_layer().handshake(net::ssl::stream_base::server);
        ws.accept();
        fn(ws);
      } catch (const std::exception& e) {
        error_ = e.what();
      }
    });
  }
  ~TlsServer() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  unsigned short port() const { return listener_.port(); }

 private:
  net::ssl::context ctx_;
  Listener listener_;
  std::string error_;
  std::thread thread_;
};

class WsTls : public ::testing::Test {
 protected:
  void SetUp() override {
    auto certs = conntest::MakeTestCerts(dir_.path(), "DNS:localhost,IP:127.0.0.1", "good");
    ASSERT_TRUE(certs);
    certs_ = *certs;
    auto other = conntest::MakeTestCerts(dir_.path(), "DNS:other.example", "other");
    ASSERT_TRUE(other);
    other_ = *other;
    const char* old = getenv("SSL_CERT_FILE");
    if (old) oldCertFile_ = old;
  }
  void TearDown() override {
    if (oldCertFile_) {
      setenv("SSL_CERT_FILE", oldCertFile_->c_str(), 1);
    } else {
      unsetenv("SSL_CERT_FILE");
    }
  }
  conntest::TempDir dir_;
  conntest::TestCerts certs_, other_;
  std::optional<std::string> oldCertFile_;
};

TEST_F(WsTls, TrustedCertificateForTheHostConnects) {
  setenv("SSL_CERT_FILE", certs_.caFile.c_str(), 1);
  for (const char* host : {"localhost", "127.0.0.1"}) {
    TlsServer srv(certs_, [](auto& ws) {
      ws.binary(true);
      ws.write(net::buffer(std::string("secure")));
      beast::flat_buffer b;
      ws.read(b);
    });
    auto conn = mustDial("wss://" + std::string(host) + ":" + std::to_string(srv.port()) + "/sidecar");
    ASSERT_TRUE(conn) << host;
    auto msg = conn->Read();
    ASSERT_TRUE(msg.ok()) << msg.err.text();
    EXPECT_EQ(msg.value, "secure");
    EXPECT_TRUE(conn->WriteBinary("ok").ok());
    srv.Join();
    conn->Close();
  }
}

TEST_F(WsTls, CertificateForAnotherHostIsRefused) {
  // Trusted authority, but the certificate names other.example only.
  setenv("SSL_CERT_FILE", other_.caFile.c_str(), 1);
  TlsServer srv(other_, [](auto&) {});
  std::stop_source never;
  auto r = ws::Dial("wss://localhost:" + std::to_string(srv.port()) + "/sidecar", never.get_token());
  srv.Join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err.text(), "tls: certificate verify failed: hostname mismatch");
}

TEST_F(WsTls, UntrustedAuthorityIsRefused) {
  setenv("SSL_CERT_FILE", other_.caFile.c_str(), 1);  // not the one that signed certs_
  TlsServer srv(certs_, [](auto&) {});
  std::stop_source never;
  auto r = ws::Dial("wss://localhost:" + std::to_string(srv.port()) + "/sidecar", never.get_token());
  srv.Join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err.text().rfind("tls: certificate verify failed: ", 0), 0u) << r.err.text();
}

}  // namespace
