// File request dispatch: every sandbox request runs as its own job on a task
// pool, is answered with exactly one response as soon as its work is done,
// and leaves a start and a done line in the log.
//
// Two pools serve the jobs. File operations go to a pool that grows on
// demand up to kFileThreads threads and queues beyond that (nothing is ever
// dropped); requests that never touch the file system (ping, unserved
// payloads) go to a small pool of their own, so a ping is answered even while
// every file thread waits on a slow disk. Idle threads end after a while, and
// the last one to go releases the cached read buffers.
#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <algorithm>
#include <functional>
#include <mutex>
#include <new>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "base/duration.h"
#include "base/strings.h"
#include "logging/log.h"
#include "sidecar/files.h"
#include "sidecar/sidecar.h"

namespace sidecar {

namespace sb = sandbox::v1;

namespace {

constexpr size_t kFileThreads = 64;
constexpr size_t kControlThreads = 2;
constexpr std::chrono::seconds kIdleTimeout{2};

// A pool of detached worker threads that grows on demand up to a bound,
// queues jobs beyond it (never dropping one), and shrinks when threads stay
// idle.
//
// Waking a sleeping thread costs a context switch, which on a busy connection
// is a large share of a quick request. So a new job wakes (or starts) a
// worker only while fewer than `eager` workers are running; otherwise it
// waits in the queue for a running worker, which takes the next job as soon
// as it finishes one. A running worker may block for a long time (a slow
// disk): a monitor looks every millisecond while the pool is busy and adds
// a worker, up to the bound, whenever jobs are queued but none has been taken
// for longer than kStallAfter.
class TaskPool {
 public:
  TaskPool(size_t maxThreads, size_t eager, std::function<void()> onIdle)
      : max_(maxThreads), eager_(std::min(eager, maxThreads)), onIdle_(std::move(onIdle)) {}

  // Never waits for a job to run: queues it and wakes or starts a worker.
  void Submit(std::function<void()> job) {
    bool wake = false, spawn = false, wakeMonitor = false, startMonitor = false;
    auto now = Clock::now();
    {
      std::lock_guard<std::mutex> lk(mu_);
      q_.push_back(Job{std::move(job), now});
      lastSubmit_ = now;
      if (running_ < eager_) addWorker(&wake, &spawn);
      if (eager_ < max_) {
        if (!monitorStarted_) {
          monitorStarted_ = true;
          startMonitor = true;
        } else if (monitorCold_) {
          monitorCold_ = false;
          wakeMonitor = true;
        }
      }
    }
    if (wake) cv_.notify_one();
    if (wakeMonitor) monitorCv_.notify_one();
    if (startMonitor) startThread([this] { monitorLoop(); }, false);
    if (spawn) startThread([this] { workerLoop(); }, true);
  }

  RequestPoolStats Stats() {
    std::lock_guard<std::mutex> lk(mu_);
    return RequestPoolStats{threads_, q_.size(), max_};
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kStallAfter = std::chrono::milliseconds(2);
  static constexpr auto kMonitorTick = std::chrono::milliseconds(1);
  static constexpr auto kMonitorCooling = std::chrono::milliseconds(100);

  struct Job {
    std::function<void()> fn;
    Clock::time_point queued;
  };

  // Under mu_: lets one more worker run, waking an idle one or starting a
  // new one (the caller starts it after unlocking).
  bool addWorker(bool* wake, bool* spawn) {
    if (idle_ > tokens_) {
      tokens_++;
      running_++;
      *wake = true;
      return true;
    }
    if (threads_ < max_) {
      threads_++;
      running_++;
      *spawn = true;
      return true;
    }
    return false;
  }

  void startThread(std::function<void()> body, bool worker) {
    try {
      std::thread(std::move(body)).detach();
      return;
    } catch (const std::exception& e) {
      logging::Logf("file request thread start failed: {}", e.what());
    }
    if (!worker) {
      std::lock_guard<std::mutex> lk(mu_);
      monitorStarted_ = false;
      return;
    }
    bool none;
    {
      std::lock_guard<std::mutex> lk(mu_);
      threads_--;
      running_--;
      none = threads_ == 0;
    }
    // With no worker at all the queue would never move: serve it here.
    if (none) drainInline();
  }

  static void run(std::function<void()>& job) {
    try {
      job();
    } catch (const std::exception& e) {
      logging::Logf("file request task failed: {}", e.what());
    } catch (...) {
      logging::Line("file request task failed");
    }
    job = nullptr;
  }

  void drainInline() {
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard<std::mutex> lk(mu_);
        if (q_.empty() || threads_ > 0) return;
        job = std::move(q_.front().fn);
        q_.pop_front();
      }
      run(job);
    }
  }

