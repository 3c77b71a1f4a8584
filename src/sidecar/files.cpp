// The nine file operations, the status and mode encoding, and the mapping of
// failures to the codes and texts the server sees.
//
// Every operation confines its path and walks it from a descriptor of the
// shared folder (confinePath), then acts relative to the
// directory the walk ends in, so a link changed after the check cannot lead
// the operation outside the folder. The shared folder itself is acted on by
// its path.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <functional>
#include <mutex>

#include "base/strings.h"
#include "sidecar/files.h"
#include "sidecar/sidecar.h"

namespace sidecar {

namespace sb = sandbox::v1;

namespace {

// The largest read served by one request.
constexpr int64_t kMaxReadSize = 64 << 20;

using Place = ConfinedPath;

base::Error walkFailure(int rc, const char* op, const std::string& path) {
  if (rc == kWalkRefused) return errInvalidPath();
  return base::Error::PathOp(op, path, rc);
}

// Confines `path`, checks the request's numbers (`valid`), and walks the
// path. On failure returns the error to answer: errInvalidPath for a refused
// path or bad numbers, else a path record with `op`.
base::Error locate(const std::string& root, const std::string& path, bool followFinal,
                   const char* op, Place* p, const std::function<bool()>& valid = nullptr) {
  int rc = confinePath(root, path, followFinal, p);
  if (rc == kWalkRefused) return errInvalidPath();
  // Bad numbers are answered once the path is known to be accepted.
  if (valid && !valid()) return errInvalidPath();
  if (rc != 0) return walkFailure(rc, op, p->full());
  return {};
}

int openRetry(int dir, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::openat(dir, name, flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

int lstatAt(int dir, const char* name, struct stat* st) {
  int rc;
  do rc = ::fstatat(dir, name, st, AT_SYMLINK_NOFOLLOW);
  while (rc < 0 && errno == EINTR);
  return rc;
}

// Closes a descriptor whose close failure is of no interest.
void closeQuietly(int fd) { ::close(fd); }

sb::Response withID(const std::string& id) {
  sb::Response resp;
  resp.set_id(id);
  return resp;
}

// ---- reused read buffers -------------------------------------------------

// Buffers smaller than this are left to the allocator.
constexpr size_t kPooledMin = 256 << 10;
// What the cache may hold at most, in bytes and in buffers.
constexpr size_t kPoolMaxBytes = 64 << 20;
constexpr size_t kPoolMaxBuffers = 16;

struct BufferPool {
  std::mutex mu;
  std::vector<std::string> free;
  size_t bytes = 0;
};

BufferPool& bufferPool() {
  static BufferPool* p = new BufferPool();  // never destroyed: tasks may outlive exit
  return *p;
}

}  // namespace

std::string takeReadBuffer(size_t size) {
  std::string buf;
  if (size >= kPooledMin) {
    BufferPool& p = bufferPool();
    std::lock_guard<std::mutex> lk(p.mu);
    // The smallest buffer that fits, else the largest one.
    size_t best = p.free.size();
    for (size_t i = 0; i < p.free.size(); i++) {
      size_t cap = p.free[i].capacity();
      if (best == p.free.size()) {
        best = i;
        continue;
      }
      size_t bestCap = p.free[best].capacity();
      bool fits = cap >= size, bestFits = bestCap >= size;
      if ((fits && (!bestFits || cap < bestCap)) || (!fits && !bestFits && cap > bestCap)) best = i;
    }
    if (best < p.free.size()) {
      buf.swap(p.free[best]);
      p.free.erase(p.free.begin() + static_cast<std::ptrdiff_t>(best));
      p.bytes -= buf.capacity();
    }
  }
  // A reused buffer keeps its old length, so only growth is zero-filled; the
  // read overwrites the rest.
  buf.resize(size);
  return buf;
}

void giveReadBuffer(std::string buf) {
  if (buf.capacity() < kPooledMin) return;
  BufferPool& p = bufferPool();
  std::string drop;
  {
    std::lock_guard<std::mutex> lk(p.mu);
    if (p.free.size() < kPoolMaxBuffers && p.bytes + buf.capacity() <= kPoolMaxBytes) {
      p.bytes += buf.capacity();
      p.free.push_back(std::move(buf));
      return;
    }
    drop.swap(buf);
  }
}

void dropReadBuffers() {
  BufferPool& p = bufferPool();
  std::vector<std::string> drop;
  {
    std::lock_guard<std::mutex> lk(p.mu);
    drop.swap(p.free);
    p.bytes = 0;
  }
}

// ---- encoding ------------------------------------------------------------

uint32_t wireMode(mode_t m) {
  uint32_t w = static_cast<uint32_t>(m) & kModePerm;
  if (m & S_ISUID) w |= kModeSetuid;
  if (m & S_ISGID) w |= kModeSetgid;
  if (m & S_ISVTX) w |= kModeSticky;
  switch (m & S_IFMT) {
    case S_IFDIR: w |= kModeDir; break;
    case S_IFLNK: w |= kModeSymlink; break;
    case S_IFBLK: w |= kModeDevice; break;
    case S_IFCHR: w |= kModeDevice | kModeCharDevice; break;
    case S_IFIFO: w |= kModeNamedPipe; break;
    case S_IFSOCK: w |= kModeSocket; break;
#ifdef S_IFWHT
    case S_IFWHT: w |= kModeDevice; break;
#endif
    default: break;
  }
  return w;
}

mode_t hostCreateMode(uint32_t wire) {
  mode_t m = static_cast<mode_t>(wire & kModePerm);
  if (wire & kModeSetuid) m |= S_ISUID;
  if (wire & kModeSetgid) m |= S_ISGID;
  if (wire & kModeSticky) m |= S_ISVTX;
  return m;
}

sb::FileInfo toFileInfo(const struct stat& st) {
  sb::FileInfo info;
  info.set_size(static_cast<uint64_t>(st.st_size));
  info.set_mode(wireMode(st.st_mode));
  info.set_mtime_unix(static_cast<int64_t>(st.st_mtime));
  info.set_is_dir(S_ISDIR(st.st_mode));
  return info;
}

// ---- error mapping -------------------------------------------------------

std::string printableUtf8(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      i++;
      continue;
    }
    size_t len;
    char32_t c = base::DecodeRune(s, i, &len);
    if (c == 0xFFFD && len == 1) {
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

sb::Error toSandboxError(const base::Error& err) {
  int code;
  if (err.Is(errInvalidPath())) {
    code = 22;
  } else {
    int e = err.sysErrno();
    if (e == ENOENT) {
      code = 2;
    } else if (e == EACCES || e == EPERM) {
      code = 13;
    } else if (e == EEXIST || e == ENOTEMPTY) {
      code = 17;
    } else if (err.Is(errInvalidArgument())) {
      code = 22;
    } else {
      code = 5;
    }
  }
  int recorded = 0;
  if (err.pathRecordErrno(&recorded)) code = recorded;
  sb::Error out;
  out.set_code(code);
  const std::string& text = err.text();
  out.set_message(base::ValidUtf8(text) ? text : printableUtf8(text));
  return out;
}

sb::Response errorResponse(const std::string& id, const base::Error& err) {
  sb::Response resp = withID(id);
  *resp.mutable_error() = toSandboxError(err);
  return resp;
}

// ---- the operations ------------------------------------------------------

sb::Response Sidecar::handleStat(const std::string& id, const sb::StatRequest& r) {
  Place p;
  if (auto err = locate(root_, r.path(), false, "lstat", &p)) return errorResponse(id, err);
  struct stat st;
  if (lstatAt(p.dir(), p.name(), &st) < 0) {
    return errorResponse(id, base::Error::PathOp("lstat", p.full(), errno));
  }
  sb::Response resp = withID(id);
  *resp.mutable_stat()->mutable_info() = toFileInfo(st);
  return resp;
}

sb::Response Sidecar::handleReadDir(const std::string& id, const sb::ReadDirRequest& r) {
  Place p;
  if (auto err = locate(root_, r.path(), true, "open", &p)) return errorResponse(id, err);
  int fd = openRetry(p.dir(), p.name(), O_RDONLY | O_DIRECTORY | p.noFollow());
  if (fd < 0) return errorResponse(id, base::Error::PathOp("open", p.full(), errno));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int e = errno;
    closeQuietly(fd);
    return errorResponse(id, base::Error::PathOp("open", p.full(), e));
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      if (errno == EINTR) continue;
      if (errno != 0) {
        int e = errno;
        ::closedir(d);
        return errorResponse(id, base::Error::PathOp("readdir", p.full(), e));
      }
      break;
    }
    const char* n = ent->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    names.emplace_back(n);
  }
  std::sort(names.begin(), names.end());

  sb::Response resp = withID(id);
  auto* list = resp.mutable_read_dir();
  list->mutable_entries()->Reserve(static_cast<int>(names.size()));
  int dfd = ::dirfd(d);
  for (auto& name : names) {
    // A name that is not UTF-8 cannot travel in a string field: the listing
    // fails on it, naming it with its bad bytes escaped.
    if (!base::ValidUtf8(name)) {
      ::closedir(d);
      return errorResponse(
          id, base::Error::PathOp("lstat", p.full() + "/" + printableUtf8(name), EILSEQ));
    }
    struct stat st;
    if (lstatAt(dfd, name.c_str(), &st) < 0) {
      int e = errno;
      ::closedir(d);
      return errorResponse(id, base::Error::PathOp("lstat", p.full() + "/" + name, e));
    }
    auto* entry = list->add_entries();
    *entry->mutable_info() = toFileInfo(st);
    entry->set_name(std::move(name));
  }
  ::closedir(d);
  return resp;
}

sb::Response Sidecar::handleReadFile(const std::string& id, const sb::ReadFileRequest& r) {
  const int64_t offset = r.offset(), size = r.size();
  const bool badNumbers =
      offset < 0 || size < 0 || size > kMaxReadSize || offset > INT64_MAX - size;
  if (badNumbers || size == 0) {
    // Answered without opening anything, once the rule accepts the path.
    auto acc = acceptPath(root_, r.path());
    if (!acc.ok() || badNumbers) return errorResponse(id, errInvalidPath());
    sb::Response resp = withID(id);
    resp.mutable_read_file()->set_offset(offset);
    return resp;
  }
  Place p;
  if (int rc = confinePath(root_, r.path(), true, &p); rc != 0) {
    return errorResponse(id, walkFailure(rc, "open", p.full()));
  }
  // Non-blocking so that a named pipe answers at once instead of holding
  // the request until a writer appears; regular files are unaffected.
  int fd = openRetry(p.dir(), p.name(), O_RDONLY | O_NONBLOCK | p.noFollow());
  if (fd < 0) return errorResponse(id, base::Error::PathOp("open", p.full(), errno));

  // Size a large buffer by what the file holds past the offset, so a
  // request far larger than the file does not pay for memory it never
  // fills; a file that grows meanwhile is still read up to `size`.
  size_t want = static_cast<size_t>(size);
  size_t cap = want;
  struct stat st;
  if (want >= kPooledMin && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    int64_t avail = st.st_size > offset ? st.st_size - offset : 0;
    if (avail < size) cap = static_cast<size_t>(avail);
  }
  std::string buf = takeReadBuffer(cap);
  size_t got = 0;
  for (;;) {
    if (got == cap) {
      if (cap == want) break;
      cap = std::min(want, std::max(cap * 2, cap + (size_t(64) << 10)));
      buf.resize(cap);
    }
    ssize_t n = ::pread(fd, buf.data() + got, cap - got,
                        static_cast<off_t>(offset + static_cast<int64_t>(got)));
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      closeQuietly(fd);
      giveReadBuffer(std::move(buf));
      return errorResponse(id, base::Error::PathOp("read", p.full(), e));
    }
    if (n == 0) break;  // end of file
    got += static_cast<size_t>(n);
  }
  closeQuietly(fd);
  buf.resize(got);
  sb::Response resp = withID(id);
  auto* out = resp.mutable_read_file();
  out->mutable_data()->swap(buf);
  out->set_offset(offset);
  return resp;
}

sb::Response Sidecar::handleWriteFile(const std::string& id, const sb::WriteFileRequest& r) {
  const int64_t offset = r.offset();
  Place p;
  if (auto err = locate(root_, r.path(), true, "open", &p, [&] { return offset >= 0; })) {
    return errorResponse(id, err);
  }
  int fd = openRetry(p.dir(), p.name(), O_WRONLY | O_NONBLOCK | p.noFollow());
  if (fd < 0) return errorResponse(id, base::Error::PathOp("open", p.full(), errno));
  const std::string& data = r.data();
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done,
                         static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = n < 0 ? errno : EIO;
      closeQuietly(fd);
      return errorResponse(id, base::Error::PathOp("write", p.full(), e));
    }
    done += static_cast<size_t>(n);
  }
  closeQuietly(fd);
  sb::Response resp = withID(id);
  resp.mutable_write_file()->set_bytes_written(static_cast<int64_t>(data.size()));
  return resp;
}

