#include "controller/server.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "unit/controller/test_client.h"

namespace {

using namespace std::chrono_literals;
using controller::Peer;
using controller::Server;
using controller::ServerOptions;
using testclient::Client;
using testclient::Received;

ServerOptions ephemeral() {
  ServerOptions o;
  o.port = 0;
  return o;
}

std::unique_ptr<Server> startServer(const ServerOptions& o = ephemeral()) {
  auto r = Server::Start(o);
  EXPECT_TRUE(r.ok()) << r.err.text();
  return std::move(r.value);
}

// A client connected to `srv` and the server's side of it.
struct Pair {
  std::unique_ptr<Client> client = std::make_unique<Client>();
  std::shared_ptr<Peer> peer;
};

Pair connect(Server& srv) {
  Pair p;
  auto ec = p.client->Connect(srv.port(), "/sidecar");
  EXPECT_FALSE(ec) << ec.message();
  p.peer = srv.Accept(20s);
  EXPECT_NE(p.peer, nullptr);
  return p;
}

bridge::v1::Envelope sandboxResponse(const std::string& id) {
  bridge::v1::Envelope env;
  auto* r = env.mutable_sandbox()->mutable_response();
  r->set_id(id);
  r->mutable_stat()->mutable_info()->set_size(42);
  return env;
}

TEST(Server, ListensOnEphemeralPortAndNamesItsUrl) {
  auto srv = startServer();
  ASSERT_NE(srv, nullptr);
  EXPECT_NE(srv->port(), 0);
  EXPECT_EQ(srv->url(), "ws://127.0.0.1:" + std::to_string(srv->port()) + "/sidecar");
}

TEST(Server, ReportsAPortInUse) {
  auto a = startServer();
  ServerOptions o;
  o.port = a->port();
  auto b = Server::Start(o);
  EXPECT_FALSE(b.ok());
  EXPECT_NE(b.err.text().find("listen 127.0.0.1:"), std::string::npos) << b.err.text();
}

TEST(Server, AnswersTheGreetingAndStillShowsIt) {
  auto srv = startServer();
  auto p = connect(*srv);
  ASSERT_NE(p.peer, nullptr);
  ASSERT_FALSE(p.client->Send(testclient::PingRequest("1")));
  ASSERT_FALSE(p.client->Send(testclient::MountRequest("2", "demo")));

  Received r;
  ASSERT_FALSE(p.client->Read(&r));
  ASSERT_TRUE(r.decoded);
  EXPECT_TRUE(r.binary);
  EXPECT_EQ(r.env.sandbox().response().id(), "1");
  EXPECT_EQ(r.env.sandbox().response().ping().message(), "pong");
  ASSERT_FALSE(p.client->Read(&r));
  EXPECT_EQ(r.env.sandbox().response().id(), "2");
  EXPECT_EQ(r.env.sandbox().response().mount().mount_path(), "/mnt/demo");

  auto m1 = p.peer->Next(10s);
  ASSERT_TRUE(m1);
  EXPECT_TRUE(m1->decoded);
  EXPECT_TRUE(m1->binary);
  EXPECT_EQ(m1->payload, testclient::PingRequest("1").SerializeAsString());
  EXPECT_EQ(m1->envelope.sandbox().request().ping().message(), "ping");
  auto m2 = p.peer->Next(10s);
  ASSERT_TRUE(m2);
  EXPECT_EQ(m2->envelope.sandbox().request().mount().folder_name(), "demo");
}

TEST(Server, LeavesTheGreetingUnansweredWhenToldTo) {
  auto o = ephemeral();
  o.answerGreeting = false;
  auto srv = startServer(o);
  auto p = connect(*srv);
  ASSERT_FALSE(p.client->Send(testclient::PingRequest("1")));
  ASSERT_TRUE(p.peer->Next(10s));
  // The first thing the client hears is our own request, not a pong.
  auto fut = p.peer->CallAsync(sandbox::v1::Request());
  Received r;
  ASSERT_FALSE(p.client->Read(&r));
  ASSERT_TRUE(r.env.sandbox().has_request());
  EXPECT_EQ(r.env.sandbox().request().id(), "c1");
}

TEST(Server, RefusesOtherPaths) {
  auto srv = startServer();
  for (const char* path : {"/", "/other", "/sidecar/x"}) {
    Client c;
    EXPECT_TRUE(c.Connect(srv->port(), path)) << path;
  }
  Client ok;
  ASSERT_FALSE(ok.Connect(srv->port(), "/sidecar?x=1"));
  auto peer = srv->Accept(20s);
  ASSERT_NE(peer, nullptr);
  EXPECT_NE(peer->HandshakeRequest().find("GET /sidecar?x=1 HTTP/1.1"), std::string::npos)
      << peer->HandshakeRequest();
  // Only the accepted connection surfaced.
  EXPECT_EQ(srv->Accept(0ms), nullptr);
}

TEST(Server, AcceptsSeveralSidecarsInOrder) {
  auto srv = startServer();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 3; i++) {
    clients.push_back(std::make_unique<Client>());
    ASSERT_FALSE(clients.back()->Connect(srv->port(), "/sidecar"));
    ASSERT_FALSE(clients.back()->Send(testclient::MountRequest(std::to_string(i), "f" + std::to_string(i))));
  }
  for (int i = 0; i < 3; i++) {
    auto peer = srv->Accept(20s);
    ASSERT_NE(peer, nullptr);
    auto m = peer->Next(10s);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->envelope.sandbox().request().mount().folder_name(), "f" + std::to_string(i));
  }
}

