// The file operations called directly on a sidecar over a temporary folder:
// main paths, error codes and exact messages on this host, bounds; the mode
// encoding and the error mapping.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "base/error.h"
#include "unit/files/ops.h"
#include "unit/files/temp_folder.h"
#include "sidecar/files.h"
#include "sidecar/sidecar.h"

namespace {

using filestest::Ops;
using filestest::outcome;
using filestest::TempFolder;
using sidecar::kModeDir;
using sidecar::kModeSymlink;

// Root ignores permission checks and may set special bits, so some expectations depend on this.
bool runningAsRoot() { return ::geteuid() == 0; }

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // The mask is fixed at 022 so created modes are predictable: 0777 becomes 0755. The old mask
    // is restored in TearDown.
    oldMask = ::umask(022);
    t.write("f", "hello world!");  // 12 bytes
    t.mkdir("a");
    t.write("a/x", "x");
    t.mkdir("empty");
    // The link target is the relative name "a", so the link itself is 1 byte long.
    t.symlink("a", "linkdir");
    // `r` is the folder's absolute path, which appears in the expected error messages.
    r = t.path();
  }
  void TearDown() override { ::umask(oldMask); }

  TempFolder t;
  std::string r;
  // `t` is declared before `s`, so the folder exists before the sidecar is built on its path;
  // `ops` likewise comes after `s`.
  sidecar::Sidecar s{t.path(), nullptr, "", ""};
  Ops ops{s};
  mode_t oldMask = 022;
};

// ---- encoding ---------------------------------------------------------------

TEST(ModeEncoding, WireModeTable) {
  // Each host file type maps to its own wire flag, and a regular file has none. A block device
  // sets only the device flag, while a character device sets both the device and char-device
  // flags. Setuid, setgid and sticky each get a separate wire flag, and the permission bits pass
  // through unchanged.
  struct Case { mode_t host; uint32_t wire; } cases[] = {
      {S_IFREG | 0644, 0644},
      {S_IFREG | 0, 0},
      {S_IFDIR | 0755, kModeDir | 0755},
      {S_IFLNK | 0777, kModeSymlink | 0777},
      {S_IFIFO | 0600, sidecar::kModeNamedPipe | 0600},
      {S_IFSOCK | 0755, sidecar::kModeSocket | 0755},
      {S_IFBLK | 0660, sidecar::kModeDevice | 0660},
      {S_IFCHR | 0620, sidecar::kModeDevice | sidecar::kModeCharDevice | 0620},
      {S_IFREG | S_ISUID | 0755, sidecar::kModeSetuid | 0755},
      {S_IFREG | S_ISGID | 0755, sidecar::kModeSetgid | 0755},
      {S_IFDIR | S_ISVTX | 0777, kModeDir | sidecar::kModeSticky | 0777},
      {S_IFDIR | S_ISUID | S_ISGID | S_ISVTX | 0700,
       kModeDir | sidecar::kModeSetuid | sidecar::kModeSetgid | sidecar::kModeSticky | 0700},
  };
  for (const auto& c : cases) EXPECT_EQ(sidecar::wireMode(c.host), c.wire) << std::oct << c.host;
  // These pin the numbers: 0644 is 420, the directory flag is 0x80000000 and the symlink flag is
  // 0x8000000.
  EXPECT_EQ(sidecar::wireMode(S_IFREG | 0644), 420u);
  EXPECT_EQ(sidecar::wireMode(S_IFDIR | 0755), 0x80000000u + 0755);
  EXPECT_EQ(sidecar::wireMode(S_IFLNK | 0755), 0x8000000u + 0755);
}

TEST(ModeEncoding, RequestedModeTable) {
  // Only the permission bits and the three wire special flags carry over. The POSIX special bits
  // 04000, 02000 and 01000 are ignored, and all 32 bits set give setuid, setgid, sticky and 0777.
  struct Case { uint32_t wire; mode_t host; } cases[] = {
      {420, 0644},
      {0, 0},
      {sidecar::kModeSticky | 0755, S_ISVTX | 0755},
      {sidecar::kModeSetuid | 0700, S_ISUID | 0700},
      {sidecar::kModeSetgid | 0750, S_ISGID | 0750},
      {04755, 0755},  // POSIX bit values do not count
      {02000 | 01000, 0},
      {kModeDir | kModeSymlink | 0644, 0644},  // type bits are ignored
      {0xFFFFFFFFu, S_ISUID | S_ISGID | S_ISVTX | 0777},
  };
  for (const auto& c : cases) EXPECT_EQ(sidecar::hostCreateMode(c.wire), c.host) << std::hex << c.wire;
}

