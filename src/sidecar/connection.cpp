// The connection loop: dial with a growing delay, give up after 20 minutes
// without a connection, greet every new connection (ping, then mount), read
// and route messages, and the one serialised writer for everything we send.
#include <google/protobuf/io/coded_stream.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <mutex>

#include "base/duration.h"
#include "base/strings.h"
#include "logging/log.h"
#include "sidecar/connection.h"
#include "sidecar/sidecar.h"

namespace sidecar {

namespace {

using std::chrono::seconds;
using Clock = ConnectionHooks::Clock;

// The first retry waits 1 s, and the wait doubles after each failed dial: 1, 2, 4, 8, 16, 30, 30
// seconds.
constexpr seconds kFirstDelay{1};
constexpr seconds kMaxDelay{30};
// Measured from the start of the current disconnected period, not from process start.
constexpr seconds kGiveUpAfter{1200};
constexpr int kGiveUpExitCode = 1012;

// The low three bits hold wire type 2 (length-delimited); field 1 gives (1 << 3) | 2 = 10.
constexpr uint32_t lengthDelimitedTag(int field) { return (static_cast<uint32_t>(field) << 3) | 2; }

// Writes outerTag(len(innerTag(len(msg) msg)) ...) into one buffer: the
// bytes of an envelope whose only member is an envelope whose only member is
// `msg`, with no intermediate copy of `msg`.
template <typename M>
base::Result<std::string> encodeNested(const M& msg, int outerField, int innerField) {
  using google::protobuf::io::CodedOutputStream;
  // ByteSizeLong also caches the sizes that SerializeWithCachedSizesToArray relies on, so it must
  // run before the write below.
  const size_t n = msg.ByteSizeLong();
  const uint32_t innerTag = lengthDelimitedTag(innerField);
  const uint32_t outerTag = lengthDelimitedTag(outerField);
  // Example: a 300-byte message in fields 1 and 1 gives innerLen = 1 + 2 + 300 = 303 and total = 1
  // + 2 + 303 = 306.
  const size_t innerLen = CodedOutputStream::VarintSize32(innerTag) + CodedOutputStream::VarintSize64(n) + n;
  const size_t total =
      CodedOutputStream::VarintSize32(outerTag) + CodedOutputStream::VarintSize64(innerLen) + innerLen;
  // Protobuf sizes are int, so larger totals are refused before any buffer is allocated.
  if (total > static_cast<size_t>(INT_MAX)) {
    return base::Error::Msg("proto: message too large to encode (" + std::to_string(total) + " bytes)");
  }
  std::string out;
  out.resize(total);
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  p = CodedOutputStream::WriteTagToArray(outerTag, p);
  p = CodedOutputStream::WriteVarint64ToArray(innerLen, p);
  p = CodedOutputStream::WriteTagToArray(innerTag, p);
  p = CodedOutputStream::WriteVarint64ToArray(n, p);
  uint8_t* end = msg.SerializeWithCachedSizesToArray(p);
  // The bytes written differ from the cached size, so the message was modified between
  // ByteSizeLong and serialisation.
  if (end != reinterpret_cast<uint8_t*>(out.data()) + total) {
    return base::Error::Msg("proto: message changed while it was encoded");
  }
  return out;
}

// The predicate is never true and nothing notifies, so the wait ends only on timeout or on the
// stop request.
bool defaultWaitFor(Clock::duration d, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lk(m);
  cv.wait_for(lk, stop, d, [] { return false; });
  return !stop.stop_requested();
}

// Heap-allocated and never deleted, so no destructor runs at exit while another thread may still
// lock it.
std::mutex& hooksMutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}

ConnectionHooks& hooksStorage() {
  static ConnectionHooks* h = new ConnectionHooks(DefaultConnectionHooks());
  return *h;
}

// Returns a copy, so the caller uses its hooks without holding the lock, and a later
// SetConnectionHooks leaves that copy unchanged.
ConnectionHooks currentHooks() {
  std::lock_guard<std::mutex> lk(hooksMutex());
  return hooksStorage();
}

}  // namespace

base::Result<std::string> EncodeSandboxRequest(const sandbox::v1::Request& req) {
  return encodeNested(req, bridge::v1::Envelope::kSandboxFieldNumber,
                      sandbox::v1::Envelope::kRequestFieldNumber);
}