TEST(Server, CallAssignsIdsAndMatchesResponses) {
  auto srv = startServer();
  auto p = connect(*srv);
  constexpr int kCalls = 8;
  std::vector<std::future<base::Result<sandbox::v1::Response>>> results;
  for (int i = 0; i < kCalls; i++) {
    results.push_back(std::async(std::launch::async, [&, i] {
      sandbox::v1::Request req;
      req.mutable_stat()->set_path("f" + std::to_string(i));
      return p.peer->Call(req, 20s);
    }));
  }
  // Read every request, then answer in reverse order.
  std::vector<sandbox::v1::Request> reqs;
  for (int i = 0; i < kCalls; i++) {
    Received r;
    ASSERT_FALSE(p.client->Read(&r));
    reqs.push_back(r.env.sandbox().request());
  }
  std::set<std::string> ids;
  for (auto& q : reqs) ids.insert(q.id());
  std::set<std::string> want;
  for (int i = 1; i <= kCalls; i++) want.insert("c" + std::to_string(i));
  EXPECT_EQ(ids, want);
  for (auto it = reqs.rbegin(); it != reqs.rend(); ++it) {
    auto env = sandboxResponse(it->id());
    env.mutable_sandbox()->mutable_response()->mutable_stat()->mutable_info()->set_size(
        it->stat().path().size() * 1000 + std::stoi(it->stat().path().substr(1)));
    ASSERT_FALSE(p.client->Send(env));
  }
  for (int i = 0; i < kCalls; i++) {
    auto r = results[i].get();
    ASSERT_TRUE(r.ok()) << r.err.text();
    EXPECT_EQ(r.value.stat().info().size(), 2000u + i);
  }
  // Nothing was left unclaimed.
  EXPECT_FALSE(p.peer->Next(0ms));
}

TEST(Server, CallKeepsAGivenIdAndTimesOut) {
  auto srv = startServer();
  auto p = connect(*srv);
  sandbox::v1::Request req;
  req.set_id("mine");
  req.mutable_ping()->set_message("x");
  auto r = p.peer->Call(req, 100ms);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.err.text().find("timed out"), std::string::npos);
  Received got;
  ASSERT_FALSE(p.client->Read(&got));
  EXPECT_EQ(got.env.sandbox().request().id(), "mine");
  // A late answer is no longer claimed and shows as an ordinary message.
  ASSERT_FALSE(p.client->Send(sandboxResponse("mine")));
  auto m = p.peer->Next(10s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->envelope.sandbox().response().id(), "mine");
}

