// The connection loop with a simulated clock, scripted dials and in-memory
// connections: backoff and give-up, the greeting and its ids, routing and its
// log lines, the writer, and stopping.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/duration.h"
#include "bridge/v1/bridge.pb.h"
#include "logging/log.h"
#include "support/log_capture.h"
#include "sidecar/connection.h"
#include "sidecar/sidecar.h"
#include "terminal/manager.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using LogCapture = testsupport::LogCapture;

// An in-memory connection: reads come from a script, writes are recorded.
class FakeConn : public ws::Conn {
 public:
  // Fails with a closed socket's text after Close, or with failWrites_ when set; otherwise records
  // the payload and wakes WaitWrites.
  base::Error WriteBinary(std::string_view data) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return base::Error::Msg("use of closed network connection");
    if (failWrites_) return base::Error::Msg(failWrites_);
    writes_.emplace_back(data);
    cv_.notify_all();
    return {};
  }
  // Blocks until a scripted result or Close. Queued results are still handed out after Close, and
  // onRead_ runs outside the lock so it can advance the World clock.
  base::Result<std::string> Read() override {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !reads_.empty(); });
    if (!reads_.empty()) {
      auto r = std::move(reads_.front());
      reads_.pop_front();
      lk.unlock();
      if (onRead_) onRead_();
      return r;
    }
    return base::Error::Msg("use of closed network connection");
  }
  void Close() override {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  // Queues a payload or an error; an error makes the matching Read fail with it, which ends that
  // connection in the loop.
  void Push(base::Result<std::string> r) {
    std::lock_guard<std::mutex> lk(mu_);
    reads_.push_back(std::move(r));
    cv_.notify_all();
  }
  std::vector<std::string> Writes() {
    std::lock_guard<std::mutex> lk(mu_);
    return writes_;
  }
  // Waits until `n` messages have been written.
  bool WaitWrites(size_t n, std::chrono::milliseconds timeout = 30s) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return writes_.size() >= n; });
  }
  bool closed() {
    std::lock_guard<std::mutex> lk(mu_);
    return closed_;
  }

  // When non-null, every write fails with this text.
  const char* failWrites_ = nullptr;
  // Runs after each scripted read is taken; set it before the connection is handed to the loop.
  std::function<void()> onRead_;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<base::Result<std::string>> reads_;
  std::vector<std::string> writes_;
  bool closed_ = false;
};

// Simulated time and scripted dials.
class World {
 public:
  using DialFn = std::function<base::Result<std::shared_ptr<ws::Conn>>()>;

  // Simulated time: now() is start_ plus elapsed_, which moves only through waitFor or Advance, so
  // backoff waits return at once and are only recorded.
  World() : start_(Clock::now()) {}

  sidecar::ConnectionHooks Hooks() {
    sidecar::ConnectionHooks h;
    // elapsed_ is atomic in clock ticks because the loop reads the clock while other code advances
    // it.
    h.now = [this] { return start_ + Clock::duration(elapsed_.load()); };
    // Records the delay, moves time on by it, and reports false once a stop is requested.
    h.waitFor = [this](Clock::duration d, std::stop_token stop) {
      {
        std::lock_guard<std::mutex> lk(mu_);
        waits_.push_back(d);
      }
      Advance(d);
      return !stop.stop_requested();
    };
    // Records the code and simulated time instead of ending the process; the tests then expect
    // runWithReconnect to return.
    h.exitProcess = [this](int code) {
      std::lock_guard<std::mutex> lk(mu_);
      exitCode_ = code;
      exitAt_ = Elapsed();
    };
    // Logs the simulated time of every dial and takes the next scripted step under the lock,
    // running it outside; with the script used up each dial is refused, so unscripted runs end in
    // the give-up path. The URL is ignored.
    h.dial = [this](const std::string&, std::stop_token) {
      DialFn fn;
      {
        std::lock_guard<std::mutex> lk(mu_);
        dialTimes_.push_back(Elapsed());
        if (!script_.empty()) {
          fn = std::move(script_.front());
          script_.pop_front();
        }
      }
      if (!fn) return base::Result<std::shared_ptr<ws::Conn>>(base::Error::Msg("connection refused"));
      return fn();
    };
    return h;
  }