sb::Response Sidecar::handleCreateFile(const std::string& id, const sb::CreateFileRequest& r) {
  Place p;
  if (auto err = locate(root_, r.path(), false, "open", &p)) return errorResponse(id, err);
  int fd = openRetry(p.dir(), p.name(), O_WRONLY | O_CREAT | O_EXCL | p.noFollow(),
                     hostCreateMode(r.mode()));
  if (fd < 0) return errorResponse(id, base::Error::PathOp("open", p.full(), errno));
  if (r.mode() & kModeSticky) {
    // The create call may drop the sticky bit; set it again, keeping the
    // other bits. A failure here does not fail the request.
    struct stat st;
    if (::fstat(fd, &st) == 0) (void)::fchmod(fd, (st.st_mode & 07777) | S_ISVTX);
  }
  closeQuietly(fd);
  sb::Response resp = withID(id);
  resp.mutable_create_file();
  return resp;
}

sb::Response Sidecar::handleMkDir(const std::string& id, const sb::MkDirRequest& r) {
  Place p;
  if (auto err = locate(root_, r.path(), false, "mkdir", &p)) return errorResponse(id, err);
  if (::mkdirat(p.dir(), p.name(), hostCreateMode(r.mode())) < 0) {
    return errorResponse(id, base::Error::PathOp("mkdir", p.full(), errno));
  }
  if (r.mode() & kModeSticky) {
    // The create call may drop the sticky bit; set it again, keeping the
    // other bits. If that fails the new directory goes away again.
    base::Error fail;
    struct stat st;
    if (lstatAt(p.dir(), p.name(), &st) < 0) {
      fail = base::Error::PathOp("stat", p.full(), errno);
    } else {
      mode_t m = (st.st_mode & 07777) | S_ISVTX;
      int rc = ::fchmodat(p.dir(), p.name(), m, AT_SYMLINK_NOFOLLOW);
      if (rc < 0 && (errno == ENOTSUP || errno == EOPNOTSUPP) && S_ISDIR(st.st_mode)) {
        rc = ::fchmodat(p.dir(), p.name(), m, 0);
      }
      if (rc < 0) fail = base::Error::PathOp("chmod", p.full(), errno);
    }
    if (fail) {
      (void)::unlinkat(p.dir(), p.name(), AT_REMOVEDIR);
      return errorResponse(id, fail);
    }
  }
  sb::Response resp = withID(id);
  resp.mutable_mk_dir();
  return resp;
}

