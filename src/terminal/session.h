// One named shell on its own pseudo-terminal: the reader task that turns the
// terminal's output into a queue of raw chunks, the exit waiter, the small
// locked accessors, writes and signals, the command history, the interactive
// actions, command execution, and closing.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "terminal/output_queue.h"
#include "terminal/pty.h"
#include "terminal/shell.h"
#include "terminal/v1/terminal.pb.h"

namespace terminal {

// Delivers one response to the server; its error is ignored by the callers.
using SendFn = std::function<base::Error(const v1::Response&)>;

// One command's record: the command as requested (trimmed) and its cleaned
// output lines so far.
struct History {
  std::string command;
  std::vector<std::string> output;
};

inline constexpr size_t kMaxHistory = 2000;
inline constexpr int kSessionCols = 500;
inline constexpr int kSessionRows = 24;
inline constexpr size_t kMaxRawOutput = 262144;

// The waits of a session. Tests shorten the long ones.
struct sessionTimings {
  std::chrono::milliseconds promptWait{500};    // prompt wait before a command
  std::chrono::milliseconds quietPeriod{200};   // drain before, late output after
  std::chrono::nanoseconds commandIdleTimeout = std::chrono::minutes(30);
  std::chrono::nanoseconds closeWait = sessionCloseWaitTimeout;
};

struct execContext;

class Session : public std::enable_shared_from_this<Session> {
 public:
  using Clock = std::chrono::steady_clock;

  Session(std::string name, std::shared_ptr<PtyHandle> ptmx, std::string shellType,
          sessionTimings timings);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& name() const { return name_; }
  const std::string& shellType() const { return shellType_; }
  const std::shared_ptr<PtyHandle>& ptmx() const { return ptmx_; }
  OutputQueue& outputQueue() { return *outputChan_; }

  // ---- accessors (each one field access under the session lock) ----
  int getCols() const;
  bool IsRunning() const;
  void setRunning(bool running);
  void touch();
  Clock::time_point lastAccess() const;
  void setLastAccess(Clock::time_point t);
  // lastAccess and running read together.
  std::pair<Clock::time_point, bool> activity() const;
  bool isClosed() const;
  bool promptSynced() const;

  // ---- writes and signals (no lock; failures are logged) ----
  void writePTY(std::string_view text);
  void writePTYBytes(std::string_view bytes);
  void sendInterrupt();
  bool killProcessGraceful();
  void killProcessForce();

  // ---- interactive actions: each answers with exactly one response ----
  void SendLine(const v1::Request& req, const SendFn& send);
  void SendKey(const v1::Request& req, const SendFn& send);
  void SendControl(const v1::Request& req, const SendFn& send);
  void KillProcess(const v1::Request& req, const SendFn& send);
  void View(const v1::Request& req, bool full, const SendFn& send);

  // ---- history ----
  void updateCurrentHistory(const std::string& command, const std::vector<std::string>& output);
  std::vector<std::string> HistoryLines(bool full, int32_t maxToken,
                                        std::string_view truncateFrom) const;
  size_t currentOutputLen() const;
  size_t historySize() const;
  // Returns once the history's line count stood still for 150 ms (at the
  // earliest after minWait), or about maxWait after the call.
  void waitForOutputSettle(std::chrono::milliseconds minWait,
                           std::chrono::milliseconds maxWait) const;

  // ---- command execution ----
  // Runs one command to its prompt marker, reporting through `send`.
  void ExecuteCommand(v1::Request req, std::string infoResult, SendFn send);
  // Consumes output until a prompt marker passes (also one split between two
  // chunks), at most `timeout`.
  bool drainUntilPrompt(std::chrono::nanoseconds timeout);
  // Consumes output until none came for `idle`; returns it.
  std::string drainOutputUntilIdle(std::chrono::nanoseconds idle);

  // Ends the session: kills the shell, closes the terminal, waits a bounded
  // time for the two tasks. Idempotent.
  void close();

  // Starts the reader task and the exit waiter (newSession does this).
  base::Error startTasks();
  // Blocks until both tasks have finished or the timeout passed.
  bool waitTasks(std::chrono::nanoseconds timeout);

 private:
  friend struct execContext;
  void readerTask();
  void exitWaiter();
  // Queues a copy of one read's bytes as a chunk.
  void enqueueOutputChunk(std::string_view bytes);
  void readOutputLoop(execContext& ctx);
  void finishTask();
  v1::Response actionResponse(const v1::Request& req, const char* type, std::string result,
                              std::vector<std::string> output, bool byFlag) const;
  void sendError(const v1::Request& req, const std::string& terminalName, const std::string& text,
                 const SendFn& send, std::vector<std::string> output = {}) const;

  const std::string name_;
  const std::shared_ptr<PtyHandle> ptmx_;
  const std::shared_ptr<OutputQueue> outputChan_;
  const std::string shellType_;
  const sessionTimings timings_;

  mutable std::mutex mu_;
  std::deque<History> history_;
  bool running_ = false;
  bool closed_ = false;
  bool promptSynced_ = false;
  Clock::time_point lastAccess_;
  int cols_ = kSessionCols;

  // Counts the reader task and the exit waiter while they run.
  struct taskGroup {
    std::mutex m;
    std::condition_variable cv;
    int running = 0;
  };
  const std::shared_ptr<taskGroup> wg_;
};

// Chooses the shell, starts it on a new pseudo-terminal in `workDir` (the
// sidecar's own directory when blank) and returns the running session.
base::Result<std::shared_ptr<Session>> newSession(const std::string& name,
                                                  const std::string& workDir,
                                                  const sessionTimings& timings = {});

// A session around an already started handle (tests use fake handles).
base::Result<std::shared_ptr<Session>> newSessionWithHandle(const std::string& name,
                                                            std::shared_ptr<PtyHandle> handle,
                                                            const std::string& shellType,
                                                            const sessionTimings& timings = {});

// Splits cleaned text at LF; an empty text gives no lines.
std::vector<std::string> splitOutputLines(std::string_view text);
// The text written to the terminal for a command: the command and one LF.
std::string buildFullCommand(std::string_view actualCommand, std::string_view shellType);

}  // namespace terminal