  void Advance(Clock::duration d) { elapsed_ += d.count(); }
  Clock::duration Elapsed() const { return Clock::duration(elapsed_.load()); }

  // The next dials, in order; once the script is used up every dial fails.
  void Then(DialFn fn) { script_.push_back(std::move(fn)); }
  void ThenFail(int n) {
    for (int i = 0; i < n; ++i) Then([] { return base::Error::Msg("connection refused"); });
  }
  // Hands out the same FakeConn the test keeps, so its writes and closed state can be checked
  // afterwards.
  void ThenConnect(std::shared_ptr<FakeConn> c) {
    Then([c] { return std::shared_ptr<ws::Conn>(c); });
  }

  std::vector<Clock::duration> waits() {
    std::lock_guard<std::mutex> lk(mu_);
    return waits_;
  }
  std::vector<Clock::duration> dialTimes() {
    std::lock_guard<std::mutex> lk(mu_);
    return dialTimes_;
  }
  std::optional<int> exitCode_;
  Clock::duration exitAt_{};

 private:
  Clock::time_point start_;
  std::atomic<Clock::rep> elapsed_{0};
  std::mutex mu_;
  std::deque<DialFn> script_;
  std::vector<Clock::duration> waits_;
  std::vector<Clock::duration> dialTimes_;
};

// A sidecar that lives for the rest of the process, as in production: tasks
// it starts may still use it after a test ends.
sidecar::Sidecar* newSidecar(const std::string& folder) {
  terminal::managerOptions opts;
  // Every shell start is refused, so no terminal session can start in these tests.
  opts.start = [](const std::string&, const std::string&) -> base::Result<std::shared_ptr<terminal::Session>> {
    return base::Error::Msg("no shells in this test");
  };
  static auto* manager = new std::shared_ptr<terminal::Manager>(terminal::Manager::NewManager("/tmp", opts));
  // Kept reachable so leak checkers see them as the process-long objects they are.
  static auto* all = new std::vector<std::unique_ptr<sidecar::Sidecar>>();
  // Each call adds a sidecar for the process lifetime; its URL is never dialled because the dial
  // hook ignores it.
  all->push_back(std::make_unique<sidecar::Sidecar>("/tmp", *manager, "ws://127.0.0.1:1/sidecar", folder));
  return all->back().get();
}

// Restores the default hooks in its destructor, also when an ASSERT returns early; declared after
// World, it is destroyed first, so hooks that capture World are gone before World is.
class HooksGuard {
 public:
  explicit HooksGuard(const sidecar::ConnectionHooks& h) { sidecar::SetConnectionHooks(h); }
  ~HooksGuard() { sidecar::SetConnectionHooks(sidecar::DefaultConnectionHooks()); }
};

// A failed parse is recorded as a test failure, and the partly filled envelope is still returned.
bridge::v1::Envelope decode(const std::string& bytes) {
  bridge::v1::Envelope env;
  EXPECT_TRUE(env.ParseFromString(bytes));
  return env;
}

std::string encode(const bridge::v1::Envelope& env) { return env.SerializeAsString(); }

std::vector<Clock::duration> seconds(std::initializer_list<int> s) {
  std::vector<Clock::duration> out;
  for (int v : s) out.push_back(std::chrono::seconds(v));
  return out;
}

// ---- backoff and give-up -------------------------------------------------------

