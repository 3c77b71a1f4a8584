/*
 * Chooses the HTTP proxy for a WebSocket dial from environment lookups. ProxyFor rules out
 * loopback hosts first, then reads the proxy variable for the scheme, then checks the NO_PROXY
 * list through NoProxyMatches, and only then parses the proxy URL with parseProxy. parseProxy
 * fills in the host, the port and a Basic authorization value. The helpers map IP literals into a
 * 16-byte form so v4 and v6 entries compare alike, and they percent-decode and base64-encode the
 * credentials.
 */
#include "ws/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/strings.h"
#include "ws/url.h"

namespace ws {

namespace {

// An empty value counts as unset, so HTTPS_PROXY="" falls through to https_proxy; an empty result
// means no proxy.
std::string envFirst(const EnvLookup& env, const char* upper, const char* lower) {
  if (auto v = env(upper); v && !v->empty()) return *v;
  if (auto v = env(lower); v && !v->empty()) return *v;
  return {};
}

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// An IP literal (v4 or v6) as 16 bytes, with v4 mapped into v6 space.
bool parseIP(const std::string& s, unsigned char out[16]) {
  unsigned char v4[4];
  if (inet_pton(AF_INET, s.c_str(), v4) == 1) {
    std::memset(out, 0, 10);
    out[10] = out[11] = 0xff;
    std::memcpy(out + 12, v4, 4);
    return true;
  }
  return inet_pton(AF_INET6, s.c_str(), out) == 1;
}

bool cidrContains(const std::string& cidr, const std::string& host) {
  size_t slash = cidr.find('/');
  std::string net = cidr.substr(0, slash);
  unsigned char a[16], b[16];
  // A host name that is not an IP literal never matches a CIDR entry.
  if (!parseIP(net, a) || !parseIP(host, b)) return false;
  bool v4 = net.find(':') == std::string::npos;
  int bits = std::atoi(cidr.c_str() + slash + 1);
  if (v4) bits += 96;
  if (bits < 0 || bits > 128) return false;
  for (int i = 0; i < bits; ++i) {
    int byte = i / 8, mask = 0x80 >> (i % 8);
    if ((a[byte] & mask) != (b[byte] & mask)) return false;
  }
  return true;
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Only '%' followed by two hex digits is decoded; anything else, such as a trailing "%4", is
    // copied as written.
    if (s[i] == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexval(s[i + 1]) * 16 + hexval(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string base64(std::string_view in) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Whole 3-byte groups become 4 characters; a 1-byte tail is padded with "==" and a 2-byte tail
  // with '=', so 5 input bytes give 8 characters.
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += tbl[v & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

base::Result<Proxy> parseProxy(const std::string& raw) {
  std::string url = raw;
  // A value with no scheme, such as "proxy:3128", is read as an http URL. Any scheme other than
  // http is refused.
  if (url.find("://") == std::string::npos) url = "http://" + url;
  size_t sep = url.find("://");
  std::string scheme = base::AsciiLower(url.substr(0, sep));
  if (scheme != "http") {
    return base::Error::Msg("proxy " + base::Quote(raw) + ": unsupported proxy scheme " +
                            base::Quote(scheme));
  }
  std::string_view rest = std::string_view(url).substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  Proxy p;
  // The last '@' splits off the credentials, so an unencoded '@' in the password still works; the
  // first ':' splits user from password. For example, "u:p%40ss@proxy:3128" gives user "u",
  // password "p@ss", host "proxy" and port "3128".
  size_t at = rest.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = rest.substr(0, at);
    size_t colon = userinfo.find(':');
    std::string user = percentDecode(userinfo.substr(0, colon));
    std::string pass =
        colon == std::string_view::npos ? std::string() : percentDecode(userinfo.substr(colon + 1));
    p.authorization = "Basic " + base64(user + ":" + pass);
    rest = rest.substr(at + 1);
  }
  std::string_view host = rest, port;
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) {
      return base::Error::Msg("proxy " + base::Quote(raw) + ": missing ']' in host");
    }
    host = rest.substr(1, close - 1);
    if (close + 1 < rest.size() && rest[close + 1] == ':') port = rest.substr(close + 2);
  } else if (size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty()) return base::Error::Msg("proxy " + base::Quote(raw) + ": missing host");
  for (char c : port) {
    if (c < '0' || c > '9') return base::Error::Msg("proxy " + base::Quote(raw) + ": invalid port");
  }
  // The length check runs first, so atoi never sees more than five digits. Port 0 and ports above
  // 65535 are refused.
  if (port.size() > 5 || (!port.empty() && (std::atoi(std::string(port).c_str()) == 0 ||
                                            std::atoi(std::string(port).c_str()) > 65535))) {
    return base::Error::Msg("proxy " + base::Quote(raw) + ": invalid port");
  }
  p.host = std::string(host);
  p.port = port.empty() ? "80" : std::string(port);
  return p;
}

}  // namespace

std::optional<std::string> ProcessEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// Entries are split at commas, trimmed and lowercased, and the first matching entry wins. "*"
// matches every host, an entry with '/' is a CIDR block, and an IP literal must equal the host's
// address.
bool NoProxyMatches(std::string_view noProxy, std::string_view hostIn, std::string_view port) {
  std::string host = base::AsciiLower(hostIn);
  // A fully qualified "example.com." compares like "example.com".
  if (!host.empty() && host.back() == '.') host.pop_back();
  size_t pos = 0;
  // Using size()+1 as the end marker lets the entry after the last comma be read. An empty list
  // gives one empty entry and no match.
  while (pos <= noProxy.size()) {
    size_t comma = noProxy.find(',', pos);
    std::string entry = base::AsciiLower(
        trimmed(noProxy.substr(pos, comma == std::string_view::npos ? std::string_view::npos
                                                                     : comma - pos)));
    pos = comma == std::string_view::npos ? noProxy.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (cidrContains(entry, host)) return true;
      continue;
    }
    // An optional port: "name:port" or "[v6]:port"; a bare v6 literal has
    // several colons and no port.
    std::string entryPort;
    if (!entry.empty() && entry.front() == '[') {
      size_t close = entry.find(']');
      if (close == std::string::npos) continue;
      if (close + 1 < entry.size() && entry[close + 1] == ':') entryPort = entry.substr(close + 2);
      entry = entry.substr(1, close - 1);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      size_t colon = entry.find(':');
      entryPort = entry.substr(colon + 1);
      entry = entry.substr(0, colon);
    }
    // An entry with a port applies only to dials to that port; an entry without one applies to
    // every port.
    if (!entryPort.empty() && entryPort != port) continue;
    unsigned char a[16], b[16];
    if (parseIP(entry, a)) {
      if (parseIP(host, b) && std::memcmp(a, b, 16) == 0) return true;
      continue;
    }
    // "*.example.com" is handled as ".example.com".
    if (entry.rfind("*.", 0) == 0) entry.erase(0, 1);
    if (!entry.empty() && entry.back() == '.') entry.pop_back();
    if (entry.empty()) continue;
    if (entry.front() == '.') {
      // ".example.com": sub-domains only.
      if (host.size() > entry.size() &&
          host.compare(host.size() - entry.size(), entry.size(), entry) == 0) {
        return true;
      }
      continue;
    }
    // "example.com": the name itself and its sub-domains.
    if (host == entry) return true;
    // The dot test lets "example.com" match "a.example.com" but not "badexample.com".
    if (host.size() > entry.size() + 1 &&
        host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
        host[host.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

base::Result<std::optional<Proxy>> ProxyFor(bool secure, std::string_view host,
                                            std::string_view port, const EnvLookup& env) {
  // Loopback is decided before any variable is read, so such hosts are never proxied whatever
  // NO_PROXY holds.
  if (IsLoopbackHost(host)) return std::optional<Proxy>();
  std::string raw = secure ? envFirst(env, "HTTPS_PROXY", "https_proxy")
                           : envFirst(env, "HTTP_PROXY", "http_proxy");
  if (raw.empty()) return std::optional<Proxy>();
  if (NoProxyMatches(envFirst(env, "NO_PROXY", "no_proxy"), host, port)) {
    return std::optional<Proxy>();
  }
  // The URL is parsed only when it will be used, so a malformed setting fails only the dials that
  // NO_PROXY does not exempt.
  auto p = parseProxy(raw);
  if (!p.ok()) return p.err;
  return std::optional<Proxy>(std::move(p.value));
}

}  // namespace ws
