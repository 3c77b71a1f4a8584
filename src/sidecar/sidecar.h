// The sidecar object: one per process. Holds the shared-folder root, the
// current connection and the write mutex, the terminal manager, the server URL
// and the mount folder name. The connection loop, the file service and the
// terminal request handler are its methods, in separate files.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "bridge/v1/bridge.pb.h"
#include "sandbox/v1/sandbox.pb.h"
#include "terminal/v1/terminal.pb.h"
#include "ws/conn.h"

namespace terminal {
class Manager;
}

namespace sidecar {

// The one "invalid path" error value, recognised by identity (code 22).
const base::Error& errInvalidPath();
// The invalid-argument failure of remove (code 22, "invalid argument").
const base::Error& errInvalidArgument();

class Sidecar {
 public:
  Sidecar(std::string root, std::shared_ptr<terminal::Manager> manager, std::string wsURL,
          std::string folderName);
  Sidecar(const Sidecar&) = delete;
  Sidecar& operator=(const Sidecar&) = delete;

  const std::string& root() const { return root_; }

  // ---- connection (connection.cpp) --------------------------------------
  // Returns only after a stop request; the give-up exits the process.
  void runWithReconnect(std::stop_token stop);
  base::Error sendSandboxRequest(const sandbox::v1::Request& req);
  base::Error sendSandboxResponse(const sandbox::v1::Response& resp);
  base::Error sendTerminalResponse(const terminal::v1::Response& resp);
  base::Error writeBinary(const std::string& data);

  // ---- file service (files.cpp, dispatch.cpp) ------------------------------
  // Serves one sandbox request and sends exactly one response.
  void handleRequest(const sandbox::v1::Request& req);
  // Maps a request path into the shared folder, or errInvalidPath.
  base::Result<std::string> resolvePath(const std::string& path) const;
  sandbox::v1::Response handleStat(const std::string& id, const sandbox::v1::StatRequest& r);
  sandbox::v1::Response handleReadDir(const std::string& id, const sandbox::v1::ReadDirRequest& r);
  sandbox::v1::Response handleReadFile(const std::string& id, const sandbox::v1::ReadFileRequest& r);
  sandbox::v1::Response handleWriteFile(const std::string& id, const sandbox::v1::WriteFileRequest& r);
  sandbox::v1::Response handleCreateFile(const std::string& id, const sandbox::v1::CreateFileRequest& r);
  sandbox::v1::Response handleMkDir(const std::string& id, const sandbox::v1::MkDirRequest& r);
  sandbox::v1::Response handleRemove(const std::string& id, const sandbox::v1::RemoveRequest& r);
  sandbox::v1::Response handleRename(const std::string& id, const sandbox::v1::RenameRequest& r);
  sandbox::v1::Response handleTruncate(const std::string& id, const sandbox::v1::TruncateRequest& r);
  // Hands a request to the file service's task pool (never blocks the reader).
  void dispatchSandboxRequest(sandbox::v1::Request req);

  // ---- terminal requests (terminal_requests.cpp) ---------------------------
  void handleTerminalRequest(terminal::v1::Request req);
  // Starts handleTerminalRequest on a task of its own.
  void dispatchTerminalRequest(terminal::v1::Request req);

 private:
  const std::string root_;
  const std::shared_ptr<terminal::Manager> terminal_;
  const std::string wsURL_;
  const std::string folderName_;

  std::mutex mutex_;                 // guards conn_ and every write
  std::shared_ptr<ws::Conn> conn_;  // the current connection

  // ---- connection private state (connection.cpp) ----
  // Reads and routes messages on the connection in conn_ until it fails or
  // the stop is requested (a stop closes the connection to end a pending read).
  void readLoop(std::stop_token stop);
  // Logs the server's answer to one of the sidecar's own requests.
  void handleResponse(const sandbox::v1::Response& resp);
  base::Error sendPing();
  // errInvalidPath for an empty folder name (nothing sent, no id used).
  base::Error sendMount(const std::string& folderName);
  // ---- file service private state (files.cpp) ----
  // ---- terminal private state (terminal_requests.cpp) ----
};

// Request ids of the sidecar's own requests: "1", "2", ... never reset.
std::string nextRequestID();

}  // namespace sidecar