  void workerLoop() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (!q_.empty()) {
        std::function<void()> job = std::move(q_.front().fn);
        q_.pop_front();
        lastTaken_ = Clock::now();
        lk.unlock();
        run(job);
        lk.lock();
        continue;
      }
      running_--;
      idle_++;
      bool woke = cv_.wait_for(lk, kIdleTimeout, [this] { return tokens_ > 0; });
      idle_--;
      if (woke) {
        tokens_--;  // running_ was counted by whoever woke us
        continue;
      }
      bool last = --threads_ == 0;
      lk.unlock();
      if (last && onIdle_) onIdle_();
      return;
    }
  }

  void monitorLoop() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (monitorCold_) {
        monitorCv_.wait(lk, [this] { return !monitorCold_; });
        continue;
      }
      monitorCv_.wait_for(lk, kMonitorTick);
      auto now = Clock::now();
      if (!q_.empty() && now - std::max(lastTaken_, q_.front().queued) > kStallAfter) {
        // Every running worker is busy with something slow: add a worker.
        size_t add = 1;
        bool wake = false, spawn = false;
        size_t spawns = 0, wakes = 0;
        for (size_t i = 0; i < add; i++) {
          wake = spawn = false;
          if (!addWorker(&wake, &spawn)) break;
          wakes += wake;
          spawns += spawn;
        }
        lk.unlock();
        for (size_t i = 0; i < wakes; i++) cv_.notify_one();
        for (size_t i = 0; i < spawns; i++) startThread([this] { workerLoop(); }, true);
        lk.lock();
      } else if (q_.empty() && now - lastSubmit_ > kMonitorCooling) {
        monitorCold_ = true;
      }
    }
  }

  const size_t max_;
  const size_t eager_;
  const std::function<void()> onIdle_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable monitorCv_;
  std::deque<Job> q_;
  size_t threads_ = 0;  // live workers
  size_t running_ = 0;  // workers not waiting idle (or woken and on their way)
  size_t idle_ = 0;     // workers waiting for a token
  size_t tokens_ = 0;   // wake permits handed to idle workers
  Clock::time_point lastSubmit_{};
  Clock::time_point lastTaken_{};  // when a worker last took a job
  bool monitorStarted_ = false;
  bool monitorCold_ = false;
};

// Workers woken at once for new jobs: one per processor, at least two.
size_t eagerThreads() {
  unsigned n = std::thread::hardware_concurrency();
  return std::max<size_t>(2, n);
}

// While requests flow, freed memory stays with the process: large messages
// (4 MiB ranges and up) are then served from memory already touched instead
// of fresh pages, each of which costs a fault on first use. The allocator's
// own thresholds would give those pages back between two messages. When the
// file pool goes idle, releaseIdleMemory hands everything back at once.
void keepFreedMemoryWhileBusy() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  // One arena for the request threads: the idle trim can give back the
  // top of the main arena only, not that of per-thread arenas.
  mallopt(M_ARENA_MAX, 1);
#endif
}

