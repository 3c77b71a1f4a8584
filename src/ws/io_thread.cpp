/*
 * Runs one io_context on a single detached thread, made on the first call to IoContext and never
 * deleted. The work guard keeps run() from returning when no work is queued, and the loop calls
 * run() again after any exception escapes it.
 */
#include "ws/io_thread.h"

#include <boost/asio/executor_work_guard.hpp>
#include <exception>
#include <thread>

#include "logging/log.h"

namespace ws {

namespace {

struct IoThread {
  boost::asio::io_context ioc{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{ioc.get_executor()};

  IoThread() {
    std::thread([this] {
      for (;;) {
        try {
          ioc.run();
          return;
        } catch (const std::exception& e) {
          logging::Logf("ws io thread: unexpected exception: {}", e.what());
        } catch (...) {
          logging::Logf("ws io thread: unexpected exception");
        }
      }
    }).detach();
  }
};

}  // namespace

boost::asio::io_context& IoContext() {
  // Never destroyed: connections and their handlers may outlive main().
  static IoThread* t = new IoThread();
  return t->ioc;
}

}  // namespace ws