TEST(Server, PendingCallsFailWhenTheSidecarGoes) {
  auto srv = startServer();
  auto p = connect(*srv);
  auto fut = p.peer->CallAsync(sandbox::v1::Request());
  auto blocking = std::async(std::launch::async, [&] { return p.peer->Call({}, 30s); });
  Received r;
  ASSERT_FALSE(p.client->Read(&r));
  ASSERT_FALSE(p.client->Read(&r));
  p.client->CloseTcp();
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  auto resp = fut.get();
  EXPECT_EQ(resp.error().code(), Peer::kLocalErrorCode);
  EXPECT_NE(resp.error().message().find("connection closed"), std::string::npos);
  auto b = blocking.get();
  EXPECT_FALSE(b.ok());
  EXPECT_TRUE(p.peer->WaitClosed(10s));
  EXPECT_TRUE(p.peer->IsClosed());
  EXPECT_FALSE(p.peer->Next(10ms));
  EXPECT_TRUE(p.peer->SendRaw("x", true));
  EXPECT_FALSE(p.peer->Call({}, 1s).ok());
}

TEST(Server, TerminalCollectsUntilTheFinalResponse) {
  struct Case {
    std::string final;
  };
  for (const Case& c : {Case{"finish"}, Case{"action_finish"}, Case{"history"}, Case{"error"}}) {
    SCOPED_TRACE(c.final);
    auto srv = startServer();
    auto p = connect(*srv);
    std::vector<std::string> seen;
    auto fut = std::async(std::launch::async, [&] {
      terminal::v1::Request req;
      req.set_type("command");
      req.set_command("ls");
      return p.peer->Terminal(req, 20s, [&](const terminal::v1::Response& r) {
        seen.push_back(r.type());
      });
    });
    Received r;
    ASSERT_FALSE(p.client->Read(&r));
    const auto& req = r.env.terminal().request();
    EXPECT_EQ(req.action_id(), "a1");
    EXPECT_EQ(req.command(), "ls");
    ASSERT_FALSE(p.client->Send(testclient::TerminalResponse("a1", "update")));
    ASSERT_FALSE(p.client->Send(testclient::TerminalResponse("other", "update")));
    ASSERT_FALSE(p.client->Send(testclient::TerminalResponse("a1", c.final, "done")));
    ASSERT_FALSE(p.client->Send(testclient::TerminalResponse("a1", "update", "late")));
    auto got = fut.get();
    ASSERT_TRUE(got.ok()) << got.err.text();
    ASSERT_EQ(got.value.size(), 2u);
    EXPECT_EQ(got.value[1].type(), c.final);
    EXPECT_EQ(got.value[1].result(), "done");
    EXPECT_EQ(seen, (std::vector<std::string>{"update", c.final}));
    // The foreign response and the one after the final are left for Next.
    auto m1 = p.peer->Next(10s);
    ASSERT_TRUE(m1);
    EXPECT_EQ(m1->envelope.terminal().response().action_id(), "other");
    auto m2 = p.peer->Next(10s);
    ASSERT_TRUE(m2);
    EXPECT_EQ(m2->envelope.terminal().response().result(), "late");
  }
}

TEST(Server, TerminalFailsWhenTheConnectionEnds) {
  auto srv = startServer();
  auto p = connect(*srv);
  auto fut = std::async(std::launch::async, [&] {
    terminal::v1::Request req;
    req.set_action_id("x");
    return p.peer->Terminal(req, 30s);
  });
  Received r;
  ASSERT_FALSE(p.client->Read(&r));
  EXPECT_EQ(r.env.terminal().request().action_id(), "x");
  p.client->CloseTcp();
  auto got = fut.get();
  EXPECT_FALSE(got.ok());
}

