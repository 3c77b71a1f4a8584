// Creating the log file of a background command before the shell writes it.
#pragma once

#include <string>

#include "base/error.h"

namespace terminal {

// Creates `path` as a new empty regular file, mode 0600: exclusively, without
// following a link at that name. Fails if anything already exists there.
base::Error createBackgroundLog(const std::string& path);

}  // namespace terminal