TEST_F(Files, ToFileInfoOnRealFiles) {
  // The nanosecond part is just under a full second, so an mtime of 1700000000 shows that seconds
  // are truncated, not rounded up.
  struct timespec times[2] = {{1700000000, 999999999}, {1700000000, 999999999}};
  ASSERT_EQ(::utimensat(AT_FDCWD, t.at("f").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  // The mode 0640 differs from what the mask would give, so the check reads the real mode.
  ASSERT_EQ(::chmod(t.at("f").c_str(), 0640), 0);
  auto info = sidecar::toFileInfo(t.lstat("f"));
  EXPECT_EQ(info.size(), 12u);
  EXPECT_EQ(info.mode(), 0640u);
  EXPECT_EQ(info.mtime_unix(), 1700000000);
  EXPECT_FALSE(info.is_dir());

  info = sidecar::toFileInfo(t.lstat("a"));
  EXPECT_TRUE(info.is_dir());
  EXPECT_EQ(info.mode(), kModeDir | 0755);

  info = sidecar::toFileInfo(t.lstat("linkdir"));
  EXPECT_FALSE(info.is_dir());
  EXPECT_EQ(info.mode() & ~0777u, kModeSymlink);
  EXPECT_EQ(info.size(), 1u);  // the link's own size: its target "a"

  // The named pipe exists only to be lstat'ed here; nothing opens it.
  ASSERT_EQ(::mkfifo(t.at("fifo").c_str(), 0600), 0);
  EXPECT_EQ(sidecar::toFileInfo(t.lstat("fifo")).mode(), sidecar::kModeNamedPipe | 0600);

  // Binding a Unix socket creates a socket file in the folder. The path must fit in `sun_path`,
  // and the file remains after the descriptor is closed.
  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::string sp = t.at("sock");
  ASSERT_LT(sp.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sp.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
  ::close(sock);
  // Only the type bits are compared, since the socket file's permissions depend on the mask.
  EXPECT_EQ(sidecar::toFileInfo(t.lstat("sock")).mode() & ~0777u, sidecar::kModeSocket);

  t.write("special", "");
  // Special bits set with chmod show up as wire flags: setuid and setgid with 0755 give both flags
  // plus 0755.
  ASSERT_EQ(::chmod(t.at("special").c_str(), S_ISUID | S_ISGID | 0755), 0);
  EXPECT_EQ(sidecar::toFileInfo(t.lstat("special")).mode(),
            sidecar::kModeSetuid | sidecar::kModeSetgid | 0755);
  t.mkdir("sticky");
  ASSERT_EQ(::chmod(t.at("sticky").c_str(), S_ISVTX | 0777), 0);
  EXPECT_EQ(sidecar::toFileInfo(t.lstat("sticky")).mode(), kModeDir | sidecar::kModeSticky | 0777);

  struct stat dev;
  // /dev/null is checked as a character device only when it exists on the host.
  if (::lstat("/dev/null", &dev) == 0) {
    EXPECT_EQ(sidecar::toFileInfo(dev).mode() & ~0777u,
              sidecar::kModeDevice | sidecar::kModeCharDevice);
  }
}

// ---- error mapping ----------------------------------------------------------

TEST(ErrorMapping, CodesByClassThenPathRecord) {
  using base::Error;
  // Invalid-path and invalid-argument errors map to 22 by identity, even when wrapped, while a
  // plain message with the same text gets 5. Bare system errors are grouped: ENOENT gives 2,
  // EACCES and EPERM give 13, EEXIST and ENOTEMPTY give 17, and anything else gives 5. Path-op
  // records keep their raw errno, even under a wrapper. Errno-carrying messages map like bare
  // errors, so EXDEV and ENOTDIR give 5.
  struct Case { Error err; int code; std::string message; } cases[] = {
      {sidecar::errInvalidPath(), 22, "invalid path"},
      {Error::Wrap("ctx", sidecar::errInvalidPath()), 22, "ctx: invalid path"},
      {sidecar::errInvalidArgument(), 22, "invalid argument"},
      {Error::Msg("invalid path"), 5, "invalid path"},  // by identity, not by text
      {Error::Sys(EINVAL), 5, "invalid argument"},       // a bare EINVAL is no class
      {Error::Sys(ENOENT), 2, "no such file or directory"},
      {Error::Sys(EACCES), 13, "permission denied"},
      {Error::Sys(EPERM), 13, "operation not permitted"},
      {Error::Sys(EEXIST), 17, "file exists"},
      {Error::Sys(ENOTEMPTY), 17, "directory not empty"},
      {Error::Sys(EIO), 5, "input/output error"},
      {Error::Msg("boom"), 5, "boom"},
      {Error::PathOp("lstat", "/r/x", ENOENT), 2, "lstat /r/x: no such file or directory"},
      {Error::PathOp("remove", "/r/d", ENOTEMPTY), ENOTEMPTY, "remove /r/d: directory not empty"},
      {Error::PathOp("open", "/r/f", ENOTDIR), 20, "open /r/f: not a directory"},
      {Error::PathOp("open", "/r/f", EPERM), 1, "open /r/f: operation not permitted"},
      {Error::PathOp("mkdir", "/r/f", EEXIST), 17, "mkdir /r/f: file exists"},
      {Error::Wrap("ctx", Error::PathOp("read", "/r/d", EISDIR)), 21,
       "ctx: read /r/d: is a directory"},
      {Error::MsgErrno("rename /r/a /r/b: cross-device link", EXDEV), 5,
       "rename /r/a /r/b: cross-device link"},
      {Error::MsgErrno("rename /r/a /r/b: directory not empty", ENOTEMPTY), 17,
       "rename /r/a /r/b: directory not empty"},
      {Error::MsgErrno("rename /r/a /r/b: permission denied", EACCES), 13,
       "rename /r/a /r/b: permission denied"},
      {Error::MsgErrno("rename /r/a /r/b: no such file or directory", ENOENT), 2,
       "rename /r/a /r/b: no such file or directory"},
      {Error::MsgErrno("rename /r/a /r/b: not a directory", ENOTDIR), 5,
       "rename /r/a /r/b: not a directory"},
  };
  // The error text is streamed into failures so the mismatching case shows up.
  for (const auto& c : cases) {
    auto e = sidecar::toSandboxError(c.err);
    EXPECT_EQ(e.code(), c.code) << c.err.text();
    EXPECT_EQ(e.message(), c.message);
  }
}

TEST(ErrorMapping, ErrorResponseKeepsIdAndMakesTextValidUtf8) {
  // An empty id is kept as is; the error is still filled with code 22.
  auto r = sidecar::errorResponse("", sidecar::errInvalidPath());
  EXPECT_EQ(r.id(), "");
  ASSERT_TRUE(r.has_error());
  EXPECT_EQ(r.error().code(), 22);
  // The non-UTF-8 bytes in the path are escaped as `\xff\xfe` text, so the message can go into a
  // protobuf string field.
  r = sidecar::errorResponse("7", base::Error::PathOp("lstat", "/r/bad\xff\xfe", ENOENT));
  EXPECT_EQ(r.id(), "7");
  EXPECT_EQ(r.error().message(), "lstat /r/bad\\xff\\xfe: no such file or directory");
  // A complete two-byte sequence passes through unchanged; the lone lead byte at the end is
  // escaped.
  EXPECT_EQ(sidecar::printableUtf8("caf\xC3\xA9 \xC3"), "caf\xC3\xA9 \\xc3");
}

// ---- stat ---------------------------------------------------------------------

TEST_F(Files, Stat) {
  // The `Ops` helper uses id "1", and `outcome` gives "ok" or the error code followed by the
  // message.
  auto st = ops.stat("f");
  ASSERT_EQ(outcome(st), "ok");
  EXPECT_EQ(st.id(), "1");
  EXPECT_EQ(st.stat().info().size(), 12u);
  EXPECT_EQ(st.stat().info().mode(), 0644u);

  // The empty path is the folder root, which is a directory.
  st = ops.stat("");
  ASSERT_EQ(outcome(st), "ok");
  EXPECT_TRUE(st.stat().info().is_dir());
  EXPECT_TRUE(st.stat().info().mode() & kModeDir);

  // stat does not follow the final link, so linkdir reports as a symlink; a link in the middle of
  // a path is followed, so "linkdir/x" stats a/x, which is 1 byte.
  st = ops.stat("linkdir");
  EXPECT_FALSE(st.stat().info().is_dir());
  EXPECT_TRUE(st.stat().info().mode() & kModeSymlink);
  EXPECT_EQ(ops.stat("linkdir/x").stat().info().size(), 1u);

  // Error messages carry the absolute path, because the operation runs on the joined path.
  EXPECT_EQ(outcome(ops.stat("missing")), "2 lstat " + r + "/missing: no such file or directory");
  EXPECT_EQ(outcome(ops.stat("f/x")), "20 lstat " + r + "/f/x: not a directory");
  EXPECT_EQ(outcome(ops.stat("nope/x")), "2 lstat " + r + "/nope/x: no such file or directory");

  // The response id is whatever id the handler was given, even an empty one.
  sandbox::v1::StatRequest req;
  req.set_path("f");
  EXPECT_EQ(s.handleStat("", req).id(), "");
  EXPECT_EQ(s.handleStat("abc", req).id(), "abc");
}

// ---- read_dir ---------------------------------------------------------------

TEST_F(Files, ReadDirSortsByBytes) {
  t.mkdir("d");
  // Each file holds its own name, so the size of entry "A" is 1.
  for (const char* n : {"b", "A", "a", "\xC3\xA9", "B"}) t.write(std::string("d/") + n, n);
  t.mkdir("d/sub");
  t.symlink("sub", "d/lnk");
  auto list = ops.readDir("d");
  ASSERT_EQ(outcome(list), "ok");
  std::vector<std::string> names;
  for (const auto& e : list.read_dir().entries()) names.push_back(e.name());
  // Names sort by byte value: uppercase comes before lowercase, and names whose first byte is 0x80
  // or above sort last.
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "a", "b", "lnk", "sub", "\xC3\xA9"}));
  const auto& e = list.read_dir().entries();
  EXPECT_EQ(e[0].info().size(), 1u);
  // Entries are described without following links, so "lnk" is a symlink and not a directory,
  // while "sub" is one.
  EXPECT_TRUE(e[4].info().mode() & kModeSymlink);
  EXPECT_FALSE(e[4].info().is_dir());
  EXPECT_TRUE(e[5].info().is_dir());

  auto empty = ops.readDir("empty");
  ASSERT_EQ(outcome(empty), "ok");
  EXPECT_TRUE(empty.has_read_dir());
  EXPECT_EQ(empty.read_dir().entries_size(), 0);

  // A listing through a link follows it and shows the target's single entry.
  auto viaLink = ops.readDir("linkdir");
  ASSERT_EQ(outcome(viaLink), "ok");
  ASSERT_EQ(viaLink.read_dir().entries_size(), 1);
  EXPECT_EQ(viaLink.read_dir().entries(0).name(), "x");

  // The root holds at least f, a, empty and linkdir.
  EXPECT_GE(ops.readDir("").read_dir().entries_size(), 4);
  EXPECT_EQ(outcome(ops.readDir("f")), "20 open " + r + "/f: not a directory");
  EXPECT_EQ(outcome(ops.readDir("missing")), "2 open " + r + "/missing: no such file or directory");
}

