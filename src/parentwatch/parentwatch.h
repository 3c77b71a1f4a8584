// Ends the sidecar once the host process that started it is gone. The host
// passes its pid in an environment variable; a task probes it every 2
// seconds and, when it has gone, logs and exits the process with status 0 at
// once (no shutdown steps run).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace parentwatch {

// Reads `envKey`; when it holds a decimal pid above 1 (optional sign, nothing
// else), starts the watch. Otherwise does nothing and logs nothing.
void StartFromEnv(const std::string& envKey);

// The pid to watch from the variable's value, or nullopt when there is none
// to watch (empty, not a number, 1 or less).
std::optional<long long> ParsePid(std::string_view value);

// Starts the watching task for `pid` and returns at once. The task takes no
// signals.
void startWatcher(long long pid);

// False for pid <= 1; otherwise whether signal 0 can be sent to it (a
// process we may not signal counts as gone).
bool isAlive(long long pid);

}  // namespace parentwatch
