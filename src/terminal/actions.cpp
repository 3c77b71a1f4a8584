// The interactive actions: send a line, keys or a control character, kill
// what runs, and view the history. Each answers with exactly one response.
#include <thread>

#include "base/strings.h"
#include "terminal/keys.h"
#include "terminal/session.h"

namespace terminal {

namespace {
// Bounds given to waitForOutputSettle after input is written: at least 100 ms, at most 2 s, before
// the history is read.
constexpr auto kSettleMin = std::chrono::milliseconds(100);
constexpr auto kSettleMax = std::chrono::seconds(2);
}  // namespace

// Status is running only when byFlag is set and the session reports running; KillProcess passes
// false after clearing the flag. An empty result leaves the field unset.
v1::Response Session::actionResponse(const v1::Request& req, const char* type, std::string result,
                                     std::vector<std::string> output, bool byFlag) const {
  v1::Response resp;
  resp.set_type(type);
  resp.set_terminal(name_);
  resp.set_action_id(req.action_id());
  if (!result.empty()) resp.set_result(std::move(result));
  for (auto& line : output) resp.add_output(std::move(line));
  resp.set_terminal_status(byFlag && IsRunning() ? "running" : "idle");
  return resp;
}

// Takes the terminal name as a parameter; the status is always idle and send's error is ignored.
void Session::sendError(const v1::Request& req, const std::string& terminalName,
                        const std::string& text, const SendFn& send,
                        std::vector<std::string> output) const {
  v1::Response resp;
  resp.set_type("error");
  resp.set_terminal(terminalName);
  resp.set_action_id(req.action_id());
  resp.set_result(text);
  for (auto& line : output) resp.add_output(std::move(line));
  resp.set_terminal_status("idle");
  (void)send(resp);
}

// Order: touch, write, wait for output to settle, then read the recent history (full false) cut to
// max_token, so the reply holds what the line printed. The result text shows a literal backslash-n
// although the PTY gets a carriage return.
void Session::SendLine(const v1::Request& req, const SendFn& send) {
  touch();
  std::string text = decodeEscaped(req.command());
  writePTY(text + "\r");
  waitForOutputSettle(kSettleMin, kSettleMax);
  auto lines = HistoryLines(false, req.max_token(), req.truncate_from());
  (void)send(actionResponse(req, "action_finish",
                            "string '" + text + "\\n' sent to the terminal", std::move(lines),
                            true));
}

// Unlike SendLine, an empty decoded command is refused and no line ending is added.
void Session::SendKey(const v1::Request& req, const SendFn& send) {
  touch();
  std::string text = decodeEscaped(req.command());
  if (text.empty()) {
    sendError(req, name_, "command must be defined", send);
    return;
  }
  writePTY(text);
  waitForOutputSettle(kSettleMin, kSettleMax);
  auto lines = HistoryLines(false, req.max_token(), req.truncate_from());
  (void)send(actionResponse(req, "action_finish", "key '" + text + "' sent to the terminal",
                            std::move(lines), true));
}

void Session::SendControl(const v1::Request& req, const SendFn& send) {
  touch();
  std::string_view trimmed = base::TrimSpace(req.command());
  size_t len = 0;
  // Exactly one UTF-8 character is accepted after trimming: len must cover the whole string, so
  // "ab" is refused.
  char32_t c = trimmed.empty() ? 0 : base::DecodeRune(trimmed, 0, &len);
  if (trimmed.empty() || len != trimmed.size()) {
    sendError(req, name_, "Control command must be a single character", send);
    return;
  }
  char b = static_cast<char>(controlByte(c));
  writePTYBytes(std::string_view(&b, 1));
  waitForOutputSettle(kSettleMin, kSettleMax);
  auto lines = HistoryLines(false, req.max_token(), req.truncate_from());
  (void)send(actionResponse(req, "action_finish",
                            "control '" + std::string(trimmed) + "' sent to the terminal",
                            std::move(lines), true));
}

// Escalates: interrupt, wait 200 ms, a graceful kill followed by 500 ms more only when it returns
// true, then a forced kill; the running flag is cleared before the last 200 ms pause and the
// history read.
void Session::KillProcess(const v1::Request& req, const SendFn& send) {
  using std::chrono::milliseconds;
  sendInterrupt();
  std::this_thread::sleep_for(milliseconds(200));
  if (killProcessGraceful()) std::this_thread::sleep_for(milliseconds(500));
  killProcessForce();
  setRunning(false);
  std::this_thread::sleep_for(milliseconds(200));
  auto lines = HistoryLines(false, req.max_token(), req.truncate_from());
  (void)send(actionResponse(req, "action_finish", "process killed", std::move(lines), false));
}

// full picks the whole history (view) or the recent part (view_last), as chosen by
// handleTerminalRequest.
void Session::View(const v1::Request& req, bool full, const SendFn& send) {
  touch();
  auto lines = HistoryLines(full, req.max_token(), req.truncate_from());
  (void)send(actionResponse(req, "history", "", std::move(lines), true));
}

}  // namespace terminal