// A single name that is not UTF-8 fails the whole listing. The code is the raw EILSEQ and the byte
// is escaped in the message.
TEST_F(Files, ReadDirWithANameThatIsNotUtf8FailsWithEilseq) {
  t.mkdir("d");
  t.write("d/ok", "");
  t.write("d/bad\xff", "");
  auto list = ops.readDir("d");
  ASSERT_TRUE(list.has_error());
  EXPECT_EQ(list.error().code(), EILSEQ);
  EXPECT_EQ(list.error().message(),
            "lstat " + r + "/d/bad\\xff: " + base::ErrnoText(EILSEQ));
  std::string wire;
  // The round trip shows the error response stays serializable and parseable despite the bad name.
  ASSERT_TRUE(list.SerializeToString(&wire));
  sandbox::v1::Response back;
  EXPECT_TRUE(back.ParseFromString(wire));
}

// ---- read_file ---------------------------------------------------------------

TEST_F(Files, ReadFileRangesAndBounds) {
  // Bytes 8 to 17 are asked for, but the 12-byte file has only 4 from offset 8.
  auto rd = ops.read("f", 8, 10);
  ASSERT_EQ(outcome(rd), "ok");
  EXPECT_EQ(rd.read_file().data(), "rld!");
  EXPECT_EQ(rd.read_file().offset(), 8);
  // An offset at or past the end gives empty data and echoes the requested offset.
  for (int64_t off : {12, 100}) {
    rd = ops.read("f", off, 10);
    ASSERT_EQ(outcome(rd), "ok");
    EXPECT_EQ(rd.read_file().data(), "");
    EXPECT_EQ(rd.read_file().offset(), off);
  }
  // 64 << 20 is the largest size accepted; one byte more is refused below.
  rd = ops.read("f", 0, 64 << 20);
  ASSERT_EQ(outcome(rd), "ok");
  EXPECT_EQ(rd.read_file().data(), "hello world!");

  // A size of 0 succeeds even for a missing file, with empty data and the offset echoed.
  rd = ops.read("missing", 5, 0);
  ASSERT_EQ(outcome(rd), "ok");
  EXPECT_TRUE(rd.has_read_file());
  EXPECT_EQ(rd.read_file().offset(), 5);
  // A path that leaves the folder is refused even with size 0.
  EXPECT_EQ(outcome(ops.read("../outside", 0, 0)), "22 invalid path");

  // These are refused for size over 64 MiB, a negative offset, a negative size, and an offset plus
  // size past INT64_MAX. INT64_MAX - 9 + 10 overflows, while INT64_MAX - 10 + 10 fits and is
  // accepted. All are reported as code 22 "invalid path".
  struct Bad { int64_t offset, size; } bad[] = {
      {0, (64 << 20) + 1}, {-1, 10}, {0, -1}, {INT64_MAX, 1}, {INT64_MAX - 9, 10},
  };
  for (const auto& b : bad) {
    EXPECT_EQ(outcome(ops.read("f", b.offset, b.size)), "22 invalid path")
        << b.offset << " " << b.size;
  }
  EXPECT_EQ(outcome(ops.read("f", INT64_MAX - 10, 10)), "ok");
  EXPECT_EQ(outcome(ops.read("f", INT64_MAX, 0)), "ok");

  EXPECT_EQ(outcome(ops.read("missing", 0, 1)), "2 open " + r + "/missing: no such file or directory");
  // Opening a directory succeeds; the read step fails with 21. The root's message has no trailing
  // slash.
  EXPECT_EQ(outcome(ops.read("a", 0, 1)), "21 read " + r + "/a: is a directory");
  EXPECT_EQ(outcome(ops.read("", 0, 1)), "21 read " + r + ": is a directory");
}

