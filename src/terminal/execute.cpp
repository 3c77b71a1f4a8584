// Command execution: guard, prompt wait, write, and the read loop that turns
// the shell's output into update responses until the prompt marker returns.
#include <algorithm>

#include "base/duration.h"
#include "base/strings.h"
#include "logging/log.h"
#include "terminal/background_log.h"
#include "terminal/cleanup.h"
#include "terminal/guard.h"
#include "terminal/raw_window.h"
#include "terminal/screen.h"
#include "terminal/session.h"

namespace terminal {

// The state of one command execution, owned by its ExecuteCommand call.
struct execContext {
  v1::Request req;
  std::string command;
  std::string actualCommand;
  std::string infoResult;
  SendFn send;
  int promptThreshold = 1;
  int cols = kSessionCols;
  std::string exitCode;
  int promptCount = 0;
  bool resultSent = false;
  std::vector<std::string> currentLines;
  // What the last update carried (currentLines after truncateLines). Without
  // a token budget that is currentLines itself, which is then not copied.
  const std::vector<std::string>& lastSnapshot() const {
    return truncated ? truncatedLines : currentLines;
  }
  std::vector<std::string> truncatedLines;
  bool truncated = false;
  rawWindow raw{kMaxRawOutput};
  // Working storage kept across snapshots, so that re-rendering a window of
  // a few thousand lines reuses the strings of the previous one instead of
  // allocating and freeing every line again: the lines of the newest render
  // and the update response (whose line strings protobuf keeps when cleared).
  std::vector<std::string> scratchLines;
  v1::Response update;

  // Renders and cleans `text`; sets exitCode and promptCount (markers that
  // left the raw window included).
  std::string processRawOutput(std::string_view text);
  // Splits `processed` into scratchLines and returns them.
  const std::vector<std::string>& splitProcessed(std::string_view processed);
  // Records scratchLines (split from `processed`) as the current lines and
  // sends them as an update; nothing when `processed` is empty.
  void updateOutput(Session& s, const std::string& processed);
  std::string buildResult() const;
};

namespace {

// splitOutputLines into `lines`, whose strings are reused.
void splitOutputLinesInto(std::string_view text, std::vector<std::string>* lines) {
  size_t n = 0;
  if (!text.empty()) {
    size_t start = 0;
    for (;;) {
      size_t nl = text.find('\n', start);
      std::string_view piece =
          text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
      if (n < lines->size()) {
        (*lines)[n].assign(piece);
      } else {
        lines->emplace_back(piece);
      }
      ++n;
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
  }
  lines->resize(n);
}

}  // namespace

std::vector<std::string> splitOutputLines(std::string_view text) {
  std::vector<std::string> lines;
  splitOutputLinesInto(text, &lines);
  return lines;
}

std::string buildFullCommand(std::string_view actualCommand, std::string_view shellType) {
  std::string out(actualCommand);
  out += '\n';
  return out;
}

std::string execContext::processRawOutput(std::string_view text) {
  // Each step takes the previous one's text over, so a step that changes
  // nothing hands the same storage on instead of copying the whole window.
  std::string rendered = processTerminalOutput(filterTerminalOutput(text), cols);
  StripResult s = stripPromptFromText(std::move(rendered), "", 0);
  exitCode = std::move(s.exitCode);
  promptCount = s.promptCount + raw.markersDropped();
  if (exitCode.empty()) exitCode = raw.droppedExitCode();
  std::string out = stripInjectedEcho(std::move(s.text), command, actualCommand);
  out = rewritePromptLine(std::move(out), command, actualCommand);
  out = prependPromptToCommand(std::move(out), command, actualCommand);
  return colorizePrompts(std::move(out));
}

const std::vector<std::string>& execContext::splitProcessed(std::string_view processed) {
  splitOutputLinesInto(processed, &scratchLines);
  return scratchLines;
}

void execContext::updateOutput(Session& s, const std::string& processed) {
  if (processed.empty()) return;
  // The previous lines become the scratch storage of the next split.
  currentLines.swap(scratchLines);
  truncated = req.max_token() > 0;
  if (truncated) truncatedLines = truncateLines(currentLines, req.max_token(), req.truncate_from());
  std::vector<std::string>& snapshot = truncated ? truncatedLines : currentLines;
  v1::Response& resp = update;
  resp.Clear();
  resp.set_type("update");
  resp.set_terminal(s.name());
  resp.set_action_id(req.action_id());
  // The snapshot's strings are lent to the response and taken back after
  // sending: no line is copied for it.
  for (auto& l : snapshot) resp.add_output()->swap(l);
  resp.set_terminal_status("running");
  if (!infoResult.empty() && !resultSent) resp.set_result(infoResult);
  (void)send(resp);
  for (size_t i = 0; i < snapshot.size(); ++i) {
    snapshot[i].swap(*resp.mutable_output(static_cast<int>(i)));
  }
  if (!infoResult.empty()) resultSent = true;
}

std::string execContext::buildResult() const {
  std::string result = (!infoResult.empty() && !resultSent) ? infoResult : std::string();
  if (exitCode.empty() || exitCode == "0") return result;
  if (!result.empty()) result += '\n';
  result += "exit code " + exitCode;
  return result;
}

namespace {

// Keeps a session's queue in blocking mode for the life of one execution.
class consumerAttachment {
 public:
  explicit consumerAttachment(OutputQueue& q) : q_(q) { q_.attachConsumer(); }
  ~consumerAttachment() { q_.detachConsumer(); }
  consumerAttachment(const consumerAttachment&) = delete;
  consumerAttachment& operator=(const consumerAttachment&) = delete;

