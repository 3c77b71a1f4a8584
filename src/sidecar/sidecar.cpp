/*
 * Defines the shared error values, the counter behind the sidecar's own request ids, and the
 * constructor storing its four settings.
 */
#include "sidecar/sidecar.h"

#include <atomic>

namespace sidecar {

const base::Error& errInvalidPath() {
  static const base::Error* e = new base::Error(base::Error::Msg("invalid path"));
  return *e;
}

const base::Error& errInvalidArgument() {
  static const base::Error* e = new base::Error(base::Error::Msg("invalid argument"));
  return *e;
}

std::string nextRequestID() {
  static std::atomic<uint64_t> nextID{0};
  // fetch_add returns the old value, so the first call yields "1"; the atomic keeps ids distinct
  // across threads.
  return std::to_string(nextID.fetch_add(1) + 1);
}

Sidecar::Sidecar(std::string root, std::shared_ptr<terminal::Manager> manager, std::string wsURL,
                 std::string folderName)
    : root_(std::move(root)),
      terminal_(std::move(manager)),
      wsURL_(std::move(wsURL)),
      folderName_(std::move(folderName)) {}

}  // namespace sidecar
