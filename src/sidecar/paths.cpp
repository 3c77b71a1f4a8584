// Path confinement: the rule that decides whether a request path stays inside
// the shared folder, and the descriptor walk that lets an operation act on
// exactly what the rule accepted.
#include <fcntl.h>
#include <sys/param.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

#include "base/lexpath.h"
#include "base/strings.h"
#include "sidecar/files.h"
#include "sidecar/sidecar.h"

namespace sidecar {

namespace {

// Links followed by Resolve before it gives up.
constexpr int kResolveMaxLinks = 255;

// Links the walk follows before it fails as the host would (ELOOP).
#if defined(__linux__)
constexpr int kWalkMaxLinks = 40;
#elif defined(MAXSYMLINKS)
constexpr int kWalkMaxLinks = MAXSYMLINKS;
#else
constexpr int kWalkMaxLinks = 40;
#endif

// Flag for descriptors used only to look names up: no read permission needed,
// like the host's own path walk, which needs search permission only.
#if defined(O_PATH)
constexpr int kLookupFlag = O_PATH;
#elif defined(O_SEARCH)
constexpr int kLookupFlag = O_SEARCH;
#else
constexpr int kLookupFlag = O_RDONLY;
#endif

int lstatRetry(const std::string& p, struct stat* st) {
  int rc;
  do rc = ::lstat(p.c_str(), st);
  while (rc < 0 && errno == EINTR);
  return rc;
}

// Reads a link target relative to dirfd (AT_FDCWD for a path). Returns false
// with errno set when `name` is not a link or cannot be read.
bool readLinkAt(int dirfd, const char* name, std::string* target) {
  char buf[PATH_MAX + 1];
  ssize_t n;
  do n = ::readlinkat(dirfd, name, buf, sizeof buf);
  while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  if (static_cast<size_t>(n) >= sizeof buf) {
    errno = ENAMETOOLONG;
    return false;
  }
  target->assign(buf, static_cast<size_t>(n));
  return true;
}

// Splits a slash-separated path into its elements, dropping empty and "."
// elements; ".." stays.
std::vector<std::string> splitElems(std::string_view p) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    if (!e.empty() && e != ".") out.emplace_back(e);
    i = j + 1;
  }
  return out;
}

// Drops the last element of a path being resolved ("/x" -> "/", "a" -> "").
void dropLastElem(std::string& dest) {
  size_t slash = dest.rfind('/');
  if (slash == std::string::npos) {
    dest.clear();
  } else if (slash == 0) {
    dest = "/";
  } else {
    dest.resize(slash);
  }
}

}  // namespace

bool pathEscapesRoot(std::string_view rel) {
  std::string_view t = base::TrimSpace(rel);
  return t == ".." || t.substr(0, 3) == "../";
}

base::Result<std::string> Resolve(const std::string& p) {
  std::string rest = p;
  std::string dest = (!p.empty() && p[0] == '/') ? "/" : "";
  int links = 0;
  size_t pos = 0;
  while (pos < rest.size()) {
    while (pos < rest.size() && rest[pos] == '/') pos++;
    size_t end = pos;
    while (end < rest.size() && rest[end] != '/') end++;
    if (end == pos) break;
    std::string_view elem(rest.data() + pos, end - pos);
    pos = end;
    if (elem == ".") continue;
    if (elem == "..") {
      if (dest == "/") continue;  // the parent of "/" is "/"
      size_t slash = dest.rfind('/');
      std::string_view last = slash == std::string::npos
                                  ? std::string_view(dest)
                                  : std::string_view(dest).substr(slash + 1);
      if (dest.empty() || last == "..") {
        // A relative path climbing above its start keeps its "..".
        if (!dest.empty()) dest.push_back('/');
        dest += "..";
      } else {
        dropLastElem(dest);
      }
      continue;
    }
    if (!dest.empty() && dest.back() != '/') dest.push_back('/');
    dest.append(elem);
    struct stat st;
    if (lstatRetry(dest, &st) < 0) return base::Error::Sys(errno);
    if (!S_ISLNK(st.st_mode)) {
      if (!S_ISDIR(st.st_mode) && end < rest.size()) return base::Error::Sys(ENOTDIR);
      continue;
    }
    if (++links > kResolveMaxLinks) return base::Error::Sys(ELOOP);
    std::string target;
    if (!readLinkAt(AT_FDCWD, dest.c_str(), &target)) return base::Error::Sys(errno);
    rest = target + rest.substr(end);
    pos = 0;
    if (!target.empty() && target[0] == '/') {
      dest = "/";
    } else {
      dropLastElem(dest);  // relative to the directory holding the link
    }
  }
  return base::CleanPath(dest);
}