base::Result<std::string> EncodeSandboxResponse(const sandbox::v1::Response& resp) {
  return encodeNested(resp, bridge::v1::Envelope::kSandboxFieldNumber,
                      sandbox::v1::Envelope::kResponseFieldNumber);
}

base::Result<std::string> EncodeTerminalResponse(const terminal::v1::Response& resp) {
  return encodeNested(resp, bridge::v1::Envelope::kTerminalFieldNumber,
                      terminal::v1::Envelope::kResponseFieldNumber);
}

ConnectionHooks DefaultConnectionHooks() {
  ConnectionHooks h;
  h.now = [] { return Clock::now(); };
  h.waitFor = defaultWaitFor;
  h.exitProcess = [](int code) { ::_exit(code); };
  h.dial = [](const std::string& url, std::stop_token stop) { return ws::Dial(url, stop); };
  return h;
}

void SetConnectionHooks(ConnectionHooks hooks) {
  std::lock_guard<std::mutex> lk(hooksMutex());
  hooksStorage() = std::move(hooks);
}

void Sidecar::runWithReconnect(std::stop_token stop) {
  // Read once per call, so hooks replaced while the loop runs are not seen until the next
  // runWithReconnect.
  const ConnectionHooks hooks = currentHooks();
  for (;;) {
    // A new period without a connection begins.
    Clock::time_point disconnectedSince = hooks.now();
    Clock::duration delay = kFirstDelay;
    std::shared_ptr<ws::Conn> conn;
    while (!conn) {
      if (stop.stop_requested()) return;
      auto dialed = hooks.dial(wsURL_, stop);
      if (!dialed.ok()) {
        // A dial cut short by the stop request is no failure to report.
        if (stop.stop_requested()) return;
        // Checked only after a failed dial, so the loop can exit shortly after the limit passes,
        // not exactly at it.
        if (hooks.now() - disconnectedSince >= kGiveUpAfter) {
          logging::Logf("unable to connect for {}, exiting with code {}",
                        base::FormatDuration(kGiveUpAfter), kGiveUpExitCode);
          hooks.exitProcess(kGiveUpExitCode);
          return;
        }
        logging::Logf("ws connect failed: {}, retrying in {}", dialed.err.text(),
                      base::FormatDuration(delay));
        // False means the stop was requested during the wait.
        if (!hooks.waitFor(delay, stop)) return;
        // Example: after 16 s, doubling gives 32 s, capped to 30 s.
        delay = std::min<Clock::duration>(delay * 2, kMaxDelay);
        continue;
      }
      const Clock::time_point connectedAt = hooks.now();
      logging::Logf("ws connected");
      {
        std::lock_guard<std::mutex> lk(mutex_);
        // Set before the ping because writeBinary sends through conn_; taking mutex_ makes the
        // swap wait for any write still in progress.
        conn_ = dialed.value;
      }
      // A connection that cannot carry a ping is dropped and redialled without a delay.
      if (base::Error err = sendPing()) {
        logging::Logf("ping failed: {}", err.text());
        dialed.value->Close();
        // Redial at once; the unreachable period began at this connect.
        disconnectedSince = connectedAt;
        delay = kFirstDelay;
        continue;
      }
      // A non-null conn ends the dial loop; the ping has been sent on it.
      conn = std::move(dialed.value);
    }
    // A failed mount is only logged; the read loop runs anyway.
    if (base::Error err = sendMount(folderName_)) {
      logging::Logf("mount register failed: {}", err.text());
    }
    // Returns on a read failure or a stop; the outer loop then closes the connection and dials
    // again, and a stop is seen before the next dial.
    readLoop(stop);
    logging::Logf("connection lost, reconnecting...");
    conn->Close();
  }
}