TEST(ConnectionLoop, BackoffDoublesToThirtySecondsThenGivesUpAfterTwentyMinutes) {
  // No dial succeeds, so runWithReconnect runs on this thread until exitProcess is called.
  LogCapture logs;
  World w;
  HooksGuard g(w.Hooks());
  std::stop_source stop;
  newSidecar("demo")->runWithReconnect(stop.get_token());

  ASSERT_TRUE(w.exitCode_.has_value());
  EXPECT_EQ(*w.exitCode_, 1012);
  auto waits = w.waits();
  ASSERT_GE(waits.size(), 8u);
  // The delay starts at 1 s and doubles after each failure up to a cap of 30 s: 1, 2, 4, 8, 16,
  // then 30.
  EXPECT_EQ(std::vector<Clock::duration>(waits.begin(), waits.begin() + 8),
            seconds({1, 2, 4, 8, 16, 30, 30, 30}));
  for (auto d : waits) EXPECT_LE(d, 30s);
  auto dials = w.dialTimes();
  // Each dial time is the sum of the waits before it: 0, 1, 3, 7, 15, 31, 61, 91.
  EXPECT_EQ(std::vector<Clock::duration>(dials.begin(), dials.begin() + 8),
            seconds({0, 1, 3, 7, 15, 31, 61, 91}));
  // The first failed dial at 1200 s or later ends the process: 31 + 39 * 30.
  EXPECT_EQ(dials.back(), 1201s);
  EXPECT_EQ(w.exitAt_, 1201s);
  // Every failed dial but the last is followed by a wait; the last one exits without waiting.
  EXPECT_EQ(dials.size(), waits.size() + 1);

  auto lines = logs.Lines();
  ASSERT_FALSE(lines.empty());
  // 1200 s prints as "20m0s"; the exit code is 1012.
  EXPECT_EQ(lines.back(), "unable to connect for 20m0s, exiting with code 1012");
  EXPECT_EQ(lines[0], "ws connect failed: connection refused, retrying in 1s");
  EXPECT_EQ(lines[1], "ws connect failed: connection refused, retrying in 2s");
  EXPECT_EQ(lines[5], "ws connect failed: connection refused, retrying in 30s");
  // One retry line is logged for each wait.
  EXPECT_EQ(logs.CountPrefix("ws connect failed: "), waits.size());
}

TEST(ConnectionLoop, GiveUpCountsFromTheLossOfTheConnection) {
  LogCapture logs;
  World w;
  auto conn = std::make_shared<FakeConn>();
  // Connected at once; the server goes away 500 s later.
  conn->onRead_ = [&] { w.Advance(500s); };
  // The scripted failure is read right after the 500 s jump, ending the only connection.
  conn->Push(base::Error::Msg("unexpected eof"));
  w.ThenConnect(conn);
  HooksGuard g(w.Hooks());
  std::stop_source stop;
  newSidecar("demo")->runWithReconnect(stop.get_token());

  ASSERT_TRUE(w.exitCode_.has_value());
  EXPECT_EQ(*w.exitCode_, 1012);
  auto dials = w.dialTimes();
  ASSERT_GE(dials.size(), 3u);
  EXPECT_EQ(dials[0], 0s);
  EXPECT_EQ(dials[1], 500s);  // the first redial after a loss comes at once
  EXPECT_EQ(dials[2], 501s);
  // The 1201 s schedule of the failing case starts again at the loss, 500 s.
  EXPECT_EQ(w.exitAt_, 500s + 1201s);
  EXPECT_EQ(w.waits().front(), 1s);
  EXPECT_TRUE(conn->closed());

  auto lines = logs.Lines();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "ws connected");
  EXPECT_EQ(lines[1], "sending mount request (folder=demo)");
  EXPECT_EQ(lines[2], "read failed: unexpected eof");
  EXPECT_EQ(lines[3], "connection lost, reconnecting...");
  EXPECT_EQ(lines[4], "ws connect failed: connection refused, retrying in 1s");
}

// The connect at 7 s fails its first write, the ping; the connection is closed and redialled at
// once, the delay starts again at 1 s, and the give-up window counts from 7 s.
TEST(ConnectionLoop, PingFailureClosesAndRedialsAtOnceWithTheDelayReset) {
  LogCapture logs;
  World w;
  auto conn = std::make_shared<FakeConn>();
  conn->failWrites_ = "broken pipe";
  w.ThenFail(3);  // at 0, 1 and 3 s; waits 1, 2, 4
  w.ThenConnect(conn);  // at 7 s, but the ping cannot be written
  HooksGuard g(w.Hooks());
  std::stop_source stop;
  newSidecar("demo")->runWithReconnect(stop.get_token());

  auto dials = w.dialTimes();
  ASSERT_GE(dials.size(), 6u);
  EXPECT_EQ(std::vector<Clock::duration>(dials.begin(), dials.begin() + 6),
            seconds({0, 1, 3, 7, 7, 8}));
  auto waits = w.waits();
  EXPECT_EQ(std::vector<Clock::duration>(waits.begin(), waits.begin() + 5),
            seconds({1, 2, 4, 1, 2}));
  EXPECT_TRUE(conn->closed());
  // The unreachable period restarted at the connect time (7 s).
  EXPECT_EQ(w.exitAt_, 7s + 1201s);

  auto lines = logs.Lines();
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(lines[3], "ws connected");
  // The write failure line starts with "ws write failed (" and carries the byte count.
  EXPECT_EQ(lines[4].rfind("ws write failed (", 0), 0u);
  EXPECT_NE(lines[4].find(" bytes): broken pipe"), std::string::npos);
  EXPECT_EQ(lines[5], "ping failed: broken pipe");
  EXPECT_EQ(lines[6], "ws connect failed: connection refused, retrying in 1s");
}

