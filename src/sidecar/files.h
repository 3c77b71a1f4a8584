// Internals of the file service, shared by paths.cpp, files.cpp and
// dispatch.cpp and exposed for their tests.
//
// A request path is judged by the confinement rule (acceptPath, behind
// Sidecar::resolvePath) and walked from an open descriptor of the shared
// folder, one element at a time and without letting the kernel follow any
// link (walkPath), so that the operation acts on the file the rule saw: a link
// swapped between the test and the operation can never lead outside the
// folder. confinePath joins the two for the operations: it walks first and
// consults the full rule only when the walk meets something the walk alone
// cannot decide (a link leaving the folder, an absolute link target, a final
// link an operation does not follow, a folder that cannot be opened).
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sandbox/v1/sandbox.pb.h"

namespace sidecar {

// ---- path confinement (paths.cpp) ----------------------------------------

// True when the relative path `rel`, trimmed of white space, is ".." or
// begins with "../".
bool pathEscapesRoot(std::string_view rel);

// Replaces every symbolic link in `p` by its target, element by element from
// the left, and cleans the result. Fails with the system error of the first
// element that cannot be examined, or ELOOP after more than 255 links. A
// relative path resolves to a relative path.
base::Result<std::string> Resolve(const std::string& p);

// A request path that the confinement rule accepted.
struct AcceptedPath {
  std::string full;             // the host path: what messages name
  std::string root;             // the cleaned shared-folder path
  bool isRoot = false;          // full is the shared folder itself
  std::string resolvedRoot;     // Resolve(root); empty for the "" and "/" shortcut
  std::vector<std::string> elems;  // full relative to root, element by element
};

// The confinement rule: accepts `path` against the shared folder `root` or
// fails with errInvalidPath (and nothing else).
base::Result<AcceptedPath> acceptPath(const std::string& root, const std::string& path);
// Only the lexical part of the rule (no file-system access); resolvedRoot
// stays empty.
base::Result<AcceptedPath> acceptLexical(const std::string& root, const std::string& path);

// Where an operation acts after the walk: the open directory `dirfd` that
// holds the final element `name`, or, when atRoot, the shared folder itself
// (acted on by its path). Owns the descriptors it holds.
class WalkedPath {
 public:
  WalkedPath() = default;
  WalkedPath(const WalkedPath&) = delete;
  WalkedPath& operator=(const WalkedPath&) = delete;
  ~WalkedPath();

  bool atRoot() const { return atRoot_; }
  int dirfd() const { return fds_.empty() ? -1 : fds_.back(); }
  const std::string& name() const { return name_; }
  // Closes every descriptor and forgets the walk.
  void reset();

 private:
  friend int walkPath(const AcceptedPath& a, bool followFinal, WalkedPath* out);
  void push(int fd) { fds_.push_back(fd); }
  void popTo(size_t depth);  // keeps fds_[0..depth]
  size_t depth() const { return fds_.empty() ? 0 : fds_.size() - 1; }

  std::vector<int> fds_;  // fds_[0] is the shared folder, then each directory walked into
  std::vector<std::string> names_;  // names_[i] is the name of fds_[i + 1]
  std::string name_;
  bool atRoot_ = false;
};

// Results of walkPath that are neither success (0) nor a system error
// number: the path leads outside the shared folder; or (only for a path
// without resolvedRoot) the walk cannot decide alone and the full rule must.
inline constexpr int kWalkRefused = -1;
inline constexpr int kWalkNeedsRule = -2;

// Walks a path from a descriptor of the shared folder, following links
// itself (the final element too when followFinal) and keeping every step
// inside the folder. Returns 0, a system error number that the host would
// have reported for the same path, kWalkRefused, or kWalkNeedsRule.
//
// Without resolvedRoot the walk is optimistic: it stops with kWalkNeedsRule
// at anything that could leave the folder. A walk that gets through without
// that has seen only names inside the folder, which is exactly when the full
// rule accepts.
int walkPath(const AcceptedPath& a, bool followFinal, WalkedPath* out);

// A confined and walked path, ready for an operation: a name in a walked
// directory, or the shared folder itself by its path (dirfd AT_FDCWD).
struct ConfinedPath {
  AcceptedPath a;
  WalkedPath w;