TEST_F(Files, ReadFileOfANamedPipeAnswersAtOnce) {
  ASSERT_EQ(::mkfifo(t.at("fifo").c_str(), 0600), 0);
  // The call returns with illegal seek (29) from the read step instead of waiting for a writer on
  // the pipe.
  EXPECT_EQ(outcome(ops.read("fifo", 0, 10)), "29 read " + r + "/fifo: illegal seek");
}

TEST_F(Files, ReadFileLargeReusesBuffers) {
  // A distinct letter at each 4096-byte boundary makes a misplaced or stale chunk show up in the
  // comparison.
  std::string big(5 << 20, 'q');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  t.write("big", big);
  for (int round = 0; round < 3; round++) {
    auto rd = ops.read("big", 1 << 20, 4 << 20);
    ASSERT_EQ(outcome(rd), "ok");
    ASSERT_EQ(rd.read_file().data().size(), size_t(4) << 20);
    EXPECT_TRUE(rd.read_file().data() == big.substr(1 << 20, 4 << 20));
    // The data buffer is handed back so the next round's read can reuse it.
    sidecar::giveReadBuffer(std::move(*rd.mutable_read_file()->mutable_data()));
  }
  // A shorter read into a reused, longer buffer returns only its bytes.
  auto tail = ops.read("big", big.size() - 3, 4 << 20);
  EXPECT_EQ(tail.read_file().data(), big.substr(big.size() - 3));
  // Pooled buffers are dropped so they do not carry over into other tests.
  sidecar::dropReadBuffers();
}

