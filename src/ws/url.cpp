/*
 * Splits a ws or wss URL into the host, the port, the authority as written and the request target,
 * and recognises loopback names and addresses. ParseTarget refuses credentials, unclosed brackets,
 * empty hosts and bad ports, with a message that quotes the URL.
 */
#include "ws/url.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/strings.h"

namespace ws {

namespace {

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

base::Error malformed(std::string_view url, const char* why) {
  return base::Error::Msg(std::string("malformed websocket url ") + base::Quote(url) + ": " + why);
}

}  // namespace

base::Result<Target> ParseTarget(std::string_view url) {
  Target t;
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return malformed(url, "missing scheme");
  std::string scheme = base::AsciiLower(url.substr(0, sep));
  if (scheme == "wss") {
    t.secure = true;
  } else if (scheme != "ws") {
    return malformed(url, "scheme must be ws or wss");
  }
  std::string_view rest = url.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) {
    return malformed(url, "user credentials are not allowed");
  }
  std::string_view host;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return malformed(url, "missing ']' in host");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      // A bracketed host must be followed by nothing, or by ':' and a port.
      if (after.front() != ':') return malformed(url, "unexpected text after host");
      port = after.substr(1);
    }
  } else {
    size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    } else {
      host = authority;
    }
  }
  if (host.empty()) return malformed(url, "missing host");
  if (!port.empty()) {
    // allDigits and the five-digit limit run before stoi, so stoi cannot throw here; the value
    // must be from 1 to 65535.
    if (!allDigits(port) || port.size() > 5 || std::stoi(std::string(port)) > 65535 ||
        std::stoi(std::string(port)) == 0) {
      return malformed(url, "invalid port");
    }
  }
  t.host = std::string(host);
  // With no port given, wss takes 443 and ws takes 80.
  t.port = port.empty() ? (t.secure ? "443" : "80") : std::string(port);
  t.authority = std::string(authority);
  std::string_view target = tail.substr(0, tail.find('#'));
  if (target.empty() || target.front() == '?') t.requestTarget = "/";
  t.requestTarget.append(target);
  return t;
}

bool IsLoopbackHost(std::string_view host) {
  std::string h = base::AsciiLower(host);
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (h == "localhost") return true;
  // The length test needs at least one character before ".localhost", so "a.localhost" counts and
  // ".localhost" alone does not.
  if (h.size() > 10 && h.compare(h.size() - 10, 10, ".localhost") == 0) return true;
  unsigned char buf[16];
  if (inet_pton(AF_INET, h.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, h.c_str(), buf) == 1) {
    static const unsigned char loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(buf, loop6, 16) == 0) return true;
    // IPv4-mapped 127.0.0.0/8.
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(buf, mapped, 12) == 0 && buf[12] == 127;
  }
  return false;
}

}  // namespace ws