TEST(Server, RawMessagesBothWaysKeepTheirTypeAndBytes) {
  auto srv = startServer();
  auto p = connect(*srv);
  struct Case {
    std::string payload;
    bool binary;
    bool decodes;
  };
  const Case cases[] = {
      {"", true, true},                                           // empty envelope
      {"\xff\xff\xff", true, false},                              // undecodable
      {testclient::TerminalResponse("z", "update").SerializeAsString(), false, true},  // text
      {"plain text", false, false},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(p.peer->SendRaw(c.payload, c.binary));
    Received r;
    ASSERT_FALSE(p.client->Read(&r));
    EXPECT_EQ(r.payload, c.payload);
    EXPECT_EQ(r.binary, c.binary);

    ASSERT_FALSE(p.client->SendRaw(c.payload, c.binary));
    auto m = p.peer->Next(10s);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->payload, c.payload);
    EXPECT_EQ(m->binary, c.binary);
    EXPECT_EQ(m->decoded, c.decodes);
  }
}

TEST(Server, CarriesMessagesLargerThan64MiB) {
  auto srv = startServer();
  auto p = connect(*srv);
  const size_t n = (64u << 20) + 12345;
  bridge::v1::Envelope env;
  auto* resp = env.mutable_sandbox()->mutable_response();
  resp->set_id("c1");
  std::string data(n, 'x');
  for (size_t i = 0; i < n; i += 4096) data[i] = static_cast<char>(i / 4096);
  resp->mutable_read_file()->set_data(data);

  // Client to server, claimed by a call.
  auto fut = p.peer->CallAsync(sandbox::v1::Request());
  Received r;
  ASSERT_FALSE(p.client->Read(&r));
  ASSERT_FALSE(p.client->Send(env));
  ASSERT_EQ(fut.wait_for(60s), std::future_status::ready);
  auto got = fut.get();
  EXPECT_TRUE(got.read_file().data() == data);

  // Server to client.
  bridge::v1::Envelope out;
  auto* wr = out.mutable_sandbox()->mutable_request();
  wr->set_id("w");
  wr->mutable_write_file()->set_data(data);
  auto sent = std::async(std::launch::async, [&] { return p.peer->SendEnvelope(out); });
  ASSERT_FALSE(p.client->Read(&r, 60s));
  EXPECT_FALSE(sent.get());
  EXPECT_TRUE(r.env.sandbox().request().write_file().data() == data);
}

TEST(Server, WritesFromManyThreadsStayWholeWhilePingsAreAnswered) {
  // Callers write straight from their own threads; the server's I/O thread
  // answers the client's pings through the same write lock.
  auto srv = startServer();
  auto p = connect(*srv);
  const int threads = 4, perThread = 10;
  auto payloadOf = [](int k) {
    // Sizes across every frame length encoding, up to several hundred KiB.
    std::string s(static_cast<size_t>(k) * k * 250 + (k % 3 == 0 ? 0 : 125), '\0');
    for (size_t i = 0; i < s.size(); i++) s[i] = static_cast<char>((i + static_cast<size_t>(k)) * 13);
    return s;
  };
  std::multiset<std::string> sent;
  for (int k = 0; k < threads * perThread; k++) sent.insert(payloadOf(k));
  std::atomic<int> pongs{0};
  p.client->ws().control_callback([&](testclient::websocket::frame_type kind, testclient::beast::string_view) {
    if (kind == testclient::websocket::frame_type::pong) pongs++;
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; t++) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < perThread; i++) EXPECT_FALSE(p.peer->SendRaw(payloadOf(t * perThread + i), true));
    });
  }
  std::multiset<std::string> got;
  for (int k = 0; k < threads * perThread; k++) {
    p.client->ws().ping("p");
    Received r;
    ASSERT_FALSE(p.client->Read(&r, 60s));
    EXPECT_TRUE(r.binary);
    got.insert(std::move(r.payload));
  }
  for (auto& w : writers) w.join();
  EXPECT_TRUE(got == sent);
  EXPECT_GT(pongs.load(), 0);
  EXPECT_FALSE(p.peer->IsClosed());
}

