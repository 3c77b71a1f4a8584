// Placeholder until the connection loop lands: waits for the stop request.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "sidecar/sidecar.h"

namespace sidecar {

void Sidecar::runWithReconnect(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lk(m);
  cv.wait(lk, stop, [] { return false; });
}

}  // namespace sidecar