base::Result<AcceptedPath> acceptLexical(const std::string& rootField, const std::string& path) {
  AcceptedPath a;
  a.root = base::CleanPath(rootField);
  if (path.empty() || path == "/") {
    a.full = a.root;
    a.isRoot = true;
    return a;
  }
  std::string clean = base::CleanPath(path);
  if (clean[0] == '/') clean.erase(0, 1);
  a.full = base::JoinPath(a.root, clean);
  auto rel = base::RelPath(a.root, a.full);
  if (!rel || pathEscapesRoot(*rel)) return errInvalidPath();
  if (*rel == ".") {
    a.isRoot = true;
  } else {
    a.elems = splitElems(*rel);
  }
  return a;
}

base::Result<AcceptedPath> acceptPath(const std::string& rootField, const std::string& path) {
  auto lex = acceptLexical(rootField, path);
  if (!lex.ok() || path.empty() || path == "/") return lex;
  AcceptedPath& a = lex.value;

  auto resolvedRoot = Resolve(a.root);
  if (!resolvedRoot.ok()) return errInvalidPath();

  // The full path resolved, or else its nearest ancestor that resolves.
  auto resolved = Resolve(a.full);
  std::string probe = a.full;
  while (!resolved.ok()) {
    probe = base::DirPath(probe);
    resolved = Resolve(probe);
  }
  auto physical = base::RelPath(resolvedRoot.value, resolved.value);
  if (!physical || pathEscapesRoot(*physical)) return errInvalidPath();

  a.resolvedRoot = std::move(resolvedRoot.value);
  return lex;
}

int confinePath(const std::string& root, const std::string& path, bool followFinal,
                ConfinedPath* out) {
  auto lex = acceptLexical(root, path);
  if (!lex.ok()) return kWalkRefused;
  if (lex.value.isRoot) {
    if (path.empty() || path == "/") {
      out->a = std::move(lex.value);
      return 0;
    }
    // "." and the like take the full route: the folder must resolve.
    auto full = acceptPath(root, path);
    if (!full.ok()) return kWalkRefused;
    out->a = std::move(full.value);
    return 0;
  }
  out->a = std::move(lex.value);
  int rc = walkPath(out->a, followFinal, &out->w);
  if (rc != kWalkNeedsRule) return rc;
  auto full = acceptPath(root, path);
  if (!full.ok()) return kWalkRefused;
  out->a = std::move(full.value);
  out->w.reset();
  return walkPath(out->a, followFinal, &out->w);
}

int ConfinedPath::dir() const { return byPath() ? AT_FDCWD : w.dirfd(); }
int ConfinedPath::noFollow() const { return byPath() ? 0 : O_NOFOLLOW; }

base::Result<std::string> Sidecar::resolvePath(const std::string& path) const {
  auto a = acceptPath(root_, path);
  if (!a.ok()) return a.err;
  return std::move(a.value.full);
}

// ---- the descriptor walk ----------------------------------------------------

WalkedPath::~WalkedPath() { reset(); }

void WalkedPath::reset() {
  for (int fd : fds_) ::close(fd);
  fds_.clear();
  names_.clear();
  name_.clear();
  atRoot_ = false;
}

void WalkedPath::popTo(size_t depth) {
  while (fds_.size() > depth + 1) {
    ::close(fds_.back());
    fds_.pop_back();
    names_.pop_back();
  }
}

