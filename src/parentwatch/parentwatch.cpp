/*
 * Watches a host process whose pid comes from an environment variable and exits this process with
 * status 0 once that pid can no longer be signalled. StartFromEnv reads the variable, ParsePid
 * filters it, and startWatcher starts a detached thread that calls isAlive every two seconds.
 */
#include "parentwatch/parentwatch.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "logging/log.h"

namespace parentwatch {

std::optional<long long> ParsePid(std::string_view value) {
  if (value.empty()) return std::nullopt;
  bool negative = false;
  if (value[0] == '+' || value[0] == '-') {
    negative = value[0] == '-';
    value.remove_prefix(1);
  }
  // Rejects a second sign, as in "+-7", which from_chars would otherwise read as a negative
  // number.
  if (value.empty() || value[0] < '0' || value[0] > '9') return std::nullopt;
  long long n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // Trailing text ("42x") or a value beyond long long fails here.
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  // "1", "0" and "-42" all end here, so init and invalid pids are never watched.
  if (negative || n <= 1) return std::nullopt;
  return n;
}

void StartFromEnv(const std::string& envKey) {
  const char* v = std::getenv(envKey.c_str());
  if (v == nullptr) return;
  if (auto pid = ParsePid(v)) startWatcher(*pid);
}

void startWatcher(long long pid) {
  // The task is created with every signal blocked, so a stop signal is never
  // delivered to it, whatever the rest of the process does with them.
  sigset_t all, old;
  sigfillset(&all);
  // The new thread inherits this full mask; the caller's own mask is put back once the thread
  // exists.
  pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    std::thread([pid] {
      try {
        for (;;) {
          std::this_thread::sleep_for(std::chrono::seconds(2));
          if (!isAlive(pid)) {
            logging::Logf("parent process {} exited, shutting down", pid);
            ::_exit(0);
          }
        }
      } catch (...) {
        logging::Line("parent watch stopped: unexpected failure");
      }
    }).detach();
  } catch (const std::exception& e) {
    logging::Logf("parent watch not started: {}", e.what());
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

bool isAlive(long long pid) {
  if (pid <= 1) return false;
  // A larger value would change when cast to pid_t.
  if (pid > static_cast<long long>(INT32_MAX)) return false;  // not a pid_t
  // Signal 0 sends nothing; kill fails both for a missing process and for one we may not signal.
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

}  // namespace parentwatch
