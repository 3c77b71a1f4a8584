// Placeholder until the file service lands: every sandbox request is answered
// with "invalid path" (code 22).
#include <thread>

#include "sidecar/sidecar.h"

namespace sidecar {

void Sidecar::dispatchSandboxRequest(sandbox::v1::Request req) {
  std::thread([this, req = std::move(req)] { handleRequest(req); }).detach();
}

void Sidecar::handleRequest(const sandbox::v1::Request& req) {
  sandbox::v1::Response resp;
  resp.set_id(req.id());
  resp.mutable_error()->set_code(22);
  resp.mutable_error()->set_message(errInvalidPath().text());
  (void)sendSandboxResponse(resp);
}

}  // namespace sidecar
