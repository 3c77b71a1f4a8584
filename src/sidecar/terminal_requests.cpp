// Terminal requests: normalise the fields, pick or create the session through
// the manager, and hand the request to the session operation its type and
// mode select. Each request runs on a task of its own.
#include <exception>
#include <thread>

#include "base/strings.h"
#include "logging/log.h"
#include "sidecar/sidecar.h"
#include "terminal/manager.h"
#include "terminal/session.h"

namespace sidecar {

namespace {

// Builds a response the handler sends itself rather than a session; its status is always idle.
terminal::v1::Response ownResponse(const terminal::v1::Request& req, const std::string& name,
                                   const char* type, const std::string& result) {
  terminal::v1::Response resp;
  resp.set_type(type);
  resp.set_terminal(name);
  resp.set_action_id(req.action_id());
  resp.set_result(result);
  resp.set_terminal_status("idle");
  return resp;
}

}  // namespace

// The thread captures this and is detached, so the Sidecar must outlive every request it
// dispatches; exceptions inside the task are logged, and a failure to start the thread is only
// logged too.
void Sidecar::dispatchTerminalRequest(terminal::v1::Request req) {
  try {
    std::thread([this, req = std::move(req)]() mutable {
      try {
        handleTerminalRequest(std::move(req));
      } catch (const std::exception& e) {
        logging::Logf("terminal request failed: {}", e.what());
      } catch (...) {
        logging::Logf("terminal request failed: unknown exception");
      }
    }).detach();
  } catch (const std::exception& e) {
    logging::Logf("cannot start terminal request task: {}", e.what());
  }
}

void Sidecar::handleTerminalRequest(terminal::v1::Request req) {
  // type and mode are trimmed and lowercased, so " Send_Line " matches send_line; modeKept keeps
  // the original case for the log line. An empty terminal name becomes "shell".
  const std::string type = base::AsciiLower(base::TrimSpace(req.type()));
  const std::string modeKept(base::TrimSpace(req.mode()));
  const std::string mode = base::AsciiLower(modeKept);
  std::string name(base::TrimSpace(req.terminal()));
  if (name.empty()) name = "shell";
  logging::Logf("handle terminal request action={} type={} mode={} terminal={} exec_dir={}",
                base::TrimSpace(req.action_id()), type, modeKept, name,
                base::TrimSpace(req.exec_dir()));

  // Sessions answer through this callback; answer, by contrast, discards the send error.
  terminal::SendFn send = [this](const terminal::v1::Response& r) {
    return sendTerminalResponse(r);
  };
  auto answer = [&](const char* kind, const std::string& result) {
    (void)sendTerminalResponse(ownResponse(req, name, kind, result));
  };
  if (!terminal_) {
    answer("error", "failed to create terminal: no terminal manager");
    return;
  }

  // A run command (mode empty or "run") takes its own path: GetOrCreateForRun may return another
  // session name, and the request is relabelled so the session's responses carry that name.
  if (type == "command" && (mode.empty() || mode == "run")) {
    terminal::RunSession run = terminal_->GetOrCreateForRun(name);
    if (run.err) {
      answer("error", "failed to create terminal: " + run.err.text());
      return;
    }
    if (run.name != name) req.set_terminal(run.name);
    run.session->ExecuteCommand(req, run.notice, send);
    return;
  }

  // Every other type first needs a session from GetOrCreate, including reset and reset_all, which
  // then act through the manager; if creation fails they answer with this error and do nothing.
  auto got = terminal_->GetOrCreate(name);
  if (!got.ok()) {
    answer("error", "failed to create terminal: " + got.err.text());
    return;
  }
  const std::shared_ptr<terminal::Session>& session = got.value;

  if (type == "command") {
    if (mode == "send_key") {
      session->SendKey(req, send);
    } else if (mode == "send_line") {
      session->SendLine(req, send);
    } else if (mode == "send_control") {
      session->SendControl(req, send);
    } else {
      // The error quotes the mode as received, untrimmed and in its original case.
      answer("error", "Invalid mode: " + req.mode());
    }
  } else if (type == "view") {
    session->View(req, true, send);
  } else if (type == "view_last") {
    session->View(req, false, send);
  } else if (type == "reset") {
    base::Error err = terminal_->Reset(name);
    if (err) {
      answer("error", "terminal reset failed: " + err.text());
    } else {
      answer("action_finish", "terminal reset success");
    }
  } else if (type == "reset_all") {
    terminal_->ResetAll();
    answer("action_finish", "all terminals reset success");
  } else if (type == "kill_process") {
    // KillProcess answers the request itself; a failing reset afterwards is only logged, with no
    // second response.
    session->KillProcess(req, send);
    base::Error err = terminal_->Reset(name);
    if (err) logging::Logf("terminal {} reset after kill failed: {}", name, err.text());
  } else {
    answer("error", "Invalid message type: " + req.type());
  }
}

}  // namespace sidecar
