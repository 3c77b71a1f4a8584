/*
 * Returns the sidecar binary path fixed at build time by SIDECAR_BINARY_PATH.
 */
#include "controller/paths.h"

namespace controller {
const char* sidecarBinaryPath() { return SIDECAR_BINARY_PATH; }
}  // namespace controller
