// Where the built binaries are, for the controller and the tests.
#pragma once

namespace controller {
// Path of the sidecar binary built beside the controller.
const char* sidecarBinaryPath();
}  // namespace controller
