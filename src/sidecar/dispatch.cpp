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
// queues jobs beyond it, and shrinks when threads stay idle.
class TaskPool {
 public:
  TaskPool(size_t maxThreads, std::function<void()> onIdle)
      : max_(maxThreads), onIdle_(std::move(onIdle)) {}

  // Never waits for a job to run: queues it and wakes or starts a worker.
  void Submit(std::function<void()> job) {
    bool spawn = false;
    {
      std::lock_guard<std::mutex> lk(mu_);
      q_.push_back(std::move(job));
      if (q_.size() > idle_ && threads_ < max_) {
        threads_++;
        spawn = true;
      }
    }
    cv_.notify_one();
    if (!spawn) return;
    try {
      std::thread([this] { workerLoop(); }).detach();
    } catch (const std::exception& e) {
      size_t left;
      {
        std::lock_guard<std::mutex> lk(mu_);
        left = --threads_;
      }
      logging::Logf("file request thread start failed: {}", e.what());
      // With no worker at all the queue would never move: serve it here.
      if (left == 0) drainInline();
    }
  }

  RequestPoolStats Stats() {
    std::lock_guard<std::mutex> lk(mu_);
    return RequestPoolStats{threads_, q_.size(), max_};
  }

 private:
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
        job = std::move(q_.front());
        q_.pop_front();
      }
      run(job);
    }
  }

  void workerLoop() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (!q_.empty()) {
        std::function<void()> job = std::move(q_.front());
        q_.pop_front();
        lk.unlock();
        run(job);
        lk.lock();
        continue;
      }
      idle_++;
      bool woke = cv_.wait_for(lk, kIdleTimeout, [this] { return !q_.empty(); });
      idle_--;
      if (!woke) {
        bool last = --threads_ == 0;
        lk.unlock();
        if (last && onIdle_) onIdle_();
        return;
      }
    }
  }

  const size_t max_;
  const std::function<void()> onIdle_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  size_t threads_ = 0;
  size_t idle_ = 0;
};

void releaseIdleMemory() {
  dropReadBuffers();
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

// Process-wide and never destroyed: detached workers may run until exit.
TaskPool& filePool() {
  static TaskPool* p = new TaskPool(kFileThreads, releaseIdleMemory);
  return *p;
}

TaskPool& controlPool() {
  static TaskPool* p = new TaskPool(kControlThreads, nullptr);
  return *p;
}

std::string trimmed(const std::string& s) { return std::string(base::TrimSpace(s)); }

}  // namespace

RequestPoolStats fileRequestPoolStats() { return filePool().Stats(); }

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