  bool byPath() const { return a.isRoot || w.atRoot(); }
  int dir() const;
  const char* name() const { return byPath() ? a.root.c_str() : w.name().c_str(); }
  // Walked names are never links to follow: the walk already followed them.
  int noFollow() const;
  const std::string& full() const { return a.full; }
};

// Confines `path` by the rule and walks it. Returns 0, kWalkRefused for a
// path the rule refuses, or the system error number the host would report
// for an accepted path.
int confinePath(const std::string& root, const std::string& path, bool followFinal,
                ConfinedPath* out);

// ---- operations and error mapping (files.cpp) ----------------------------

// Bits of the wire mode encoding.
inline constexpr uint32_t kModeDir = 0x80000000u;
inline constexpr uint32_t kModeSymlink = 0x8000000u;
inline constexpr uint32_t kModeDevice = 0x4000000u;
inline constexpr uint32_t kModeNamedPipe = 0x2000000u;
inline constexpr uint32_t kModeSocket = 0x1000000u;
inline constexpr uint32_t kModeSetuid = 0x800000u;
inline constexpr uint32_t kModeSetgid = 0x400000u;
inline constexpr uint32_t kModeCharDevice = 0x200000u;
inline constexpr uint32_t kModeSticky = 0x100000u;
inline constexpr uint32_t kModePerm = 0777u;

// A host file status as the server sees it.
sandbox::v1::FileInfo toFileInfo(const struct stat& st);
// The wire mode of a host st_mode.
uint32_t wireMode(mode_t m);
// The host creation mode for a requested wire mode: the permission bits plus
// set-user-ID, set-group-ID and sticky from bits 23, 22 and 20.
mode_t hostCreateMode(uint32_t wire);

// A failure as the server sees it: the code by class, replaced by the system
// error number of a path failure record; the full text as message.
sandbox::v1::Error toSandboxError(const base::Error& err);
// A response carrying `id` and the error member for `err`.
sandbox::v1::Response errorResponse(const std::string& id, const base::Error& err);

// The bytes of a string made valid UTF-8: each invalid byte becomes "\xNN".
std::string printableUtf8(std::string_view s);

// Read buffers reused across requests so a large read does not pay for fresh
// memory every time. take() returns a string of `size` bytes (contents
// unspecified); give() hands one back once the response has been sent.
std::string takeReadBuffer(size_t size);
void giveReadBuffer(std::string buf);
// Drops every cached buffer (when the service goes idle).
void dropReadBuffers();

// ---- dispatch and request log (dispatch.cpp) ------------------------------

std::string sandboxRequestType(const sandbox::v1::Request& req);
std::string sandboxRequestDetail(const sandbox::v1::Request& req);
std::string sandboxResponseSummary(const sandbox::v1::Response& resp);

// The request log lines, without the logger's time prefix.
std::string requestStartLine(const std::string& id, const std::string& type,
                             const std::string& detail);
std::string requestDoneLine(const std::string& id, const std::string& type,
                            const std::string& detail, const std::string& summary,
                            std::chrono::nanoseconds duration);
std::string requestSendFailedLine(const std::string& id, const std::string& type,
                                  const std::string& detail, const std::string& summary,
                                  std::chrono::nanoseconds duration, const base::Error& err);

// The task pools that serve file requests: a bounded pool for operations that
// touch the file system and a small one for requests answered without it
// (ping, unserved payloads), so a slow file operation never delays a ping.
struct RequestPoolStats {
  size_t threads = 0;   // live worker threads
  size_t queued = 0;    // jobs waiting for a worker
  size_t maxThreads = 0;
};
RequestPoolStats fileRequestPoolStats();
// Runs `job` on the file request pool (what dispatch does for a file request).
void runOnFilePool(std::function<void()> job);
// True when `req` never touches the file system.
bool isControlRequest(const sandbox::v1::Request& req);

}  // namespace sidecar
