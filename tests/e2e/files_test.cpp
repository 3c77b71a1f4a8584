// The file service end to end: the real sidecar binary over a temporary
// shared folder, driven through the bundled controller's server on an
// ephemeral loopback port. Checks what crosses the wire and the request log.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "controller/process.h"
#include "controller/server.h"
#include "support/temp_dir.h"

namespace {

using controller::Peer;
using controller::ProcessOptions;
using controller::Server;
using controller::ServerOptions;
using controller::SidecarProcess;
using std::chrono::milliseconds;
using namespace std::chrono_literals;
namespace sb = sandbox::v1;

using testsupport::TempDir;

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Returns the whole file as bytes; a missing file gives an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// "code message" of a response, or "ok".
std::string outcome(const sb::Response& r) {
  // Formats an error response as "code message", for example "22 invalid path".
  if (!r.has_error()) return "ok";
  return std::to_string(r.error().code()) + " " + r.error().message();
}

// The log message of a captured stderr line: everything from "sandbox ".
std::string messageOf(const std::string& line) {
  // A line that lacks the marker is returned whole.
  size_t at = line.find("sandbox request ");
  return at == std::string::npos ? line : line.substr(at);
}

class FilesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // tmp_ already exists when SetUp runs. The shared folder and the log directory are created
    // inside it.
    ASSERT_EQ(::mkdir((tmp_ / "share").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((tmp_ / "logs").c_str(), 0755), 0);
    root_ = tmp_ / "share";
    ServerOptions so;
    // Port 0 makes the server bind a free ephemeral port, which the sidecar learns through
    // server_->url().
    so.port = 0;
    auto s = Server::Start(so);
    ASSERT_TRUE(s.ok()) << s.err.text();
    server_ = std::move(s.value);

    ProcessOptions po;
    po.args = {"--shared-folder", root_, "--ws", server_->url(), "--log-dir", tmp_ / "logs"};
    // Proxy variables are removed from the sidecar's environment, so settings in the test's
    // environment cannot affect its connection to the loopback server.
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                             "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}) {
      po.unsetEnv.push_back(name);
    }
    auto p = SidecarProcess::Start(po);
    ASSERT_TRUE(p.ok()) << p.err.text();
    proc_ = std::move(p.value);

    // Accept returns a null peer if no sidecar connects within 30 seconds.
    peer_ = server_->Accept(30s);
    ASSERT_TRUE(peer_) << "the sidecar did not connect";
    // The greeting: a ping and a mount request.
    for (int i = 0; i < 2; i++) ASSERT_TRUE(peer_->Next(30s).has_value());
  }

  void TearDown() override {
    // Wait(0ms) returning false means the sidecar is still running. It gets SIGTERM and 30
    // seconds, then SIGKILL.
    if (proc_ && !proc_->Wait(0ms)) {
      proc_->Signal(SIGTERM);
      if (!proc_->Wait(30s)) {
        proc_->Signal(SIGKILL);
        proc_->Wait(30s);
      }
    }
    if (server_) server_->Stop();
  }

  // A failed call is recorded as a test failure, and a default Response is returned so the caller
  // can carry on.
  sb::Response call(sb::Request req) {
    auto r = peer_->Call(std::move(req), 60s);
    EXPECT_TRUE(r.ok()) << r.err.text();
    return r.ok() ? r.value : sb::Response();
  }

  // fill sets which operation the request carries; the id is already set when fill runs.
  template <typename Fill>
  sb::Response call(const std::string& id, Fill fill) {
    sb::Request req;
    req.set_id(id);
    fill(req);
    return call(std::move(req));
  }

  // Members are destroyed in reverse order: peer, process, server, then tmp_. The temporary
  // directory therefore goes last, after the sidecar has stopped.
  TempDir tmp_;
  std::string root_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<SidecarProcess> proc_;
  std::shared_ptr<Peer> peer_;
};

TEST_F(FilesE2E, PingAndItsLogLines) {
  auto resp = call("7", [](sb::Request& r) { r.mutable_ping()->set_message("hello"); });
  EXPECT_EQ(resp.id(), "7");
  ASSERT_TRUE(resp.has_ping());
  EXPECT_EQ(resp.ping().message(), "pong");

  // WaitForLine yields an index into Lines(). The done line is awaited first; the start line must
  // already be logged by then, so a 1-second wait is enough for it.
  auto done = proc_->WaitForLine("sandbox request done: id=7 ", 30s);
  ASSERT_TRUE(done.has_value());
  auto lines = proc_->Lines();
  auto start = proc_->WaitForLine("sandbox request start: id=7 ", 1s);
  ASSERT_TRUE(start.has_value());
  EXPECT_LT(*start, *done);
  EXPECT_EQ(messageOf(lines[*start]), "sandbox request start: id=7 type=ping detail=message=hello");
  // The duration is a decimal number followed by one of the listed units.
  EXPECT_TRUE(std::regex_match(
      messageOf(lines[*done]),
      std::regex("sandbox request done: id=7 type=ping detail=message=hello response=ping "
                 "message=pong duration=[0-9.]+(ns|\xC2\xB5s|ms|s)")))
      << lines[*done];
  // The line carries the date and time with microseconds before the message.
  EXPECT_TRUE(std::regex_search(lines[*done], std::regex("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{6} ")))
      << lines[*done];
}