TEST(Server, CloseSendsACloseFrame) {
  auto srv = startServer();
  auto p = connect(*srv);
  std::thread closer([&] { p.peer->Close(); });
  Received r;
  auto ec = p.client->Read(&r);  // answers the close frame
  closer.join();
  EXPECT_EQ(ec, testclient::websocket::error::closed);
  EXPECT_TRUE(p.peer->IsClosed());
}

TEST(Server, DropCutsTheConnectionWithoutACloseFrame) {
  auto srv = startServer();
  auto p = connect(*srv);
  p.peer->Drop();
  EXPECT_TRUE(p.peer->IsClosed());
  Received r;
  auto ec = p.client->Read(&r);
  EXPECT_TRUE(ec);
  EXPECT_NE(ec, testclient::websocket::error::closed);
  EXPECT_NE(ec, testclient::net::error::timed_out);
}

TEST(Server, StopEndsEveryPeer) {
  auto srv = startServer();
  auto a = connect(*srv);
  auto b = connect(*srv);
  srv->Stop();
  EXPECT_TRUE(a.peer->IsClosed());
  EXPECT_TRUE(b.peer->IsClosed());
  EXPECT_FALSE(a.peer->Call({}, 1s).ok());
  a.peer->Drop();  // harmless after the end
  a.peer->Close();
  Client late;
  EXPECT_TRUE(late.Connect(srv->port(), "/sidecar"));
}

// A throw-away self-signed certificate for 127.0.0.1.
bool writeSelfSigned(const std::string& certPath, const std::string& keyPath) {
  EVP_PKEY* pkey = EVP_RSA_gen(2048);
  if (!pkey) return false;
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, pkey);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  bool ok = X509_sign(x, pkey, EVP_sha256()) > 0;
  FILE* cf = std::fopen(certPath.c_str(), "w");
  FILE* kf = std::fopen(keyPath.c_str(), "w");
  ok = ok && cf && kf && PEM_write_X509(cf, x) && PEM_write_PrivateKey(kf, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  if (cf) std::fclose(cf);
  if (kf) std::fclose(kf);
  X509_free(x);
  EVP_PKEY_free(pkey);
  return ok;
}

TEST(Server, ServesTls) {
  auto dir = std::filesystem::temp_directory_path() /
             ("ctl-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  ASSERT_TRUE(writeSelfSigned(cert, key));
  auto o = ephemeral();
  o.certFile = cert;
  o.keyFile = key;
  auto srv = startServer(o);
  ASSERT_NE(srv, nullptr);
  EXPECT_EQ(srv->url().substr(0, 6), "wss://");

  testclient::net::ssl::context ctx(testclient::net::ssl::context::tls_client);
  ctx.load_verify_file(cert);
  ctx.set_verify_mode(testclient::net::ssl::verify_peer);
  testclient::TlsClient c(ctx);
  ASSERT_FALSE(c.Connect(srv->port(), "/sidecar"));
  auto peer = srv->Accept(20s);
  ASSERT_NE(peer, nullptr);
  ASSERT_FALSE(c.Send(testclient::PingRequest("1")));
  Received r;
  ASSERT_FALSE(c.Read(&r));
  EXPECT_EQ(r.env.sandbox().response().ping().message(), "pong");
  std::filesystem::remove_all(dir);

  auto bad = Server::Start([&] {
    auto b = ephemeral();
    b.certFile = "/nonexistent/cert.pem";
    b.keyFile = key;
    return b;
  }());
  EXPECT_FALSE(bad.ok());
}

}  // namespace