// Here waitFor really blocks on the stop token, so a stop must end the loop without calling
// exitProcess.
TEST(ConnectionLoop, StopDuringTheWaitReturns) {
  LogCapture logs;
  World w;
  auto hooks = w.Hooks();
  hooks.waitFor = sidecar::DefaultConnectionHooks().waitFor;  // a real wait
  HooksGuard g(hooks);
  std::stop_source stop;
  std::thread t([&] { newSidecar("demo")->runWithReconnect(stop.get_token()); });
  ASSERT_TRUE(logs.WaitForLine("ws connect failed: connection refused, retrying in 1s", 30s));
  // The loop is in its 1 s wait (or the next ones); a stop ends it early.
  stop.request_stop();
  t.join();
  EXPECT_FALSE(w.exitCode_.has_value());
}

// ---- greeting ----------------------------------------------------------------------

TEST(ConnectionLoop, GreetingIdsContinueAcrossReconnects) {
  // Each connection sends a ping then a mount; their ids come from one counter that keeps going
  // across connections, so the second greeting uses id+2 and id+3.
  LogCapture logs;
  World w;
  auto first = std::make_shared<FakeConn>();
  auto second = std::make_shared<FakeConn>();
  first->Push(base::Error::Msg("unexpected eof"));
  w.ThenConnect(first);
  w.ThenConnect(second);
  HooksGuard g(w.Hooks());
  std::stop_source stop;
  std::thread t([&] { newSidecar("demo")->runWithReconnect(stop.get_token()); });
  ASSERT_TRUE(second->WaitWrites(2));
  stop.request_stop();  // closes the second connection, which ends its read
  t.join();

  auto a = first->Writes();
  auto b = second->Writes();
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 2u);
  auto ping1 = decode(a[0]).sandbox().request();
  auto mount1 = decode(a[1]).sandbox().request();
  auto ping2 = decode(b[0]).sandbox().request();
  auto mount2 = decode(b[1]).sandbox().request();
  ASSERT_TRUE(ping1.has_ping());
  EXPECT_EQ(ping1.ping().message(), "ping");
  ASSERT_TRUE(mount1.has_mount());
  EXPECT_EQ(mount1.mount().folder_name(), "demo");
  ASSERT_TRUE(ping2.has_ping());
  ASSERT_TRUE(mount2.has_mount());
  uint64_t id = std::stoull(ping1.id());
  EXPECT_EQ(mount1.id(), std::to_string(id + 1));
  EXPECT_EQ(ping2.id(), std::to_string(id + 2));
  EXPECT_EQ(mount2.id(), std::to_string(id + 3));
  EXPECT_TRUE(second->closed());
  EXPECT_EQ(w.dialTimes().size(), 2u);
  // The redial after the loss comes at once and succeeds, so no backoff wait happens.
  EXPECT_TRUE(w.waits().empty());
}