// ---- write_file ----------------------------------------------------------------

TEST_F(Files, WriteFile) {
  // The write replaces bytes 6 to 10 in place and does not truncate, so the "!" survives.
  auto w = ops.write("f", 6, "WORLD");
  ASSERT_EQ(outcome(w), "ok");
  EXPECT_EQ(w.write_file().bytes_written(), 5);
  EXPECT_EQ(t.read("f"), "hello WORLD!");

  t.write("e", "");
  // Writing at 100 into an empty file fills the gap with zeros: 100 zero bytes then "abc", 103
  // bytes in all.
  w = ops.write("e", 100, "abc");
  ASSERT_EQ(outcome(w), "ok");
  std::string got = t.read("e");
  EXPECT_EQ(got.size(), 103u);
  EXPECT_EQ(got.substr(0, 100), std::string(100, '\0'));
  EXPECT_EQ(got.substr(100), "abc");

  w = ops.write("f", 0, "");
  ASSERT_EQ(outcome(w), "ok");
  EXPECT_EQ(w.write_file().bytes_written(), 0);
  // Writes do not create a missing file, even with empty data; the open fails with 2.
  EXPECT_EQ(outcome(ops.write("missing", 0, "")), "2 open " + r + "/missing: no such file or directory");
  EXPECT_EQ(outcome(ops.write("missing", 0, "x")), "2 open " + r + "/missing: no such file or directory");
  EXPECT_FALSE(t.exists("missing"));
  EXPECT_EQ(outcome(ops.write("f", -1, "x")), "22 invalid path");
  // For a directory, the write fails at open with 21.
  EXPECT_EQ(outcome(ops.write("a", 0, "x")), "21 open " + r + "/a: is a directory");
  // Through a link inside the folder.
  EXPECT_EQ(outcome(ops.write("linkdir/x", 0, "y")), "ok");
  EXPECT_EQ(t.read("a/x"), "y");
}