sb::Response Sidecar::handleRemove(const std::string& id, const sb::RemoveRequest& r) {
  Place p;
  if (auto err = locate(root_, r.path(), false, "lstat", &p)) return errorResponse(id, err);
  struct stat st;
  if (lstatAt(p.dir(), p.name(), &st) < 0) {
    return errorResponse(id, base::Error::PathOp("lstat", p.full(), errno));
  }
  if (S_ISDIR(st.st_mode) && !r.is_dir()) return errorResponse(id, errInvalidArgument());
  if (::unlinkat(p.dir(), p.name(), 0) < 0) {
    int fileErr = errno;
    if (::unlinkat(p.dir(), p.name(), AT_REMOVEDIR) < 0) {
      int dirErr = errno;
      int e = dirErr == ENOTDIR ? fileErr : dirErr;
      return errorResponse(id, base::Error::PathOp("remove", p.full(), e));
    }
  }
  sb::Response resp = withID(id);
  resp.mutable_remove();
  return resp;
}

sb::Response Sidecar::handleRename(const std::string& id, const sb::RenameRequest& r) {
  Place from, to;
  int fromRc = confinePath(root_, r.from_path(), false, &from);
  if (fromRc == kWalkRefused) return errorResponse(id, errInvalidPath());
  int toRc = confinePath(root_, r.to_path(), false, &to);
  if (toRc == kWalkRefused) return errorResponse(id, errInvalidPath());
  auto fail = [&](int e) {
    return errorResponse(id, base::Error::MsgErrno("rename " + from.full() + " " + to.full() +
                                                       ": " + base::ErrnoText(e),
                                                   e));
  };
  if (fromRc != 0) return fail(fromRc);
  if (toRc != 0) return fail(toRc);

  // An existing directory is never replaced, unless both names denote the
  // same file (a change of letter case on a case-insensitive file system).
  struct stat toSt;
  if (lstatAt(to.dir(), to.name(), &toSt) == 0 && S_ISDIR(toSt.st_mode)) {
    struct stat fromSt;
    if (lstatAt(from.dir(), from.name(), &fromSt) < 0) return fail(errno);
    if (from.full() == to.full() || fromSt.st_dev != toSt.st_dev || fromSt.st_ino != toSt.st_ino) {
      return fail(EEXIST);
    }
  }
  int rc;
  do rc = ::renameat(from.dir(), from.name(), to.dir(), to.name());
  while (rc < 0 && errno == EINTR);
  if (rc < 0) return fail(errno);
  sb::Response resp = withID(id);
  resp.mutable_rename();
  return resp;
}