void releaseIdleMemory() {
  dropReadBuffers();
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

// Process-wide and never destroyed: detached workers may run until exit.
TaskPool& filePool() {
  static TaskPool* p =
      (keepFreedMemoryWhileBusy(), new TaskPool(kFileThreads, eagerThreads(), releaseIdleMemory));
  return *p;
}

TaskPool& controlPool() {
  static TaskPool* p = new TaskPool(kControlThreads, kControlThreads, nullptr);
  return *p;
}

std::string trimmed(const std::string& s) { return std::string(base::TrimSpace(s)); }

}  // namespace

RequestPoolStats fileRequestPoolStats() { return filePool().Stats(); }

void runOnFilePool(std::function<void()> job) { filePool().Submit(std::move(job)); }

bool isControlRequest(const sb::Request& req) {
  switch (req.payload_case()) {
    case sb::Request::kPing:
    case sb::Request::kMount:
    case sb::Request::PAYLOAD_NOT_SET:
      return true;
    default:
      return false;
  }
}

std::string sandboxRequestType(const sb::Request& req) {
  switch (req.payload_case()) {
    case sb::Request::kPing: return "ping";
    case sb::Request::kStat: return "stat";
    case sb::Request::kReadDir: return "readdir";
    case sb::Request::kReadFile: return "readfile";
    case sb::Request::kWriteFile: return "writefile";
    case sb::Request::kCreateFile: return "createfile";
    case sb::Request::kMkDir: return "mkdir";
    case sb::Request::kRemove: return "remove";
    case sb::Request::kRename: return "rename";
    case sb::Request::kTruncate: return "truncate";
    case sb::Request::kMount: return "mount";
    default: return "unknown";
  }
}

std::string sandboxRequestDetail(const sb::Request& req) {
  switch (req.payload_case()) {
    case sb::Request::kPing:
      return "message=" + trimmed(req.ping().message());
    case sb::Request::kStat:
      return "path=" + req.stat().path();
    case sb::Request::kReadDir:
      return "path=" + req.read_dir().path();
    case sb::Request::kReadFile: {
      const auto& r = req.read_file();
      return fmt::format("path={} offset={} size={}", r.path(), r.offset(), r.size());
    }
    case sb::Request::kWriteFile: {
      const auto& r = req.write_file();
      return fmt::format("path={} offset={} size={}", r.path(), r.offset(), r.data().size());
    }
    case sb::Request::kCreateFile:
      return fmt::format("path={} mode={}", req.create_file().path(),
                         base::Octal(req.create_file().mode()));
    case sb::Request::kMkDir:
      return fmt::format("path={} mode={}", req.mk_dir().path(), base::Octal(req.mk_dir().mode()));
    case sb::Request::kRemove:
      return fmt::format("path={} is_dir={}", req.remove().path(), req.remove().is_dir());
    case sb::Request::kRename:
      return fmt::format("from={} to={}", req.rename().from_path(), req.rename().to_path());
    case sb::Request::kTruncate:
      return fmt::format("path={} size={}", req.truncate().path(), req.truncate().size());
    case sb::Request::kMount:
      return "folder=" + trimmed(req.mount().folder_name());
    default:
      return "detail=unavailable";
  }
}

std::string sandboxResponseSummary(const sb::Response& resp) {
  switch (resp.payload_case()) {
    case sb::Response::kPing:
      return "ping message=" + trimmed(resp.ping().message());
    case sb::Response::kStat: {
      const auto& info = resp.stat().info();
      return fmt::format("stat is_dir={} size={} mode={}", info.is_dir(), info.size(),
                         base::Octal(info.mode()));
    }
    case sb::Response::kReadDir:
      return fmt::format("readdir entries={}", resp.read_dir().entries_size());
    case sb::Response::kReadFile:
      return fmt::format("readfile offset={} size={}", resp.read_file().offset(),
                         resp.read_file().data().size());
    case sb::Response::kWriteFile:
      return fmt::format("writefile bytes_written={}", resp.write_file().bytes_written());
    case sb::Response::kCreateFile: return "createfile ok";
    case sb::Response::kMkDir: return "mkdir ok";
    case sb::Response::kRemove: return "remove ok";
    case sb::Response::kRename: return "rename ok";
    case sb::Response::kTruncate: return "truncate ok";
    case sb::Response::kError:
      return fmt::format("error code={} message={}", resp.error().code(), resp.error().message());
    case sb::Response::kMount:
      return "mount mount_path=" + resp.mount().mount_path();
    default:
      return "unknown";
  }
}