// ---- create_file and mk_dir -----------------------------------------------------

TEST_F(Files, CreateFile) {
  // The value 420 is 0644 in octal.
  ASSERT_EQ(outcome(ops.create("n644", 420)), "ok");
  EXPECT_EQ(t.lstat("n644").st_mode & 07777, 0644u);
  EXPECT_EQ(t.lstat("n644").st_size, 0);
  ASSERT_EQ(outcome(ops.create("n0", 0)), "ok");
  EXPECT_EQ(t.lstat("n0").st_mode & 07777, 0u);
  ASSERT_EQ(outcome(ops.create("n777", 0777)), "ok");
  EXPECT_EQ(t.lstat("n777").st_mode & 07777, 0755u);  // the creation mask applies
  // The POSIX setuid value 04000 is not a wire flag, so only 0644 is applied.
  ASSERT_EQ(outcome(ops.create("posix", 04644)), "ok");
  EXPECT_EQ(t.lstat("posix").st_mode & 07777, 0644u);
  ASSERT_EQ(outcome(ops.create("sticky", sidecar::kModeSticky | 0644)), "ok");
  // Sticky, setuid and setgid on new files are checked only as root.
  if (runningAsRoot()) {
    EXPECT_EQ(t.lstat("sticky").st_mode & 07777, 01644u);
    ASSERT_EQ(outcome(ops.create("suid", sidecar::kModeSetuid | sidecar::kModeSetgid | 0755)), "ok");
    EXPECT_EQ(t.lstat("suid").st_mode & 07777, 06755u);
  }

  // Creation refuses any existing name with 17, including a directory, a link and the root, and
  // leaves the existing file's contents alone.
  EXPECT_EQ(outcome(ops.create("f", 0644)), "17 open " + r + "/f: file exists");
  EXPECT_EQ(outcome(ops.create("a", 0644)), "17 open " + r + "/a: file exists");
  EXPECT_EQ(outcome(ops.create("linkdir", 0644)), "17 open " + r + "/linkdir: file exists");
  // Missing parent directories are not created.
  EXPECT_EQ(outcome(ops.create("new/deeper/file", 0644)),
            "2 open " + r + "/new/deeper/file: no such file or directory");
  EXPECT_EQ(outcome(ops.create("", 0644)), "17 open " + r + ": file exists");
  EXPECT_EQ(t.read("f"), "hello world!");
}

