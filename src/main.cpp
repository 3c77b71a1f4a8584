// Process entry: start-up, the connection loop, and the orderly shutdown.
//
// Fatal start-up errors write one log line and end the process at once with
// status 1; nothing is cleaned up. After a stop signal the connection loop
// returns and the shutdown closes every shell session and the log file, then
// ends the process without running destructors: detached request tasks may
// still be using the objects created here.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "logging/filelog.h"
#include "logging/log.h"
#include "parentwatch/parentwatch.h"
#include "sidecar/options.h"
#include "sidecar/sidecar.h"
#include "terminal/manager.h"
#include "wsurl/wsurl.h"

namespace {

[[noreturn]] void fatal(std::string_view msg) {
  logging::Line(msg);
  ::_exit(1);
}

void writeStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(2, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// SIGINT and SIGTERM turned into a stop request. Both stay blocked in every
// thread; one watcher thread takes them with sigwait. The first one requests
// the stop, later ones do nothing until the default actions are restored.
class StopSignals {
 public:
  std::stop_token token() const { return source_.get_token(); }

  // Blocks the two signals in the calling (main) thread, so every thread
  // started after this inherits the block, and starts the watcher.
  base::Error Install() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    base::Error err;
    try {
      std::thread([this] { watch(); }).detach();
    } catch (const std::exception& e) {
      err = base::Error::Msg(e.what());
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return err;
  }

  // Gives both signals their default action back: the main thread unblocks
  // them, and one the watcher still takes is raised again for it.
  void Restore() {
    restored_.store(true);
    pthread_sigmask(SIG_UNBLOCK, &set_, nullptr);
  }

 private:
  void watch() {
    for (;;) {
      int sig = 0;
      if (sigwait(&set_, &sig) != 0) continue;
      if (restored_.load()) {
        ::kill(::getpid(), sig);
        continue;
      }
      source_.request_stop();
    }
  }

  sigset_t set_;
  std::stop_source source_;
  std::atomic<bool> restored_{false};
};

int run(int argc, char** argv) {
  // 1. The command line.
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const char* program = argc > 0 ? argv[0] : "sidecar";
  sidecar::ParseOutcome parsed = sidecar::ParseOptions(args, program);
  if (parsed.kind != sidecar::ParseOutcome::Kind::kOk) {
    writeStderr(parsed.message);
    return parsed.exitStatus();
  }
  const sidecar::Options& opts = parsed.options;

  // 2, 3. The shared folder, links followed.
  if (opts.sharedFolder.empty()) fatal("--shared-folder is required");
  struct stat st;
  if (::stat(opts.sharedFolder.c_str(), &st) != 0) {
    int e = errno;
    fatal("shared folder invalid: " + base::Error::PathOp("stat", opts.sharedFolder, e).text());
  }
  if (!S_ISDIR(st.st_mode)) fatal("shared folder is not a directory: " + opts.sharedFolder);

  // 4, 5. File logging; without it standard error is the only destination.
  base::Result<logging::LogFile> logFile = logging::Setup(opts.logDir);
  if (!logFile.ok()) {
    logging::Logf("warning: file logging unavailable: {}", logFile.err.text());
  } else {
    logging::Logf("logging to {}", logFile.value.path);
  }
  logging::Line("sidecar starting");

  // 6. The parent watch.
  parentwatch::StartFromEnv("PARENT_PID");

  // 7, 8. The server URL.
  base::Result<std::string> wsURL = wsurl::Normalize(opts.ws, "/sidecar");
  if (!wsURL.ok()) fatal("ws url invalid: " + wsURL.err.text());
  logging::Logf("shared folder: {}", opts.sharedFolder);
  logging::Logf("ws url: {}", wsURL.value);

  // 9. Stop signals. Never destroyed: its watcher thread runs to the end.
  auto* signals = new StopSignals();
  if (base::Error err = signals->Install()) fatal("cannot watch stop signals: " + err.text());

  // 10-13. The terminal manager and the sidecar object, alive until the
  // process ends (the object is never destroyed on purpose).
  std::shared_ptr<terminal::Manager> manager = terminal::Manager::NewManager(opts.sharedFolder);
  std::string folderName = sidecar::folderNameFromPath(opts.sharedFolder);
  auto* sc = new sidecar::Sidecar(opts.sharedFolder, manager, wsURL.value, folderName);
  logging::Logf("registering mount folder: {}", folderName);

  // 14. The connection loop; returns only after a stop request.
  sc->runWithReconnect(signals->token());

  // 15. Shutdown.
  logging::Line("sidecar shutting down");
  manager->Close();
  signals->Restore();
  if (logFile.ok()) logging::CloseLogFile(logFile.value);
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    fatal(std::string("unexpected failure: ") + e.what());
  } catch (...) {
    fatal("unexpected failure");
  }
}
