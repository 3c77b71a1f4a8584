/*
 * Purely lexical path arithmetic built on CleanPath: JoinPath, RelPath, DirPath and BasePath all
 * normalise through it, so results share one form with no empty or "." elements and no trailing
 * slash. CleanPath splits on slash runs and keeps a stack of elements, letting ".." pop a real
 * element and, in a relative path, pile up at the front when nothing is left to pop.
 */
#include "base/lexpath.h"

#include <vector>

namespace base {

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  // Parts below this count are kept ".." elements that a later ".." must not pop. Example:
  // "a/../../b" pops a, keeps "..", adds b, giving "../b".
  size_t dotdots = 0;  // leading ".." elements kept in a relative path
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') i++;
    size_t j = i;
    while (j < p.size() && p[j] != '/') j++;
    std::string_view elem = p.substr(i, j - i);
    i = j;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
        dotdots++;
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out;
  if (rooted) out.push_back('/');
  for (size_t k = 0; k < parts.size(); k++) {
    if (k) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (b.empty()) return CleanPath(a);
  std::string s(a);
  s.push_back('/');
  s.append(b);
  return CleanPath(s);
}

namespace {
std::vector<std::string_view> splitElems(std::string_view p) {
  std::vector<std::string_view> out;
  // Expects cleaned input: "." has no elements, and the leading slash is skipped so "/" also
  // yields none.
  if (p == "." ) return out;
  size_t i = (!p.empty() && p[0] == '/') ? 1 : 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}
}  // namespace

std::optional<std::string> RelPath(std::string_view basep, std::string_view targp) {
  std::string base = CleanPath(basep);
  std::string targ = CleanPath(targp);
  if (base == targ) return std::string(".");
  // CleanPath never returns an empty string, so [0] is in range.
  bool baseAbs = base[0] == '/';
  bool targAbs = targ[0] == '/';
  if (baseAbs != targAbs) return std::nullopt;
  auto b = splitElems(base);
  auto t = splitElems(targ);
  size_t k = 0;
  while (k < b.size() && k < t.size() && b[k] == t[k]) k++;
  // A ".." left in base can't be undone lexically. Example: base "a/b", target "a/c" gives k = 1,
  // one "..", then "c", so "../c"; base "../a", target "b" gives nullopt.
  if (k < b.size() && b[k] == "..") return std::nullopt;
  std::string out;
  for (size_t i = k; i < b.size(); i++) {
    if (!out.empty()) out.push_back('/');
    out += "..";
  }
  for (size_t i = k; i < t.size(); i++) {
    if (!out.empty()) out.push_back('/');
    out.append(t[i]);
  }
  if (out.empty()) return std::string(".");
  return out;
}

std::string DirPath(std::string_view p) {
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Example: "/a" gives "/"; "a/b/" finds the trailing slash and gives "a/b".
  if (slash == 0) return "/";
  return CleanPath(p.substr(0, slash));
}

std::string BasePath(std::string_view p) {
  std::string c = CleanPath(p);
  // Cleaning first drops a trailing slash, so "a/b/" yields "b".
  if (c == "/") return "/";
  size_t slash = c.rfind('/');
  return slash == std::string::npos ? c : c.substr(slash + 1);
}

}  // namespace base