TEST_F(Files, MkDir) {
  ASSERT_EQ(outcome(ops.mkdir("d755", 0755)), "ok");
  EXPECT_TRUE(S_ISDIR(t.lstat("d755").st_mode));
  EXPECT_EQ(t.lstat("d755").st_mode & 07777, 0755u);
  ASSERT_EQ(outcome(ops.mkdir("d0", 0)), "ok");
  EXPECT_EQ(t.lstat("d0").st_mode & 07777, 0u);
  ASSERT_EQ(outcome(ops.mkdir("dsticky", sidecar::kModeSticky | 0777)), "ok");
  // The mask applies but the sticky bit is kept: 0777 masked by 022 is 0755, and adding 01000
  // gives 01755.
  EXPECT_EQ(t.lstat("dsticky").st_mode & 07777, 01755u);
  ASSERT_EQ(outcome(ops.mkdir("a/inner", 0700)), "ok");
  EXPECT_TRUE(t.exists("a/inner"));

  // Missing parents are not created.
  EXPECT_EQ(outcome(ops.mkdir("x/y", 0755)), "2 mkdir " + r + "/x/y: no such file or directory");
  EXPECT_EQ(outcome(ops.mkdir("a", 0755)), "17 mkdir " + r + "/a: file exists");
  EXPECT_EQ(outcome(ops.mkdir("f", 0755)), "17 mkdir " + r + "/f: file exists");
  EXPECT_EQ(outcome(ops.mkdir("", 0755)), "17 mkdir " + r + ": file exists");
  // A regular file in the middle of the path gives 20.
  EXPECT_EQ(outcome(ops.mkdir("f/sub", 0755)), "20 mkdir " + r + "/f/sub: not a directory");
}

// ---- remove ---------------------------------------------------------------------

TEST_F(Files, Remove) {
  // With is_dir false, a directory is refused with 22 and left in place. With is_dir true, a
  // regular file is still removed.
  EXPECT_EQ(outcome(ops.remove("empty", false)), "22 invalid argument");
  EXPECT_TRUE(t.exists("empty"));
  EXPECT_EQ(outcome(ops.remove("empty", true)), "ok");
  EXPECT_FALSE(t.exists("empty"));

  t.write("g", "");
  EXPECT_EQ(outcome(ops.remove("g", true)), "ok");
  EXPECT_FALSE(t.exists("g"));

  // A non-empty directory fails with the raw ENOTEMPTY (39), and its contents stay.
  EXPECT_EQ(outcome(ops.remove("a", true)), "39 remove " + r + "/a: directory not empty");
  EXPECT_TRUE(t.exists("a/x"));
  // The first step of a removal is lstat, so its errors name lstat.
  EXPECT_EQ(outcome(ops.remove("missing", false)), "2 lstat " + r + "/missing: no such file or directory");
  EXPECT_EQ(outcome(ops.remove("f/x", false)), "20 lstat " + r + "/f/x: not a directory");

  // A link to a directory is removed itself, whatever is_dir says.
  EXPECT_EQ(outcome(ops.remove("linkdir", false)), "ok");
  EXPECT_FALSE(t.exists("linkdir"));
  EXPECT_TRUE(t.exists("a/x"));
  // Once a is empty, removing it as a directory succeeds.
  EXPECT_EQ(outcome(ops.remove("a/x", false)), "ok");
  EXPECT_EQ(outcome(ops.remove("a", true)), "ok");
}

// ---- rename ---------------------------------------------------------------------