sb::Response Sidecar::handleTruncate(const std::string& id, const sb::TruncateRequest& r) {
  const int64_t size = r.size();
  Place p;
  if (auto err = locate(root_, r.path(), true, "truncate", &p, [&] { return size >= 0; })) {
    return errorResponse(id, err);
  }
  auto failure = [&](int e) {
    return errorResponse(id, base::Error::PathOp("truncate", p.full(), e));
  };
  if (p.byPath()) {
    int rc;
    do rc = ::truncate(p.name(), static_cast<off_t>(size));
    while (rc < 0 && errno == EINTR);
    if (rc < 0) return failure(errno);
  } else {
    // As truncate by path: a directory fails "is a directory", any other
    // file that is not a regular one "invalid argument".
    struct stat st;
    if (lstatAt(p.dir(), p.name(), &st) < 0) return failure(errno);
    if (S_ISDIR(st.st_mode)) return failure(EISDIR);
    if (!S_ISREG(st.st_mode)) return failure(EINVAL);
    int fd = openRetry(p.dir(), p.name(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return failure(errno);
    int rc;
    do rc = ::ftruncate(fd, static_cast<off_t>(size));
    while (rc < 0 && errno == EINTR);
    int e = errno;
    closeQuietly(fd);
    if (rc < 0) return failure(e);
  }
  sb::Response resp = withID(id);
  resp.mutable_truncate();
  return resp;
}

}  // namespace sidecar