// With an empty folder name, mount registration fails locally on each connection: no mount goes
// out and no id is taken, so the second ping's id is only id+1.
TEST(ConnectionLoop, EmptyFolderNameSendsNoMountAndUsesNoId) {
  LogCapture logs;
  World w;
  auto first = std::make_shared<FakeConn>();
  auto second = std::make_shared<FakeConn>();
  first->Push(base::Error::Msg("unexpected eof"));
  w.ThenConnect(first);
  w.ThenConnect(second);
  HooksGuard g(w.Hooks());
  std::stop_source stop;
  std::thread t([&] { newSidecar("")->runWithReconnect(stop.get_token()); });
  ASSERT_TRUE(second->WaitWrites(1));
  ASSERT_TRUE(logs.WaitForLine("mount register failed: invalid path", 30s));
  stop.request_stop();
  t.join();
  auto a = first->Writes();
  auto b = second->Writes();
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  uint64_t id = std::stoull(decode(a[0]).sandbox().request().id());
  EXPECT_EQ(decode(b[0]).sandbox().request().id(), std::to_string(id + 1));
  EXPECT_EQ(logs.CountPrefix("mount register failed: invalid path"), 2u);
  EXPECT_EQ(logs.CountPrefix("sending mount request"), 0u);
}

// ---- routing -----------------------------------------------------------------------

TEST(ConnectionLoop, RoutesEveryKindOfMessage) {
  // Every message is queued before the loop starts and read in order; the routing log lines must
  // then appear in exactly the order below.
  LogCapture logs;
  World w;
  auto conn = std::make_shared<FakeConn>();
  w.ThenConnect(conn);
  auto push = [&](const bridge::v1::Envelope& env) { conn->Push(encode(env)); };
  auto sandboxResponse = [&](std::function<void(sandbox::v1::Response*)> fill) {
    bridge::v1::Envelope env;
    fill(env.mutable_sandbox()->mutable_response());
    push(env);
  };

  conn->Push(std::string());                 // empty payload: no member
  conn->Push(std::string("\xff\xff\x01", 3));  // does not decode
  {
    // A sandbox member with neither a request nor a response.
    bridge::v1::Envelope env;
    env.mutable_sandbox();
    push(env);
  }
  sandboxResponse([](auto* r) {
    r->set_id("1");
    r->mutable_ping()->set_message("pong");
  });
  sandboxResponse([](auto* r) {
    r->set_id("2");
    r->mutable_mount()->set_mount_path("/mnt/demo");
  });
  sandboxResponse([](auto* r) {
    r->set_id("3");
    r->mutable_error()->set_code(22);
    r->mutable_error()->set_message("invalid path");
  });
  sandboxResponse([](auto* r) {
    r->set_id("4");
    r->mutable_stat();
  });
  // A response with an id but no body is logged like the stat one, as "unknown response".
  sandboxResponse([](auto* r) { r->set_id("5"); });
  {
    bridge::v1::Envelope env;
    env.mutable_terminal();
    push(env);
  }
  {
    bridge::v1::Envelope env;
    env.mutable_terminal()->mutable_response()->set_type("update");
    push(env);
  }
  {
    // The padded fields appear trimmed in the log, and an invalid type is still logged as
    // received.
    bridge::v1::Envelope env;
    auto* req = env.mutable_terminal()->mutable_request();
    req->set_action_id(" act-1 ");
    req->set_type("\tbogus\n");
    req->set_mode(" run ");
    req->set_terminal(" main ");
    req->set_exec_dir(" /tmp ");
    push(env);
  }
  {
    // The last queued message; once its answer is written, every earlier message has been read.
    bridge::v1::Envelope env;
    auto* req = env.mutable_sandbox()->mutable_request();
    req->set_id("req-1");
    req->mutable_ping()->set_message("ping");
    push(env);
  }

  HooksGuard g(w.Hooks());
  std::stop_source stop;
  std::thread t([&] { newSidecar("demo")->runWithReconnect(stop.get_token()); });
  // The sandbox request is answered on the connection by its own task.
  auto deadline = Clock::now() + 30s;
  bool answered = false;
  // Writes are polled every 5 ms for up to 30 s.
  while (!answered && Clock::now() < deadline) {
    for (const auto& m : conn->Writes()) {
      auto env = decode(m);
      if (env.sandbox().has_response() && env.sandbox().response().id() == "req-1") answered = true;
    }
    if (!answered) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(answered);
  stop.request_stop();
  t.join();

  std::vector<std::string> want = {
      "ignoring unexpected bridge message",
      "decode failed: cannot parse invalid wire-format data",
      "ignoring empty sandbox message",
      "pong received (id=1, message=pong)",
      "mount registered (id=2, path=/mnt/demo)",
      "error response (id=3, code=22, message=invalid path)",
      "unknown response",
      "unknown response",
      "ignoring empty terminal message",
      "ignoring unexpected terminal response",
      "terminal request received action=act-1 type=bogus mode=run terminal=main exec_dir=/tmp",
  };
  // Keeps only log lines equal to an expected entry, so other lines do not disturb the order
  // check.
  std::vector<std::string> routed;
  for (const auto& l : logs.Lines()) {
    for (const auto& x : want) {
      if (l == x) {
        routed.push_back(l);
        break;
      }
    }
  }
  EXPECT_EQ(routed, want);
  // The undecodable message did not end the connection: one read failure only
  // (the stop), after everything above.
  EXPECT_EQ(logs.CountPrefix("read failed: "), 1u);
}

// ---- the writer ----------------------------------------------------------------------

TEST(ConnectionLoop, WritesGoToTheNewestConnection) {
  // A response sent from outside the loop goes to whichever connection is current, here the
  // second.
  LogCapture logs;
  World w;
  auto first = std::make_shared<FakeConn>();
  auto second = std::make_shared<FakeConn>();
  first->Push(base::Error::Msg("unexpected eof"));
  w.ThenConnect(first);
  w.ThenConnect(second);
  HooksGuard g(w.Hooks());
  std::stop_source stop;
  auto* sc = newSidecar("demo");
  std::thread t([&] { sc->runWithReconnect(stop.get_token()); });
  // Two writes are the second connection's ping and mount.
  ASSERT_TRUE(second->WaitWrites(2));
  sandbox::v1::Response resp;
  resp.set_id("late");
  resp.mutable_ping()->set_message("pong");
  EXPECT_TRUE(sc->sendSandboxResponse(resp).ok());
  ASSERT_TRUE(second->WaitWrites(3));
  EXPECT_EQ(decode(second->Writes()[2]).sandbox().response().id(), "late");
  // The first connection got only its greeting.
  EXPECT_EQ(first->Writes().size(), 2u);
  stop.request_stop();
  t.join();
  // After the loss the closed connection stays until a new one is up: writes
  // fail, are logged and return the error.
  resp.set_id("after");
  // After the stop the closed connection is still current, so the write reaches FakeConn and fails
  // with its closed text.
  auto err = sc->sendSandboxResponse(resp);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.text(), "use of closed network connection");
  // The failure log gives the encoded message's size in bytes.
  auto size = sidecar::EncodeSandboxResponse(resp).value.size();
  EXPECT_TRUE(logs.WaitForLine("ws write failed (" + std::to_string(size) +
                                   " bytes): use of closed network connection",
                               30s));
}

