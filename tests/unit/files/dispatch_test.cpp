// Request naming, log details, response summaries and the request log lines.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "logging/log.h"
#include "support/log_capture.h"
#include "sidecar/files.h"
#include "sidecar/sidecar.h"
#include "unit/files/temp_folder.h"

namespace {

namespace sb = sandbox::v1;

// Each test request gets id "7"; `fill` sets only the payload.
sb::Request req(const std::function<void(sb::Request&)>& fill) {
  sb::Request r;
  r.set_id("7");
  fill(r);
  return r;
}

// This covers the type name and log detail for each payload kind. The ping message is trimmed but
// the stat path keeps its spaces, writefile logs the data length (5) and not the data, and modes
// print in octal, e.g. 420 prints as 644. 0x80000000 is 020000000000 in octal, so with 0755 it
// prints 20000000755.
TEST(Dispatch, TypeAndDetailTable) {
  struct Case { sb::Request r; const char* type; const char* detail; } cases[] = {
      {req([](sb::Request& r) { r.mutable_ping()->set_message(" hello\t"); }), "ping",
       "message=hello"},
      {req([](sb::Request& r) { r.mutable_stat()->set_path(" a/b "); }), "stat", "path= a/b "},
      {req([](sb::Request& r) { r.mutable_read_dir()->set_path("/d"); }), "readdir", "path=/d"},
      {req([](sb::Request& r) {
         auto* m = r.mutable_read_file();
         m->set_path("f");
         m->set_offset(-3);
         m->set_size(4096);
       }),
       "readfile", "path=f offset=-3 size=4096"},
      {req([](sb::Request& r) {
         auto* m = r.mutable_write_file();
         m->set_path("f");
         m->set_offset(10);
         m->set_data("12345");
       }),
       "writefile", "path=f offset=10 size=5"},
      {req([](sb::Request& r) {
         r.mutable_create_file()->set_path("n");
         r.mutable_create_file()->set_mode(420);
       }),
       "createfile", "path=n mode=644"},
      {req([](sb::Request& r) {
         r.mutable_mk_dir()->set_path("d");
         r.mutable_mk_dir()->set_mode(0x80000000u | 0755);
       }),
       "mkdir", "path=d mode=20000000755"},
      {req([](sb::Request& r) {
         r.mutable_remove()->set_path("x");
         r.mutable_remove()->set_is_dir(true);
       }),
       "remove", "path=x is_dir=true"},
      {req([](sb::Request& r) { r.mutable_remove()->set_path("x"); }), "remove",
       "path=x is_dir=false"},
      {req([](sb::Request& r) {
         r.mutable_rename()->set_from_path("a");
         r.mutable_rename()->set_to_path("b c");
       }),
       "rename", "from=a to=b c"},
      {req([](sb::Request& r) {
         r.mutable_truncate()->set_path("t");
         r.mutable_truncate()->set_size(99);
       }),
       "truncate", "path=t size=99"},
      {req([](sb::Request& r) { r.mutable_mount()->set_folder_name("\xC2\xA0" "box "); }), "mount",
       "folder=box"},
      {req([](sb::Request&) {}), "unknown", "detail=unavailable"},
      // Absent payload messages read with their defaults.
      {req([](sb::Request& r) { r.mutable_read_file(); }), "readfile", "path= offset=0 size=0"},
      {req([](sb::Request& r) { r.mutable_ping(); }), "ping", "message="},
  };
  // The case index is streamed into each failure so a failing row can be found in the table.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(sidecar::sandboxRequestType(c.r), c.type) << "case " << i;
    EXPECT_EQ(sidecar::sandboxRequestDetail(c.r), c.detail) << "case " << i;
  }
}