TEST_F(Files, Rename) {
  // A directory destination is refused with 17 even when empty, and so is a rename onto itself.
  // Messages carry both absolute paths.
  EXPECT_EQ(outcome(ops.rename("f", "empty")), "17 rename " + r + "/f " + r + "/empty: file exists");
  EXPECT_EQ(outcome(ops.rename("a", "empty")), "17 rename " + r + "/a " + r + "/empty: file exists");
  EXPECT_EQ(outcome(ops.rename("a", "a")), "17 rename " + r + "/a " + r + "/a: file exists");
  EXPECT_EQ(outcome(ops.rename("missing", "empty")),
            "2 rename " + r + "/missing " + r + "/empty: no such file or directory");
  EXPECT_EQ(outcome(ops.rename("missing", "y")),
            "2 rename " + r + "/missing " + r + "/y: no such file or directory");
  // Moving a directory into itself fails with EINVAL, which maps to 5, not 22.
  EXPECT_EQ(outcome(ops.rename("a", "a/inner")),
            "5 rename " + r + "/a " + r + "/a/inner: invalid argument");
  EXPECT_EQ(outcome(ops.rename("f", "nope/g")),
            "2 rename " + r + "/f " + r + "/nope/g: no such file or directory");
  // The move is refused with 22 if either path leaves the folder.
  EXPECT_EQ(outcome(ops.rename("../x", "../y")), "22 invalid path");
  EXPECT_EQ(outcome(ops.rename("f", "../y")), "22 invalid path");

  t.write("g", "other");
  // A regular-file destination is replaced.
  ASSERT_EQ(outcome(ops.rename("f", "g")), "ok");  // replaces a file
  EXPECT_EQ(t.read("g"), "hello world!");
  EXPECT_FALSE(t.exists("f"));

  ASSERT_EQ(outcome(ops.rename("linkdir", "moved")), "ok");  // moves the link itself
  EXPECT_TRUE(S_ISLNK(t.lstat("moved").st_mode));
  EXPECT_TRUE(t.exists("a/x"));
  ASSERT_EQ(outcome(ops.rename("a", "b")), "ok");
  EXPECT_EQ(t.read("b/x"), "x");
}

// ---- truncate -------------------------------------------------------------------

TEST_F(Files, Truncate) {
  // A negative size is refused with 22 before the file is touched.
  EXPECT_EQ(outcome(ops.truncate("f", -1)), "22 invalid path");
  ASSERT_EQ(outcome(ops.truncate("f", 5)), "ok");
  EXPECT_EQ(t.read("f"), "hello");
  // Growing the file fills the new bytes with zeros: 5 bytes grow to 8.
  ASSERT_EQ(outcome(ops.truncate("f", 8)), "ok");
  EXPECT_EQ(t.read("f"), std::string("hello\0\0\0", 8));
  EXPECT_EQ(outcome(ops.truncate("linkdir/x", 0)), "ok");
  EXPECT_EQ(t.read("a/x"), "");
  // Truncate does not create a missing file.
  EXPECT_EQ(outcome(ops.truncate("missing", 1)), "2 truncate " + r + "/missing: no such file or directory");
  EXPECT_FALSE(t.exists("missing"));
  EXPECT_EQ(outcome(ops.truncate("a", 1)), "21 truncate " + r + "/a: is a directory");
  EXPECT_EQ(outcome(ops.truncate("", 1)), "21 truncate " + r + ": is a directory");
  ASSERT_EQ(::mkfifo(t.at("fifo").c_str(), 0600), 0);
  // A named pipe gives the raw EINVAL, which is also 22, but with the truncate message.
  EXPECT_EQ(outcome(ops.truncate("fifo", 1)), "22 truncate " + r + "/fifo: invalid argument");
}

// ---- permissions (only meaningful without root's override) ------------------------

TEST_F(Files, PermissionRefusals) {
  // Root passes these permission checks, so the refusals cannot be seen.
  if (runningAsRoot()) GTEST_SKIP() << "root bypasses permission checks";
  // A mode-0 directory refuses both a lookup inside it and opening it with 13. Its mode is
  // restored afterwards so the folder can be cleaned up.
  t.mkdir("locked", 0);
  EXPECT_EQ(outcome(ops.stat("locked/x")), "13 lstat " + r + "/locked/x: permission denied");
  EXPECT_EQ(outcome(ops.readDir("locked")), "13 open " + r + "/locked: permission denied");
  ::chmod(t.at("locked").c_str(), 0755);
}

}  // namespace