 private:
  OutputQueue& q_;
};

}  // namespace

bool Session::drainUntilPrompt(std::chrono::nanoseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  const size_t keep = kPromptMarker.size() - 1;
  size_t consumed = 0;
  std::string tail;  // the end of the previous chunk, for a marker split in two
  std::string chunk;
  for (;;) {
    switch (outputChan_->popOne(deadline, &chunk)) {
      case OutputQueue::Status::Timeout:
        logging::Logf("terminal {} drainUntilPrompt: timeout after {} bytes", name_, consumed);
        return false;
      case OutputQueue::Status::Closed:
        logging::Logf("terminal {} drainUntilPrompt: channel closed after {} bytes", name_,
                      consumed);
        return false;
      case OutputQueue::Status::Item:
        break;
    }
    consumed += chunk.size();
    tail += chunk;
    if (tail.find(kPromptMarker) != std::string::npos) {
      logging::Logf("terminal {} drainUntilPrompt: found marker after {} bytes", name_, consumed);
      return true;
    }
    if (tail.size() > keep) tail.erase(0, tail.size() - keep);
  }
}

std::string Session::drainOutputUntilIdle(std::chrono::nanoseconds idle) {
  std::string out;
  std::vector<std::string> batch;
  for (;;) {
    batch.clear();
    if (outputChan_->popAll(Clock::now() + idle, &batch) != OutputQueue::Status::Item) return out;
    for (const auto& c : batch) out += c;
  }
}

namespace {
// A batch this large means output arrives faster than it is rendered.
constexpr size_t kStreamingBatch = 16;
// While output streams, a render waits for this many chunks or this long.
constexpr size_t kCoalesceChunks = OutputQueue::kCapacity / 2;
constexpr auto kCoalesceWait = std::chrono::milliseconds(50);
}  // namespace

void Session::readOutputLoop(execContext& ctx) {
  const auto idle = timings_.commandIdleTimeout;
  auto idleDeadline = Clock::now() + idle;
  bool streaming = false;
  std::vector<std::string> batch;
  for (;;) {
    batch.clear();
    OutputQueue::Status st;
    if (streaming) {
      // Output streams faster than it renders: let up to half the queue
      // gather (the reader keeps reading meanwhile) instead of rendering
      // the whole window again for a few chunks.
      st = outputChan_->popAll(std::min(Clock::now() + kCoalesceWait, idleDeadline), &batch,
                               kCoalesceChunks);
      if (st == OutputQueue::Status::Timeout && Clock::now() < idleDeadline) {
        streaming = false;
        continue;
      }
    } else {
      st = outputChan_->popAll(idleDeadline, &batch);
    }
    if (st == OutputQueue::Status::Timeout) {
      logging::Logf("terminal {} command idle timeout after {}", name_,
                    base::FormatDuration(idle));
      return;
    }
    if (st == OutputQueue::Status::Closed) return;
    idleDeadline = Clock::now() + idle;
    streaming = batch.size() >= kStreamingBatch;

    // Every chunk already waiting is taken and rendered once, so the loop
    // keeps pace with a shell printing at full speed. The batch stops at
    // the chunk that completes the expected prompt markers; what follows it
    // goes back to the queue, as it would have stayed there chunk by chunk.
    size_t batchLen = 0;
    size_t used = 0;
    while (used < batch.size()) {
      ctx.raw.append(batch[used]);
      batchLen += batch[used].size();
      ++used;
      if (ctx.raw.markersSeen() >= ctx.promptThreshold) break;
    }
    if (used < batch.size()) {
      outputChan_->unshift(std::vector<std::string>(std::make_move_iterator(batch.begin() + used),
                                                    std::make_move_iterator(batch.end())));
    }
    ctx.raw.trim();
    outputChan_->recycle(&batch);

    std::string processed = ctx.processRawOutput(ctx.raw.text());
    const std::vector<std::string>& lines = ctx.splitProcessed(processed);
    updateCurrentHistory(ctx.command, lines);
    logging::Logf("terminal {} readOutputLoop: chunk={} buf={} processed_lines={} promptCount={}/{}",
                  name_, batchLen, ctx.raw.size(), lines.size(), ctx.promptCount,
                  ctx.promptThreshold);
    ctx.updateOutput(*this, processed);
    if (ctx.promptCount >= ctx.promptThreshold) return;
  }
}

void Session::ExecuteCommand(v1::Request req, std::string infoResult, SendFn send) {
  touch();
  setRunning(true);

  const std::string command(base::TrimSpace(req.command()));
  if (command.empty()) {
    setRunning(false);
    sendError(req, req.terminal(), "must provide command", send);
    return;
  }
  SafetyVerdict verdict = validateCommandSafety(command);
  if (!verdict.safe) {
    logging::Logf("terminal {} blocked dangerous command: {}", name_, verdict.reason);
    setRunning(false);
    sendError(req, req.terminal(), verdict.reason, send);
    return;
  }
  const std::string directory(base::TrimSpace(req.exec_dir()));
  logging::Logf("terminal run action={} terminal={} command_len={} exec_dir={} raw_command={}",
                base::TrimSpace(req.action_id()), name_, command.size(), directory,
                base::Quote(command));

  bool alreadySynced;
  {
    std::lock_guard<std::mutex> lk(mu_);
    alreadySynced = promptSynced_;
    promptSynced_ = false;
  }

  execContext ctx;
  {
    consumerAttachment attach(*outputChan_);
    bool atPrompt = alreadySynced;
    if (!alreadySynced) atPrompt = drainUntilPrompt(timings_.promptWait);
    std::string pending = drainOutputUntilIdle(timings_.quietPeriod);
    // A first prompt that came just after the prompt wait gave up was
    // swallowed by the drain: the shell is at its prompt all the same.
    if (!atPrompt && pending.find(kPromptMarker) != std::string::npos) atPrompt = true;

    std::string toRun = directory.empty()
                            ? command
                            : "cd " + shellEscapePath(directory) + " && " + command;
    ctx.req = req;
    ctx.command = command;
    ctx.actualCommand = rewriteBackgroundCommand(toRun, name_);
    ctx.infoResult = std::move(infoResult);
    ctx.send = send;
    ctx.cols = getCols();
    ctx.promptThreshold = atPrompt ? 1 : 2;

    base::Error writeErr;
    std::string logPath = backgroundLogPath(ctx.actualCommand);
    if (!logPath.empty()) writeErr = createBackgroundLog(logPath);
    if (!writeErr) {
      std::string full = buildFullCommand(ctx.actualCommand, shellType_);
      auto w = ptmx_->Write(full.data(), full.size());
      writeErr = w.err;
    }
    if (writeErr) {
      setRunning(false);
      sendError(req, req.terminal(), "failed to run command: " + writeErr.text(), send);
      return;
    }

    readOutputLoop(ctx);

    if (ctx.promptCount >= ctx.promptThreshold && ctx.lastSnapshot().empty()) {
      std::string late = drainOutputUntilIdle(timings_.quietPeriod);
      if (!late.empty()) {
        ctx.raw.append(late);  // no cap here
        std::string processed = ctx.processRawOutput(ctx.raw.text());
        ctx.splitProcessed(processed);
        ctx.updateOutput(*this, processed);
        updateCurrentHistory(ctx.command, ctx.currentLines);
      }
    }
  }

  const bool finished = ctx.promptCount >= ctx.promptThreshold;
  // The session is free again before the final response leaves, so a run
  // sent the moment it arrives finds this session idle.
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (finished) promptSynced_ = true;
    running_ = false;
  }
  if (!finished) {
    sendError(req, name_, "terminal closed before command finished", send, ctx.lastSnapshot());
    return;
  }
  v1::Response resp;
  resp.set_type("finish");
  resp.set_terminal(name_);
  resp.set_action_id(req.action_id());
  resp.set_result(ctx.buildResult());
  for (const auto& l : ctx.lastSnapshot()) resp.add_output(l);
  resp.set_terminal_status("idle");
  (void)send(resp);
  logging::Logf("terminal finish action={} terminal={} exit_code={} lines={}",
                base::TrimSpace(req.action_id()), name_, ctx.exitCode, ctx.lastSnapshot().size());
}

}  // namespace terminal
