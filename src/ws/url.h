// Splitting a ws/wss URL into what a dial needs: the host to connect to, the
// port, the Host header value and the request target.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ws {

struct Target {
  bool secure = false;      // wss
  std::string host;         // without brackets for IPv6 literals
  std::string port;         // explicit or the scheme's default
  std::string authority;    // host[:port] exactly as written in the URL
  std::string requestTarget;  // path and query; "/" when empty
};

// Accepts only the schemes ws and wss (any letter case). User credentials in
// the URL are refused; the fragment is dropped.
base::Result<Target> ParseTarget(std::string_view url);

// True for "localhost", names under ".localhost" and loopback IP literals.
bool IsLoopbackHost(std::string_view host);

}  // namespace ws
