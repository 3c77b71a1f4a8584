// The HTTP proxy for a dial, from the usual environment variables:
// HTTPS_PROXY for wss and HTTP_PROXY for ws (upper case first, then lower
// case), NO_PROXY / no_proxy for exceptions. Loopback hosts and localhost are
// always dialled directly.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ws {

struct Proxy {
  std::string host;
  std::string port;
  std::string authorization;  // "Basic ..." when the proxy URL has credentials
};

// Looks a variable up; returns nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment.
std::optional<std::string> ProcessEnv(const char* name);

// The proxy to use for a dial of `host`:`port`, or nullopt for a direct dial.
// An unusable proxy setting is an error (the dial fails with it).
base::Result<std::optional<Proxy>> ProxyFor(bool secure, std::string_view host,
                                            std::string_view port, const EnvLookup& env);

// True when the NO_PROXY list `noProxy` exempts host:port.
bool NoProxyMatches(std::string_view noProxy, std::string_view host, std::string_view port);

}  // namespace ws
