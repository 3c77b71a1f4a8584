// Session record, its two tasks, accessors, writes and closing.
#include "terminal/session.h"

#include <exception>
#include <thread>

#include "base/duration.h"
#include "base/strings.h"
#include "logging/log.h"

namespace terminal {

// Builds the record only; neither task runs until startTasks, which newSessionWithHandle calls
// right after. The access time starts at construction, and the output queue gets
// OutputQueue::kCapacity.
Session::Session(std::string name, std::shared_ptr<PtyHandle> ptmx, std::string shellType,
                 sessionTimings timings)
    : name_(std::move(name)),
      ptmx_(std::move(ptmx)),
      outputChan_(std::make_shared<OutputQueue>(OutputQueue::kCapacity)),
      shellType_(std::move(shellType)),
      timings_(timings),
      lastAccess_(Clock::now()),
      wg_(std::make_shared<taskGroup>()) {}

// ---- accessors ----------------------------------------------------------

int Session::getCols() const {
  std::lock_guard<std::mutex> lk(mu_);
  // cols_ starts at kSessionCols (500); a stored value of 0 or below is reported as 80.
  return cols_ > 0 ? cols_ : 80;
}

bool Session::IsRunning() const {
  std::lock_guard<std::mutex> lk(mu_);
  return running_;
}

void Session::setRunning(bool running) {
  std::lock_guard<std::mutex> lk(mu_);
  running_ = running;
}

void Session::touch() {
  std::lock_guard<std::mutex> lk(mu_);
  lastAccess_ = Clock::now();
}

Session::Clock::time_point Session::lastAccess() const {
  std::lock_guard<std::mutex> lk(mu_);
  return lastAccess_;
}

void Session::setLastAccess(Clock::time_point t) {
  std::lock_guard<std::mutex> lk(mu_);
  lastAccess_ = t;
}

// Both values are read under one lock, so they come from the same moment, which two separate
// accessor calls would not guarantee.
std::pair<Session::Clock::time_point, bool> Session::activity() const {
  std::lock_guard<std::mutex> lk(mu_);
  return {lastAccess_, running_};
}

bool Session::isClosed() const {
  std::lock_guard<std::mutex> lk(mu_);
  return closed_;
}

bool Session::promptSynced() const {
  std::lock_guard<std::mutex> lk(mu_);
  return promptSynced_;
}

// ---- writes and signals -------------------------------------------------

void Session::writePTY(std::string_view text) { writePTYBytes(text); }

void Session::writePTYBytes(std::string_view bytes) {
  // With no handle the write is dropped; write errors are only logged, never returned to the
  // caller.
  if (!ptmx_) return;
  auto r = ptmx_->Write(bytes.data(), bytes.size());
  if (!r.ok()) logging::Logf("terminal {} pty write failed: {}", name_, r.err.text());
}

// ---- tasks ----------------------------------------------------------------

void Session::enqueueOutputChunk(std::string_view bytes) { outputChan_->pushBytes(bytes); }

// Reads up to 1024 bytes at a time; bytes returned together with an error are queued before the
// error ends the loop. EOF ends it silently, other errors are logged, and closing the queue
// afterwards tells consumers no more output will come.
void Session::readerTask() {
  char buf[1024];
  for (;;) {
    ReadResult r = ptmx_->Read(buf, sizeof buf);
    if (r.n > 0) enqueueOutputChunk(std::string_view(buf, r.n));
    if (r.err) {
      if (!r.err.Is(errEOF())) logging::Logf("terminal {} read error: {}", name_, r.err.text());
      break;
    }
  }
  outputChan_->close();
}

// Blocks until the shell process ends, logs a non-nil exit error, then closes the handle whatever
// the result.
void Session::exitWaiter() {
  base::Error err = ptmx_->Wait();
  if (err) logging::Logf("terminal {} exited: {}", name_, err.text());
  (void)ptmx_->Close();
}

// Decrements under the group lock, then wakes every waiter so waitTasks re-checks its predicate.
void Session::finishTask() {
  {
    std::lock_guard<std::mutex> lk(wg_->m);
    --wg_->running;
  }
  wg_->cv.notify_all();
}

// Both tasks are counted before either thread starts, so waitTasks cannot see zero between the two
// starts. Each thread holds `self`, keeping the session alive until its task ends;
// shared_from_this requires the session to be owned by a shared_ptr. A reader that throws still
// closes the queue so consumers are not left waiting.
base::Error Session::startTasks() {
  {
    std::lock_guard<std::mutex> lk(wg_->m);
    wg_->running += 2;
  }
  auto self = shared_from_this();
  // Counts threads actually created, so the catch below calls finishTask once for each task that
  // never started.
  int started = 0;
  try {
    std::thread([self] {
      try {
        self->readerTask();
      } catch (const std::exception& e) {
        logging::Logf("terminal {} read error: {}", self->name_, e.what());
        self->outputChan_->close();
      } catch (...) {
        self->outputChan_->close();
      }
      self->finishTask();
    }).detach();
    ++started;
    std::thread([self] {
      try {
        self->exitWaiter();
      } catch (const std::exception& e) {
        logging::Logf("terminal {} exited: {}", self->name_, e.what());
      } catch (...) {
      }
      self->finishTask();
    }).detach();
    ++started;
  } catch (const std::exception& e) {
    // Count out the task that never started; the caller kills the shell,
    // which ends the one that did.
    for (int i = started; i < 2; ++i) finishTask();
    return base::Error::Msg(std::string("cannot start session task: ") + e.what());
  }
  return {};
}

bool Session::waitTasks(std::chrono::nanoseconds timeout) {
  std::unique_lock<std::mutex> lk(wg_->m);
  return wg_->cv.wait_for(lk, timeout, [&] { return wg_->running <= 0; });
}

// Only the first call proceeds; the flag is set under the lock, so later calls return at once. The
// queue stops blocking before the shell is killed so a reader stuck on a full queue can finish.
// The wait for the tasks is bounded by closeWait, and a timeout is only logged.
void Session::close() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return;
    closed_ = true;
    running_ = false;
  }
  // A reader waiting for room in the queue must not keep the session alive.
  outputChan_->stopBlocking();
  if (ptmx_) {
    (void)ptmx_->Kill();
    base::Error err = ptmx_->Close();
    if (err) logging::Logf("terminal {} ptmx close failed: {}", name_, err.text());
  }
  if (!waitTasks(timings_.closeWait)) {
    logging::Logf("terminal {} close wait timeout after {}", name_,
                  base::FormatDuration(timings_.closeWait));
  }
}