TEST_F(FilesE2E, UnservedRequestsAnswerInvalidPath) {
  // The request has no id and no operation set.
  auto none = call("", [](sb::Request&) {});
  // An empty id is assigned by the controller; the answer carries it back.
  EXPECT_EQ(outcome(none), "22 invalid path");
  // The folder name " box " appears in the log trimmed to "box", and it is still refused with 22.
  auto mount = call("m1", [](sb::Request& r) { r.mutable_mount()->set_folder_name(" box "); });
  EXPECT_EQ(mount.id(), "m1");
  EXPECT_EQ(outcome(mount), "22 invalid path");
  auto line = proc_->WaitForLine("sandbox request done: id=m1 ", 30s);
  ASSERT_TRUE(line.has_value());
  EXPECT_NE(proc_->Lines()[*line].find("type=mount detail=folder=box response=error code=22 "
                                       "message=invalid path duration="),
            std::string::npos);
}

TEST_F(FilesE2E, MainOperations) {
  auto r = call("c", [](sb::Request& q) {
    // 420 in decimal is 0644 in octal, which the stat below checks.
    q.mutable_create_file()->set_path("notes.txt");
    q.mutable_create_file()->set_mode(420);
  });
  ASSERT_EQ(outcome(r), "ok");
  EXPECT_TRUE(r.has_create_file());
  struct stat st;
  ASSERT_EQ(::stat((root_ + "/notes.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  r = call("w", [](sb::Request& q) {
    q.mutable_write_file()->set_path("notes.txt");
    // Writing at offset 10 in an empty file leaves 10 zero bytes before "hello", so the file
    // becomes 15 bytes long.
    q.mutable_write_file()->set_offset(10);
    q.mutable_write_file()->set_data("hello");
  });
  ASSERT_EQ(outcome(r), "ok");
  EXPECT_EQ(r.write_file().bytes_written(), 5);
  auto wline = proc_->WaitForLine("sandbox request done: id=w ", 30s);
  ASSERT_TRUE(wline.has_value());
  EXPECT_NE(proc_->Lines()[*wline].find(
                "type=writefile detail=path=notes.txt offset=10 size=5 response=writefile "
                "bytes_written=5 duration="),
            std::string::npos);

  r = call("r", [](sb::Request& q) {
    // A leading slash is accepted. Reading 100 bytes from offset 8 returns only the 7 bytes up to
    // the end of the file: two zeros, then "hello".
    q.mutable_read_file()->set_path("/notes.txt");
    q.mutable_read_file()->set_offset(8);
    q.mutable_read_file()->set_size(100);
  });
  ASSERT_EQ(outcome(r), "ok");
  EXPECT_EQ(r.read_file().offset(), 8);
  EXPECT_EQ(r.read_file().data(), std::string("\0\0hello", 7));

  r = call("s", [](sb::Request& q) { q.mutable_stat()->set_path("notes.txt"); });
  ASSERT_EQ(outcome(r), "ok");
  EXPECT_EQ(r.stat().info().size(), 15u);
  EXPECT_EQ(r.stat().info().mode(), 0644u);
  EXPECT_FALSE(r.stat().info().is_dir());

  r = call("m", [](sb::Request& q) {
    q.mutable_mk_dir()->set_path("dir");
    q.mutable_mk_dir()->set_mode(0755);
  });
  ASSERT_EQ(outcome(r), "ok");
  r = call("mv", [](sb::Request& q) {
    q.mutable_rename()->set_from_path("notes.txt");
    q.mutable_rename()->set_to_path("dir/n.txt");
  });
  ASSERT_EQ(outcome(r), "ok");
  r = call("t", [](sb::Request& q) {
    // Truncating to 3 keeps the first three bytes, which are all zero from the gap.
    q.mutable_truncate()->set_path("dir/n.txt");
    q.mutable_truncate()->set_size(3);
  });
  ASSERT_EQ(outcome(r), "ok");
  EXPECT_EQ(readFile(root_ + "/dir/n.txt"), std::string(3, '\0'));

  // An empty path lists the shared folder's root, which now holds only "dir".
  r = call("ls", [](sb::Request& q) { q.mutable_read_dir()->set_path(""); });
  ASSERT_EQ(outcome(r), "ok");
  ASSERT_EQ(r.read_dir().entries_size(), 1);
  EXPECT_EQ(r.read_dir().entries(0).name(), "dir");
  EXPECT_TRUE(r.read_dir().entries(0).info().is_dir());
  // A directory's mode carries the 0x80000000 bit along with its permission bits.
  EXPECT_EQ(r.read_dir().entries(0).info().mode(), 0x80000000u | 0755);

  // Removing a directory without is_dir answers 22. With is_dir set, a non-empty directory gives
  // 39 and the path in the message.
  r = call("rm1", [](sb::Request& q) { q.mutable_remove()->set_path("dir"); });
  EXPECT_EQ(outcome(r), "22 invalid argument");
  r = call("rm2", [](sb::Request& q) {
    q.mutable_remove()->set_path("dir");
    q.mutable_remove()->set_is_dir(true);
  });
  EXPECT_EQ(outcome(r), "39 remove " + root_ + "/dir: directory not empty");

  r = call("e1", [](sb::Request& q) { q.mutable_stat()->set_path("missing"); });
  // Error messages carry the failing call and the absolute path inside the shared folder.
  EXPECT_EQ(outcome(r), "2 lstat " + root_ + "/missing: no such file or directory");
  auto eline = proc_->WaitForLine("sandbox request done: id=e1 ", 30s);
  ASSERT_TRUE(eline.has_value());
  EXPECT_NE(proc_->Lines()[*eline].find("response=error code=2 message=lstat " + root_ +
                                        "/missing: no such file or directory duration="),
            std::string::npos);
  // A path that climbs out of the shared folder is refused before any file access.
  r = call("e2", [](sb::Request& q) { q.mutable_read_file()->set_path("../x"); q.mutable_read_file()->set_size(1); });
  EXPECT_EQ(outcome(r), "22 invalid path");
}

TEST_F(FilesE2E, LargeReadsInRanges) {
  // Each byte is (i * 131) >> 7 cut to 8 bits. Bytes therefore vary along the file, and a range
  // placed at the wrong offset would not compare equal.
  std::string big(9 << 20, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>((i * 131) >> 7);
  writeFile(root_ + "/big", big);
  std::vector<std::future<sb::Response>> parts;
  // 4 MiB ranges over 9 MiB give offsets 0, 4 MiB and 8 MiB. The third read returns only the last
  // 1 MiB.
  constexpr int64_t kRange = 4 << 20;
  for (int64_t off = 0; off < static_cast<int64_t>(big.size()); off += kRange) {
    sb::Request q;
    q.mutable_read_file()->set_path("big");
    q.mutable_read_file()->set_offset(off);
    q.mutable_read_file()->set_size(kRange);
    // All ranges are sent before any reply is awaited, so they are in flight together.
    parts.push_back(peer_->CallAsync(std::move(q)));
  }
  std::string got;
  for (auto& f : parts) {
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    auto r = f.get();
    ASSERT_EQ(outcome(r), "ok");
    // Replies are taken in the order they were sent. Each offset must equal the bytes gathered so
    // far.
    EXPECT_EQ(r.read_file().offset(), static_cast<int64_t>(got.size()));
    got += r.read_file().data();
  }
  EXPECT_TRUE(got == big);
}

TEST_F(FilesE2E, NameThatIsNotUtf8IsAnsweredWithAnError) {
  ASSERT_EQ(::mkdir((root_ + "/d").c_str(), 0755), 0);
  // The file name ends in the byte 0xff, which is not valid UTF-8.
  writeFile(root_ + "/d/bad\xff", "x");
  auto r = call("u", [](sb::Request& q) { q.mutable_read_dir()->set_path("d"); });
  ASSERT_TRUE(r.has_error());
  EXPECT_EQ(r.error().code(), EILSEQ);
  // rfind with position 0 tests for a prefix. The bad byte shows in the message as the escaped
  // text \xff.
  EXPECT_EQ(r.error().message().rfind("lstat " + root_ + "/d/bad\\xff: ", 0), 0u)
      << r.error().message();
}

// Requests are served at once on their own tasks: a ping sent behind slow
// directory listings is answered before they are.
TEST_F(FilesE2E, SlowRequestsAreOvertakenByAPing) {
  ASSERT_EQ(::mkdir((root_ + "/huge").c_str(), 0755), 0);
  // 30000 empty files make each listing of this directory slow.
  for (int i = 0; i < 30000; i++) {
    int fd = ::open((root_ + "/huge/entry-" + std::to_string(i)).c_str(),
                    O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  std::vector<std::future<sb::Response>> slow;
  for (int i = 0; i < 4; i++) {
    sb::Request q;
    q.set_id("slow" + std::to_string(i));
    q.mutable_read_dir()->set_path("huge");
    slow.push_back(peer_->CallAsync(std::move(q)));
  }
  sb::Request ping;
  ping.set_id("fast");
  ping.mutable_ping();
  auto fast = peer_->CallAsync(std::move(ping));
  ASSERT_EQ(fast.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(fast.get().ping().message(), "pong");
  int pending = 0;
  // Counts the listings still unfinished when the ping's answer arrived; at least one must be.
  for (auto& f : slow) pending += f.wait_for(0s) != std::future_status::ready;
  EXPECT_GT(pending, 0) << "every listing finished before the ping was answered";
  for (auto& f : slow) {
    ASSERT_EQ(f.wait_for(120s), std::future_status::ready);
    // Every listing must finally return all 30000 entries.
    EXPECT_EQ(f.get().read_dir().entries_size(), 30000);
  }
}

}  // namespace