// Response summaries start with the payload kind. stat gives is_dir, size and octal mode, readdir
// gives the entry count, readfile gives the offset and the byte count (4 for "abcd"), and payloads
// with no fields give "ok".
TEST(Dispatch, ResponseSummaryTable) {
  auto resp = [](const std::function<void(sb::Response&)>& fill) {
    sb::Response r;
    fill(r);
    return r;
  };
  struct Case { sb::Response r; const char* want; } cases[] = {
      {resp([](sb::Response& r) { r.mutable_ping()->set_message("pong"); }), "ping message=pong"},
      {resp([](sb::Response& r) {
         auto* i = r.mutable_stat()->mutable_info();
         i->set_is_dir(true);
         i->set_size(4096);
         i->set_mode(0x80000000u | 0755);
       }),
       "stat is_dir=true size=4096 mode=20000000755"},
      {resp([](sb::Response& r) {
         auto* i = r.mutable_stat()->mutable_info();
         i->set_size(12);
         i->set_mode(420);
       }),
       "stat is_dir=false size=12 mode=644"},
      {resp([](sb::Response& r) {
         r.mutable_read_dir()->add_entries();
         r.mutable_read_dir()->add_entries();
       }),
       "readdir entries=2"},
      {resp([](sb::Response& r) { r.mutable_read_dir(); }), "readdir entries=0"},
      {resp([](sb::Response& r) {
         r.mutable_read_file()->set_offset(8);
         r.mutable_read_file()->set_data("abcd");
       }),
       "readfile offset=8 size=4"},
      {resp([](sb::Response& r) { r.mutable_write_file()->set_bytes_written(5); }),
       "writefile bytes_written=5"},
      {resp([](sb::Response& r) { r.mutable_create_file(); }), "createfile ok"},
      {resp([](sb::Response& r) { r.mutable_mk_dir(); }), "mkdir ok"},
      {resp([](sb::Response& r) { r.mutable_remove(); }), "remove ok"},
      {resp([](sb::Response& r) { r.mutable_rename(); }), "rename ok"},
      {resp([](sb::Response& r) { r.mutable_truncate(); }), "truncate ok"},
      {resp([](sb::Response& r) {
         // Error messages are kept verbatim, including the trailing space, unlike the trimmed ping
         // detail.
         r.mutable_error()->set_code(2);
         r.mutable_error()->set_message("lstat /r/x: no such file or directory ");
       }),
       "error code=2 message=lstat /r/x: no such file or directory "},
  };
  for (const auto& c : cases) EXPECT_EQ(sidecar::sandboxResponseSummary(c.r), c.want);
}

TEST(Dispatch, LogLines) {
  // The start line puts "detail=" in front of the detail string, which already has its own key.
  EXPECT_EQ(sidecar::requestStartLine("7", "ping", "message=hello"),
            "sandbox request start: id=7 type=ping detail=message=hello");
  // A duration of 12500 ns is printed as 12.5 in the next unit up, and 1500 ms as 1.5s, so the
  // number stays short.
  EXPECT_EQ(sidecar::requestDoneLine("7", "ping", "message=hello", "ping message=pong",
                                     std::chrono::nanoseconds(12500)),
            "sandbox request done: id=7 type=ping detail=message=hello response=ping "
            "message=pong duration=12.5\xC2\xB5s");
  // An empty id still prints "id=", and "detail=unavailable" ends up as
  // "detail=detail=unavailable".
  EXPECT_EQ(sidecar::requestDoneLine("", "unknown", "detail=unavailable",
                                     "error code=22 message=invalid path",
                                     std::chrono::milliseconds(1500)),
            "sandbox request done: id= type=unknown detail=detail=unavailable "
            "response=error code=22 message=invalid path duration=1.5s");
  // Below a microsecond the duration stays in whole nanoseconds (850ns), and the send error's text
  // follows as "err=".
  EXPECT_EQ(sidecar::requestSendFailedLine("9", "stat", "path=f", "stat is_dir=false size=1 mode=644",
                                           std::chrono::nanoseconds(850),
                                           base::Error::Msg("no connection")),
            "sandbox request send failed: id=9 type=stat detail=path=f response=stat "
            "is_dir=false size=1 mode=644 duration=850ns err=no connection");
}

// An empty request, ping and mount count as control requests; stat and read_file do not.
TEST(Dispatch, ControlRequestsNeverTouchFiles) {
  sb::Request r;
  EXPECT_TRUE(sidecar::isControlRequest(r));
  r.mutable_ping();
  EXPECT_TRUE(sidecar::isControlRequest(r));
  r.mutable_mount();
  EXPECT_TRUE(sidecar::isControlRequest(r));
  r.mutable_stat();
  EXPECT_FALSE(sidecar::isControlRequest(r));
  r.mutable_read_file();
  EXPECT_FALSE(sidecar::isControlRequest(r));
}

using testsupport::LogCapture;
// The wait is long because requests are handled on pool threads and their log lines arrive
// asynchronously.
constexpr auto kLogWait = std::chrono::seconds(60);