void Sidecar::readLoop(std::stop_token stop) {
  // conn_ is written only on this task, so reading it here needs no lock.
  const std::shared_ptr<ws::Conn> conn = conn_;
  // A stop closes the connection, which ends a read waiting on a silent server.
  std::stop_callback closeOnStop(stop, [conn] { conn->Close(); });
  for (;;) {
    // Blocks until a message arrives or the connection is closed, for example by the stop callback
    // above.
    auto msg = conn->Read();
    if (!msg.ok()) {
      logging::Logf("read failed: {}", msg.err.text());
      return;
    }
    bridge::v1::Envelope env;
    // An undecodable message is skipped; the connection stays open.
    if (!env.ParseFromString(msg.value)) {
      logging::Logf("decode failed: {}", "cannot parse invalid wire-format data");
      continue;
    }
    msg.value = std::string();  // the payload is not needed once decoded
    switch (env.msg_case()) {
      case bridge::v1::Envelope::kSandbox: {
        sandbox::v1::Envelope* sb = env.mutable_sandbox();
        switch (sb->msg_case()) {
          case sandbox::v1::Envelope::kRequest:
            // The request is moved into the dispatched job, so the envelope keeps no second copy.
            dispatchSandboxRequest(std::move(*sb->mutable_request()));
            break;
          case sandbox::v1::Envelope::kResponse:
            handleResponse(sb->response());
            break;
          default:
            logging::Logf("ignoring empty sandbox message");
            break;
        }
        break;
      }
      case bridge::v1::Envelope::kTerminal: {
        terminal::v1::Envelope* te = env.mutable_terminal();
        switch (te->msg_case()) {
          case terminal::v1::Envelope::kRequest: {
            const terminal::v1::Request& req = te->request();
            // Fields are trimmed for the log only; the request is dispatched untouched.
            logging::Logf("terminal request received action={} type={} mode={} terminal={} exec_dir={}",
                          base::TrimSpace(req.action_id()), base::TrimSpace(req.type()),
                          base::TrimSpace(req.mode()), base::TrimSpace(req.terminal()),
                          base::TrimSpace(req.exec_dir()));
            dispatchTerminalRequest(std::move(*te->mutable_request()));
            break;
          }
          case terminal::v1::Envelope::kResponse:
            logging::Logf("ignoring unexpected terminal response");
            break;
          default:
            logging::Logf("ignoring empty terminal message");
            break;
        }
        break;
      }
      default:
        logging::Logf("ignoring unexpected bridge message");
        break;
    }
    // Checked after each message, so a stop that ends a read with a failure returns above instead.
    if (stop.stop_requested()) return;
  }
}

// Answers to our own ping and mount; nothing is sent back.
void Sidecar::handleResponse(const sandbox::v1::Response& resp) {
  switch (resp.payload_case()) {
    case sandbox::v1::Response::kPing:
      logging::Logf("pong received (id={}, message={})", resp.id(), resp.ping().message());
      break;
    case sandbox::v1::Response::kMount:
      logging::Logf("mount registered (id={}, path={})", resp.id(), resp.mount().mount_path());
      break;
    case sandbox::v1::Response::kError:
      logging::Logf("error response (id={}, code={}, message={})", resp.id(), resp.error().code(),
                    resp.error().message());
      break;
    default:
      logging::Logf("unknown response");
      break;
  }
}

base::Error Sidecar::sendPing() {
  sandbox::v1::Request req;
  req.set_id(nextRequestID());
  req.mutable_ping()->set_message("ping");
  return sendSandboxRequest(req);
}

base::Error Sidecar::sendMount(const std::string& folderName) {
  // An empty name fails without sending anything.
  if (folderName.empty()) return errInvalidPath();
  logging::Logf("sending mount request (folder={})", folderName);
  sandbox::v1::Request req;
  req.set_id(nextRequestID());
  req.mutable_mount()->set_folder_name(folderName);
  return sendSandboxRequest(req);
}

base::Error Sidecar::sendSandboxRequest(const sandbox::v1::Request& req) {
  auto data = EncodeSandboxRequest(req);
  if (!data.ok()) return data.err;
  return writeBinary(data.value);
}

base::Error Sidecar::sendSandboxResponse(const sandbox::v1::Response& resp) {
  auto data = EncodeSandboxResponse(resp);
  if (!data.ok()) return data.err;
  return writeBinary(data.value);
}

base::Error Sidecar::sendTerminalResponse(const terminal::v1::Response& resp) {
  auto data = EncodeTerminalResponse(resp);
  if (!data.ok()) return data.err;
  return writeBinary(data.value);
}

base::Error Sidecar::writeBinary(const std::string& data) {
  // Held for the whole write so whole messages never interleave; a failure is
  // logged before the lock is released.
  std::lock_guard<std::mutex> lk(mutex_);
  // Without any connection yet, the write fails with "not connected" instead of being queued.
  base::Error err = conn_ ? conn_->WriteBinary(data) : base::Error::Msg("not connected");
  if (err) logging::Logf("ws write failed ({} bytes): {}", data.size(), err.text());
  return err;
}

}  // namespace sidecar
