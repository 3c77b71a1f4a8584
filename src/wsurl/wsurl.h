// Turns the `ws` option into a full WebSocket URL: "ws://" is put in front
// when the text has no "://", and an empty or "/" path becomes the default
// path. Schemes are not checked; query and fragment pass through.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace wsurl {

// The normalised URL, or the URL parser's error unchanged.
base::Result<std::string> Normalize(std::string_view raw, std::string_view defaultPath);

}  // namespace wsurl