namespace {

int openAt(int dirfd, const char* name, int flags) {
  int fd;
  do fd = ::openat(dirfd, name, flags | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  return fd;
}

std::string joinElems(const std::deque<std::string>& elems) {
  std::string out;
  for (const auto& e : elems) {
    if (!out.empty()) out.push_back('/');
    out += e;
  }
  return out;
}

// True when the absolute path elements `target` begin with those of the
// resolved shared folder; sets *skip to their number.
bool underResolvedRoot(const std::vector<std::string>& target, const std::string& resolvedRoot,
                       size_t* skip) {
  if (resolvedRoot.empty() || resolvedRoot[0] != '/') return false;
  std::vector<std::string> root = splitElems(resolvedRoot);
  if (target.size() < root.size()) return false;
  for (size_t i = 0; i < root.size(); i++) {
    if (target[i] != root[i]) return false;
  }
  *skip = root.size();
  return true;
}

}  // namespace

int walkPath(const AcceptedPath& a, bool followFinal, WalkedPath* out) {
  const bool optimistic = a.resolvedRoot.empty();
  int rootfd = openAt(AT_FDCWD, a.root.c_str(), kLookupFlag | O_DIRECTORY);
  if (rootfd < 0) return optimistic ? kWalkNeedsRule : errno;
  out->push(rootfd);

  std::deque<std::string> pending(a.elems.begin(), a.elems.end());
  int links = 0;

  // Continues the walk at a path that left the shared folder (an absolute
  // link target, or ".." above the folder): `s` is resolved by path to learn
  // where it lands, without opening anything there. Landing inside the
  // folder restarts the walk from its descriptor; landing outside answers
  // what the host would say for a path that does not resolve, or refuses.
  auto escape = [&](const std::string& s) -> int {
    if (optimistic) return kWalkNeedsRule;
    bool absolute = !s.empty() && s[0] == '/';
    std::vector<std::string> elems = splitElems(s);
    std::string last;
    if (!elems.empty() && elems.back() != "..") {
      last = std::move(elems.back());
      elems.pop_back();
    }
    std::string head = absolute ? "/" : "";
    for (size_t i = 0; i < elems.size(); i++) {
      if (i) head.push_back('/');
      head += elems[i];
    }
    if (head.empty()) head = ".";
    auto rh = Resolve(head);
    if (!rh.ok()) {
      int e = rh.err.sysErrno();
      return e ? e : ENOENT;
    }
    auto rel = base::RelPath(a.resolvedRoot, rh.value);
    std::string landed;
    if (rel && !pathEscapesRoot(*rel)) {
      landed = *rel;
    } else {
      if (last.empty()) return kWalkRefused;
      auto rs = Resolve(s);
      if (!rs.ok()) {
        int e = rs.err.sysErrno();
        return e ? e : ENOENT;
      }
      // The whole path exists. Only an operation that follows the final
      // link may go on, and only to a target inside the folder: acting on a
      // name in an outside directory is never allowed.
      auto relAll = base::RelPath(a.resolvedRoot, rs.value);
      if (!followFinal || !relAll || pathEscapesRoot(*relAll)) return kWalkRefused;
      out->popTo(0);
      pending.clear();
      for (auto& e : splitElems(*relAll)) pending.push_back(std::move(e));
      return 0;
    }
    out->popTo(0);
    pending.clear();
    for (auto& e : splitElems(landed)) pending.push_back(std::move(e));
    if (!last.empty()) pending.push_back(last);
    return 0;
  };

  // Replaces a link met at the current position by its target.
  auto expand = [&](const std::string& target) -> int {
    if (++links > kWalkMaxLinks) return ELOOP;
    if (target.empty()) return ENOENT;
    std::vector<std::string> elems = splitElems(target);
    if (target[0] == '/') {
      if (optimistic) return kWalkNeedsRule;
      size_t skip = 0;
      if (!underResolvedRoot(elems, a.resolvedRoot, &skip)) {
        std::string s = target;
        if (!pending.empty()) s += "/" + joinElems(pending);
        return escape(s);
      }
      out->popTo(0);
      elems.erase(elems.begin(), elems.begin() + static_cast<std::ptrdiff_t>(skip));
    }
    pending.insert(pending.begin(), elems.begin(), elems.end());
    return 0;
  };

  while (!pending.empty()) {
    std::string elem = std::move(pending.front());
    pending.pop_front();
    if (elem == "..") {
      if (out->depth() == 0) {
        std::string s = a.resolvedRoot + "/..";
        if (!pending.empty()) s += "/" + joinElems(pending);
        if (int rc = escape(s); rc != 0) return rc;
        continue;
      }
      out->popTo(out->depth() - 1);
      continue;
    }
    int top = out->dirfd();
    bool last = pending.empty();
    std::string target;
    if (last && !followFinal) {
      // The rule follows a final link even where the operation does not:
      // only the full rule can judge one.
      if (optimistic && readLinkAt(top, elem.c_str(), &target)) return kWalkNeedsRule;
      out->name_ = std::move(elem);
      return 0;
    }
    if (last) {
      // The final element is followed when it is a link; anything else
      // (including a name that does not exist) is left to the operation.
      if (!readLinkAt(top, elem.c_str(), &target)) {
        out->name_ = std::move(elem);
        return 0;
      }
    } else {
      int fd = openAt(top, elem.c_str(), kLookupFlag | O_DIRECTORY | O_NOFOLLOW);
      if (fd >= 0) {
        out->push(fd);
        out->names_.push_back(std::move(elem));
        continue;
      }
      int e = errno;
      if (e != ENOTDIR && e != ELOOP) return e;
      if (!readLinkAt(top, elem.c_str(), &target)) return e;
    }
    if (int rc = expand(target); rc != 0) return rc;
  }

  // The walk ended on a directory it entered (a link to a directory, or
  // ".."): act on it through its parent, or on the shared folder itself.
  if (out->depth() == 0) {
    out->atRoot_ = true;
    return 0;
  }
  out->name_ = out->names_.back();
  out->popTo(out->depth() - 1);
  return 0;
}

}  // namespace sidecar
