// Lexical operations on slash-separated paths. Nothing is looked up in the
// file system.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

// Collapses "/" runs, drops "." elements, drops each ".." with the element
// before it, drops ".." right after a leading "/". No trailing "/" except for
// "/" itself; an empty result is ".".
std::string CleanPath(std::string_view p);
// CleanPath(a) when b is empty, else CleanPath(a + "/" + b).
std::string JoinPath(std::string_view a, std::string_view b);
// target relative to base (both cleaned first); nullopt when one is absolute
// and the other relative, or when base would need ".." to climb out.
std::optional<std::string> RelPath(std::string_view base, std::string_view target);
// Everything before the last "/", cleaned; "/" for an element directly under
// "/", "." when there is no "/".
std::string DirPath(std::string_view p);
// Last element of a cleaned path ("/" for "/", "." for ".").
std::string BasePath(std::string_view p);

}  // namespace base