TEST(ConnectionLoop, WriteWithoutAConnectionFails) {
  LogCapture logs;
  // This sidecar never ran its loop, so it has no connection at all.
  auto* sc = newSidecar("demo");
  terminal::v1::Response resp;
  resp.set_action_id("x");
  auto err = sc->sendTerminalResponse(resp);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.text(), "not connected");
  auto size = sidecar::EncodeTerminalResponse(resp).value.size();
  EXPECT_TRUE(
      logs.WaitForLine("ws write failed (" + std::to_string(size) + " bytes): not connected", 30s));
}

// The stop must close the connection under the pending Read; join returning proves it, and one
// dial shows no reconnect followed.
TEST(ConnectionLoop, StopEndsAReadOnASilentConnection) {
  LogCapture logs;
  World w;
  auto conn = std::make_shared<FakeConn>();
  w.ThenConnect(conn);
  HooksGuard g(w.Hooks());
  std::stop_source stop;
  std::thread t([&] { newSidecar("demo")->runWithReconnect(stop.get_token()); });
  ASSERT_TRUE(conn->WaitWrites(2));
  stop.request_stop();
  t.join();  // returns: the stop closed the connection under the pending read
  EXPECT_TRUE(conn->closed());
  EXPECT_EQ(w.dialTimes().size(), 1u);
}

}  // namespace
