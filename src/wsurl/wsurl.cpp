#include "wsurl/wsurl.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace wsurl {

base::Result<std::string> Normalize(std::string_view raw, std::string_view defaultPath) {
  std::string text(raw);
  if (text.find("://") == std::string::npos) text.insert(0, "ws://");

  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return base::Error::Msg(parsed.error().message());
  boost::urls::url u(*parsed);

  std::string path(defaultPath);
  // A default such as "sidecar" becomes "/sidecar".
  if (path.empty() || path[0] != '/') path.insert(0, "/");

  if (u.encoded_path().empty() || u.encoded_path() == "/") {
    if (path == "/") {
      // set_path("/") writes "/./" here; a lone "/" is just an absolute empty path.
      u.set_path_absolute(true);
    } else {
      u.set_path(path);
    }
  }
  return std::string(u.buffer());
}

}  // namespace wsurl