// Without a connection every send fails, which shows the send-failed line.
TEST(Dispatch, HandleRequestLogsStartAndOutcome) {
  filestest::TempFolder t;
  // With nothing to send to, every response send fails, so each request ends in a send-failed
  // line.
  sidecar::Sidecar s(t.path(), nullptr, "", "");
  LogCapture logs;
  sb::Request r;
  r.set_id("7");
  r.mutable_ping()->set_message("hello");
  s.handleRequest(r);
  // The start line is logged before the response is attempted.
  auto start = logs.WaitForPrefix("sandbox request start:", 1, kLogWait);
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0], "sandbox request start: id=7 type=ping detail=message=hello");
  auto failed = logs.WaitForPrefix("sandbox request send failed:", 1, kLogWait);
  ASSERT_EQ(failed.size(), 1u);
  // Here `rfind(prefix, 0) == 0` is a prefix check, since the duration at the end varies from run
  // to run.
  EXPECT_EQ(failed[0].rfind("sandbox request send failed: id=7 type=ping detail=message=hello "
                            "response=ping message=pong duration=", 0),
            0u)
      << failed[0];
  EXPECT_NE(failed[0].find(" err="), std::string::npos);

  // A request with no id and no payload is answered with code 22 "invalid path" and logged with an
  // empty id.
  sb::Request none;
  s.handleRequest(none);
  auto lines = logs.WaitForPrefix("sandbox request send failed: id= type=unknown", 1, kLogWait);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("sandbox request send failed: id= type=unknown detail=detail=unavailable "
                           "response=error code=22 message=invalid path duration=",
                           0),
            0u);
}

TEST(Dispatch, FloodIsServedByABoundedPool) {
  filestest::TempFolder t;
  t.write("f", "x");
  sidecar::Sidecar s(t.path(), nullptr, "", "");
  LogCapture logs;
  // Every third request lists the root and the rest stat "f", so both kinds of file request pass
  // through the pool.
  constexpr int kRequests = 3000;
  size_t maxSeen = 0;
  for (int i = 0; i < kRequests; i++) {
    sb::Request r;
    r.set_id("s" + std::to_string(i));
    if (i % 3 == 0) {
      r.mutable_read_dir()->set_path("");
    } else {
      r.mutable_stat()->set_path("f");
    }
    s.dispatchSandboxRequest(std::move(r));
    // The thread count is sampled after each dispatch to catch the peak while the queue is still
    // growing.
    maxSeen = std::max(maxSeen, sidecar::fileRequestPoolStats().threads);
  }
  sb::Request ping;
  ping.set_id("p");
  ping.mutable_ping();
  // A ping sent after the flood must still be answered and logged.
  s.dispatchSandboxRequest(ping);
  // All 3000 file requests must finish; the "id=s" prefix excludes the ping's line.
  auto done = logs.WaitForPrefix("sandbox request send failed: id=s", kRequests, kLogWait);
  EXPECT_EQ(done.size(), size_t(kRequests));
  EXPECT_EQ(logs.WaitForPrefix("sandbox request send failed: id=p type=ping", 1, kLogWait).size(),
            1u);
  auto stats = sidecar::fileRequestPoolStats();
  // The pool never went over its cap at any sampled moment, and it stays within the cap at the
  // end.
  EXPECT_LE(maxSeen, stats.maxThreads);
  EXPECT_LE(stats.threads, stats.maxThreads);
  EXPECT_GT(stats.maxThreads, 0u);
}

// Workers that block (a stalled disk) do not hold up the jobs queued behind
// them: the pool adds workers when nothing moves.
TEST(Dispatch, BlockedWorkersDoNotHoldUpOtherJobs) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int blocked = 0, quickDone = 0;
  constexpr int kBlockers = 8;
  // Each blocker counts itself in, then waits under `mu` until `release` is set, holding its pool
  // worker the whole time.
  for (int i = 0; i < kBlockers; i++) {
    sidecar::runOnFilePool([&] {
      std::unique_lock<std::mutex> lk(mu);
      blocked++;
      cv.notify_all();
      cv.wait(lk, [&] { return release; });
      blocked--;
      cv.notify_all();
    });
  }
  // These 20 quick jobs are queued behind the 8 blockers, so they finish only if the pool adds
  // workers past the blocked ones.
  for (int i = 0; i < 20; i++) {
    sidecar::runOnFilePool([&] {
      std::lock_guard<std::mutex> lk(mu);
      quickDone++;
      cv.notify_all();
    });
  }
  std::unique_lock<std::mutex> lk(mu);
  // The blockers are queued first and never released before this wait ends.
  bool quick = cv.wait_for(lk, kLogWait,
                           [&] { return quickDone == 20 && blocked == kBlockers; });
  EXPECT_TRUE(quick) << "quick=" << quickDone << " blocked=" << blocked;
  // Release is set only after the check, so the blockers cannot have freed their workers early and
  // let the quick jobs through.
  release = true;
  cv.notify_all();
  // The jobs capture `mu`, `cv` and the counters by reference, so the test must wait for every
  // blocker to leave before these locals go out of scope.
  EXPECT_TRUE(cv.wait_for(lk, kLogWait, [&] { return blocked == 0; }));
  // The extra workers added for the stall still stay within the cap.
  EXPECT_LE(sidecar::fileRequestPoolStats().threads, sidecar::fileRequestPoolStats().maxThreads);
}

}  // namespace