// ---- creation ----------------------------------------------------------

base::Result<std::shared_ptr<Session>> newSessionWithHandle(const std::string& name,
                                                            std::shared_ptr<PtyHandle> handle,
                                                            const std::string& shellType,
                                                            const sessionTimings& timings) {
  // If construction throws or a task fails to start, the handle is killed and closed so the shell
  // does not outlive the failed creation.
  std::shared_ptr<Session> s;
  try {
    s = std::make_shared<Session>(name, handle, shellType, timings);
  } catch (const std::exception& e) {
    (void)handle->Kill();
    (void)handle->Close();
    return base::Result<std::shared_ptr<Session>>(
        base::Error::Msg(std::string("cannot create session: ") + e.what()));
  }
  base::Error err = s->startTasks();
  if (err) {
    (void)handle->Kill();
    (void)handle->Close();
    return base::Result<std::shared_ptr<Session>>(err);
  }
  return base::Result<std::shared_ptr<Session>>(std::move(s));
}

base::Result<std::shared_ptr<Session>> newSession(const std::string& name,
                                                  const std::string& workDir,
                                                  const sessionTimings& timings) {
  shellCfg cfg = resolveShellConfig();
  ptyCommand cmd;
  cmd.path = cfg.path;
  cmd.args = cfg.args;
  // A workDir of only white space leaves cmd.dir unset.
  if (!base::TrimSpace(workDir).empty()) cmd.dir = workDir;
  cmd.env = mergeEnv(processEnviron(), cfg.env);

  auto started = startPTY(cmd);
  if (!started.ok()) return base::Result<std::shared_ptr<Session>>(started.err);
  std::shared_ptr<PtyHandle> handle = std::move(started.value);

  // A failed resize to 24 rows by 500 columns or a failed initCmd write is only logged; the
  // session is still created.
  base::Error err = handle->Setsize(kSessionRows, kSessionCols);
  if (err) logging::Logf("terminal {} initial pty resize failed: {}", name, err.text());
  if (!cfg.initCmd.empty()) {
    auto w = handle->Write(cfg.initCmd.data(), cfg.initCmd.size());
    if (!w.ok()) logging::Logf("terminal {} initCmd failed: {}", name, w.err.text());
  }
  return newSessionWithHandle(name, std::move(handle), cfg.shellType, timings);
}

}  // namespace terminal
