// Placeholder until terminal sessions land: terminal requests are not served.
#include "sidecar/sidecar.h"

namespace sidecar {

void Sidecar::dispatchTerminalRequest(terminal::v1::Request req) {}
void Sidecar::handleTerminalRequest(terminal::v1::Request req) {}

}  // namespace sidecar