std::string requestStartLine(const std::string& id, const std::string& type,
                             const std::string& detail) {
  return fmt::format("sandbox request start: id={} type={} detail={}", id, type, detail);
}

std::string requestDoneLine(const std::string& id, const std::string& type,
                            const std::string& detail, const std::string& summary,
                            std::chrono::nanoseconds duration) {
  return fmt::format("sandbox request done: id={} type={} detail={} response={} duration={}", id,
                     type, detail, summary, base::FormatDuration(duration));
}

std::string requestSendFailedLine(const std::string& id, const std::string& type,
                                  const std::string& detail, const std::string& summary,
                                  std::chrono::nanoseconds duration, const base::Error& err) {
  return fmt::format(
      "sandbox request send failed: id={} type={} detail={} response={} duration={} err={}", id,
      type, detail, summary, base::FormatDuration(duration), err.text());
}

namespace {

sb::Response buildResponse(Sidecar& s, const sb::Request& req) {
  const std::string& id = req.id();
  switch (req.payload_case()) {
    case sb::Request::kPing: {
      sb::Response resp;
      resp.set_id(id);
      resp.mutable_ping()->set_message("pong");
      return resp;
    }
    case sb::Request::kStat: return s.handleStat(id, req.stat());
    case sb::Request::kReadDir: return s.handleReadDir(id, req.read_dir());
    case sb::Request::kReadFile: return s.handleReadFile(id, req.read_file());
    case sb::Request::kWriteFile: return s.handleWriteFile(id, req.write_file());
    case sb::Request::kCreateFile: return s.handleCreateFile(id, req.create_file());
    case sb::Request::kMkDir: return s.handleMkDir(id, req.mk_dir());
    case sb::Request::kRemove: return s.handleRemove(id, req.remove());
    case sb::Request::kRename: return s.handleRename(id, req.rename());
    case sb::Request::kTruncate: return s.handleTruncate(id, req.truncate());
    default: return errorResponse(id, errInvalidPath());  // mount, or no payload
  }
}

}  // namespace

void Sidecar::handleRequest(const sb::Request& req) {
  const std::string& id = req.id();
  std::string type = sandboxRequestType(req);
  std::string detail = sandboxRequestDetail(req);
  auto start = std::chrono::steady_clock::now();
  logging::Line(requestStartLine(id, type, detail));

  sb::Response resp;
  try {
    resp = buildResponse(*this, req);
  } catch (const std::bad_alloc&) {
    resp = errorResponse(id, base::Error::Sys(ENOMEM));
  } catch (const std::exception& e) {
    resp = errorResponse(id, base::Error::Msg(e.what()));
  }

  base::Error err = sendSandboxResponse(resp);
  std::string summary = sandboxResponseSummary(resp);
  auto elapsed = std::chrono::steady_clock::now() - start;
  if (err) {
    logging::Line(requestSendFailedLine(id, type, detail, summary, elapsed, err));
  } else {
    logging::Line(requestDoneLine(id, type, detail, summary, elapsed));
  }
  if (resp.has_read_file()) giveReadBuffer(std::move(*resp.mutable_read_file()->mutable_data()));
}

void Sidecar::dispatchSandboxRequest(sb::Request req) {
  TaskPool& pool = isControlRequest(req) ? controlPool() : filePool();
  pool.Submit([this, req = std::move(req)] { handleRequest(req); });
}

}  // namespace sidecar
