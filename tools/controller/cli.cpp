// sidecar-controller: listens for sidecars, optionally starts one as its
// child (playing the host application), shows each sidecar's greeting, and
// runs commands against the connected sidecar from a prompt, --exec or
// --script.
#include "controller/cli.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "base/strings.h"
#include "controller/paths.h"
#include "controller/process.h"
#include "controller/server.h"

namespace controller {

// ---------------------------------------------------------------------------
// Text helpers

std::vector<std::string> SplitCommands(std::string_view list) {
  // Splits a command list at ; and newlines that are outside quotes and not escaped. Quotes and
  // backslashes are kept in each piece so SplitWords can read them later. Each piece is trimmed,
  // and empty pieces are dropped. Example: put a 'x;y'; ls gives put a 'x;y' and ls.
  std::vector<std::string> out;
  std::string cur;
  char quote = 0;
  // Runs at each separator and once at the end, so a last piece without a trailing ; is still
  // kept.
  auto flush = [&] {
    std::string_view t = base::TrimSpace(cur);
    if (!t.empty()) out.emplace_back(t);
    cur.clear();
  };
  for (size_t i = 0; i < list.size(); i++) {
    char c = list[i];
    // A backslash outside single quotes carries the next character along unread, so an escaped ;
    // or quote neither splits the list nor opens a quote. A backslash at the very end is kept as a
    // plain character.
    if (c == '\\' && quote != '\'' && i + 1 < list.size()) {
      cur.push_back(c);
      cur.push_back(list[++i]);
      continue;
    }
    if (quote) {
      if (c == quote) quote = 0;
      cur.push_back(c);
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      cur.push_back(c);
      continue;
    }
    // Only reached outside quotes, so the ; in 'a;b' stays inside the piece.
    if (c == ';' || c == '\n') {
      flush();
      continue;
    }
    cur.push_back(c);
  }
  flush();
  return out;
}

namespace {
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
}  // namespace

// Splits one command into words as a shell would. Blanks separate words, single quotes keep
// everything literally, a backslash outside single quotes (including inside double quotes) takes
// the next character as is, and the quote characters are dropped. Each Word's end is the index in
// line just past it, which RawRest uses to take the raw text after a word. Example: write f 0 "a
// b" gives four words ending at 5, 7, 9 and 15.
base::Result<std::vector<Word>> SplitWords(std::string_view line) {
  std::vector<Word> words;
  size_t i = 0;
  for (;;) {
    while (i < line.size() && isBlank(line[i])) i++;
    if (i >= line.size()) break;
    Word w;
    char quote = 0;
    for (; i < line.size(); i++) {
      char c = line[i];
      if (quote == '\'') {
        if (c == '\'') quote = 0;
        else w.text.push_back(c);
        continue;
      }
      // A trailing backslash fails the bounds check and is kept as an ordinary character.
      if (c == '\\' && i + 1 < line.size()) {
        w.text.push_back(line[++i]);
        continue;
      }
      if (quote == '"') {
        if (c == '"') quote = 0;
        else w.text.push_back(c);
        continue;
      }
      // A blank ends the word only outside quotes, so abc"d e"f is the single word abcd ef.
      if (isBlank(c)) break;
      if (c == '\'' || c == '"') {
        quote = c;
        continue;
      }
      w.text.push_back(c);
    }
    // One unclosed quote fails the whole line, so no command runs on half-parsed input.
    if (quote) return base::Error::Msg("unterminated quote");
    w.end = i;
    words.push_back(std::move(w));
  }
  return words;
}

// Returns the text of line from index from onward, with surrounding blanks removed and inner
// spacing, quotes and backslashes kept as typed. Only when that text is one quoted word is it
// unquoted. Example: after write f 0 in write f 0   a  b it gives a  b, while "x y" gives x y.
std::string RawRest(std::string_view line, size_t from) {
  // A start past the end gives an empty string rather than letting substr throw.
  if (from > line.size()) return "";
  std::string_view rest = line.substr(from);
  while (!rest.empty() && isBlank(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && isBlank(rest.back())) rest.remove_suffix(1);
  // Text such as "a" "b" splits into two words and so stays raw, quotes included.
  if (rest.size() >= 2 && (rest.front() == '\'' || rest.front() == '"')) {
    auto words = SplitWords(rest);
    if (words.ok() && words.value.size() == 1 && words.value[0].end == rest.size()) {
      return words.value[0].text;
    }
  }
  return std::string(rest);
}

// Renders a wire mode in ls style. The type letter comes from the high bits, with the first match
// in this order winning. The rwx letters come from the low nine bits, and the three special bits
// are shown over the execute positions. Example: 0x800000 | 0644 gives -rwSr--r--.
std::string ModeString(uint32_t mode) {
  std::string s(10, '-');
  if (mode & 0x80000000u) s[0] = 'd';
  else if (mode & 0x8000000u) s[0] = 'l';
  else if (mode & 0x200000u) s[0] = 'c';
  else if (mode & 0x4000000u) s[0] = 'b';
  else if (mode & 0x2000000u) s[0] = 'p';
  else if (mode & 0x1000000u) s[0] = 's';
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; i++) {
    // Bit 8 - i runs from 0400 (owner read) down to 01 (other execute), in step with rwx[i].
    if (mode & (1u << (8 - i))) s[1 + i] = rwx[i];
  }
  // Uses the lower-case letter when the execute bit under it is set, and the upper-case letter
  // when it is not.
  auto special = [&](int pos, uint32_t bit, char set, char setNoExec) {
    if (mode & bit) s[pos] = s[pos] == 'x' ? set : setNoExec;
  };
  special(3, 0x800000u, 's', 'S');
  special(6, 0x400000u, 's', 'S');
  special(9, 0x100000u, 't', 'T');
  return s;
}

std::string ProgressBar(uint64_t done, uint64_t total, int width) {
  double frac = total ? static_cast<double>(done) / static_cast<double>(total) : 1.0;
  if (frac > 1) frac = 1;
  int filled = static_cast<int>(frac * width + 0.5);
  std::string bar = "[";
  bar.append(filled, '#');
  bar.append(width - filled, '.');
  char tail[96];
  std::snprintf(tail, sizeof tail, "] %3d%%  %.1f/%.1f MiB", static_cast<int>(frac * 100),
                static_cast<double>(done) / 1048576.0, static_cast<double>(total) / 1048576.0);
  return bar + tail;
}

base::Error ParseListen(std::string_view s, std::string* host, uint16_t* port) {
  size_t colon;
  std::string h;
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    // The bracket form needs a colon right after ], so [::1] alone, or [::1]x:80, is refused.
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') {
      return base::Error::Msg("listen address must be host:port");
    }
    h = std::string(s.substr(1, close - 1));
    colon = close + 1;
  } else {
    colon = s.rfind(':');
    if (colon == std::string_view::npos) return base::Error::Msg("listen address must be host:port");
    h = std::string(s.substr(0, colon));
  }
  std::string_view p = s.substr(colon + 1);
  // Allowing at most five digits keeps stoul far from overflow; the range check below then limits
  // the value to 65535.
  if (p.empty() || p.size() > 5 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return base::Error::Msg("invalid port: " + std::string(p));
  }
  unsigned long v = std::stoul(std::string(p));
  if (v > 65535) return base::Error::Msg("invalid port: " + std::string(p));
  if (h.empty()) h = "127.0.0.1";
  *host = h;
  *port = static_cast<uint16_t>(v);
  return {};
}

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// 4 << 20 is 4 MiB per request.
constexpr int64_t kChunk = 4 << 20;   // range size of get, put and cat
constexpr int kInFlight = 4;          // ranges in flight during a copy
// Each file call or copied range waits up to 120 s, terminal actions wait just as long, and run
// may take a whole day.
constexpr auto kFileTimeout = std::chrono::seconds(120);
constexpr auto kActionTimeout = std::chrono::seconds(120);
constexpr auto kRunTimeout = std::chrono::hours(24);

// ---------------------------------------------------------------------------
// Output shared by the command thread and the watcher.

class Out {
 public:
  // Each write holds mu_, so a line from the watcher thread never lands in the middle of a
  // command's output. Each write is flushed at once, so output shows up even when stdout is a
  // pipe.
  void Line(const std::string& s) {
    std::lock_guard<std::mutex> lk(mu_);
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  void Raw(std::string_view s) {
    std::lock_guard<std::mutex> lk(mu_);
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
  }
  // Flushes stdout under the same lock before writing to stderr, so an error appears after the
  // output that was printed before it.
  void Err(const std::string& s) {
    std::lock_guard<std::mutex> lk(mu_);
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", s.c_str());
  }
  // A progress line on standard error, redrawn in place (terminals only).
  void Progress(const std::string& s, bool last) {
    // Nothing is drawn when stderr is not a terminal, so redirected logs do not fill with carriage
    // returns. The \r returns to the start of the line, and last adds the newline that ends the
    // bar.
    if (!isatty(2)) return;
    std::lock_guard<std::mutex> lk(mu_);
    std::fprintf(stderr, "\r%s%s", s.c_str(), last ? "\n" : "");
    std::fflush(stderr);
  }

 private:
  std::mutex mu_;
};

std::string fileError(const sandbox::v1::Response& r) {
  return "error code=" + std::to_string(r.error().code()) + " message=" + r.error().message();
}

// Shows seconds since the epoch in local time.
std::string formatTime(int64_t unix) {
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string infoLine(const sandbox::v1::FileInfo& fi) {
  // perm shows the low nine permission bits in octal, next to the full rendering from ModeString.
  return "size=" + std::to_string(fi.size()) + " mode=" + ModeString(fi.mode()) +
         " perm=" + base::Octal(fi.mode() & 0777) + " mtime=" + formatTime(fi.mtime_unix()) +
         " is_dir=" + (fi.is_dir() ? "true" : "false");
}

// Accepts only a whole string in the given base. Empty input, trailing characters, or a value
// outside the long long range (errno set) make it fail and leave out unchanged. Example: "755" in
// base 8 gives 493, while "12x" fails.
bool parseInt(const std::string& s, int64_t* out, int base = 10) {
  if (s.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, base);
  if (errno || !end || *end) return false;
  *out = v;
  return true;
}

// Path of our own executable, for finding the sidecar binary beside it.
std::string selfPath(const char* argv0) {
#if defined(__linux__)
  // Finds the running binary no matter what the working directory is or how the program was
  // started.
  char buf[4096];
  // readlink adds no terminating NUL, hence the room left in the buffer and the length-based
  // string.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) return std::string(buf, static_cast<size_t>(n));
#elif defined(__APPLE__)
  char buf[4096];
  uint32_t size = sizeof buf;
  if (_NSGetExecutablePath(buf, &size) == 0) return buf;
#endif
  return argv0 ? argv0 : "";
}

std::string findSidecarBinary(const char* argv0) {
  // Prefers an executable regular file named sidecar in this program's own directory, and falls
  // back to sidecarBinaryPath(). The error_code overloads keep the filesystem checks from throwing
  // on unreadable paths.
  std::error_code ec;
  std::filesystem::path self = selfPath(argv0);
  if (!self.empty()) {
    auto beside = self.parent_path() / "sidecar";
    if (std::filesystem::is_regular_file(beside, ec) && ::access(beside.c_str(), X_OK) == 0) {
      return beside.string();
    }
  }
  return sidecarBinaryPath();
}

// ---------------------------------------------------------------------------

struct Options {
  // These defaults apply when the flags are absent; parseArgs overwrites them.
  std::string host = "127.0.0.1";
  uint16_t port = 19780;
  std::string path = "/sidecar";
  bool spawn = false;
  std::string folder;
  std::string logDir;
  std::string sidecar;
  std::vector<std::string> commands;  // from --exec / --script
  // Set by --exec or --script even when they yield no commands; it switches Run from the prompt to
  // run-then-exit.
  bool scripted = false;
  std::string certFile, keyFile;
  // Used three ways: for the scripted start, by need() before each sidecar call, and as the
  // default for wait-sidecar.
  int waitSeconds = 30;
  bool showLogs = false;
  bool keepFolder = false;
};

const char* kUsage =
    "usage: sidecar-controller [options]\n"
    "\n"
    "Listens for sidecars and runs commands against the connected one.\n"
    "\n"
    "  --listen HOST:PORT  address to listen on (default 127.0.0.1:19780; port 0 picks one)\n"
    "  --path PATH         WebSocket path (default /sidecar)\n"
    "  --spawn             start a sidecar as our child, sharing --folder\n"
    "  --folder DIR        shared folder for --spawn (default: a fresh temporary folder)\n"
    "  --log-dir DIR       log directory passed to the spawned sidecar\n"
    "  --sidecar PATH      sidecar binary for --spawn (default: the one beside this program)\n"
    "  --show-logs         copy the spawned sidecar's log lines to standard error\n"
    "  --keep-folder       keep the temporary folder on exit\n"
    "  --exec \"CMD; CMD\"   run these commands, then exit (status 1 if one failed)\n"
    "  --script FILE       run the commands of FILE (one or more per line), then exit\n"
    "  --wait SECONDS      how long scripted commands wait for a sidecar (default 30)\n"
    "  --tls-cert FILE     serve wss with this PEM certificate chain (with --tls-key)\n"
    "  --tls-key FILE      PEM private key for --tls-cert\n"
    "  -h, --help          show this text\n"
    "\n"
    "Type `help` at the prompt for the commands.\n";

const char* kCommandHelp =
    "commands (paths are relative to the shared folder):\n"
    "  ping                          ping the sidecar\n"
    "  stat PATH                     show a file's status\n"
    "  ls [PATH]                     list a directory\n"
    "  cat PATH [OFFSET [SIZE]]      print a file (or a byte range)\n"
    "  get REMOTE LOCAL              copy a file out of the shared folder\n"
    "  put LOCAL REMOTE              copy a file into the shared folder\n"
    "  write PATH OFFSET TEXT        write text at an offset of an existing file\n"
    "  mkdir PATH [MODE]             make a directory (octal mode, default 755)\n"
    "  touch|create PATH [MODE]      create an empty file (octal mode, default 644)\n"
    "  rm PATH [-r]                  remove a file (-r: a directory)\n"
    "  mv FROM TO                    rename\n"
    "  truncate PATH SIZE            set a file's length\n"
    "  run [--terminal NAME] [--dir DIR] [--max-token N] [--from front] COMMAND...\n"
    "                                run a shell command, showing its output as it comes;\n"
    "                                fails when the command exits non-zero\n"
    "  send-line [--terminal NAME] TEXT     type TEXT and Enter\n"
    "  send-key [--terminal NAME] KEYS      type KEYS (escapes such as \\x1b allowed)\n"
    "  send-control [--terminal NAME] C     send control character C (e.g. c for ^C)\n"
    "  kill [--terminal NAME]        kill what runs in a session\n"
    "  view [--terminal NAME]        show a session's history\n"
    "  view-last [--terminal NAME]   show a session's newest output\n"
    "  reset [NAME]                  restart a session's shell\n"
    "  reset-all                     restart every session\n"
    "  wait-sidecar [SECONDS]        wait until a sidecar is connected\n"
    "  logs [N]                      the spawned sidecar's last N log lines (default 20)\n"
    "  history                       commands typed so far (!N runs number N again)\n"
    "  help                          this text\n"
    "  quit | exit                   stop (the spawned sidecar is stopped too)\n";

// Parses the command line; returns -1 to go on, else an exit status.
int parseArgs(int argc, char** argv, Options* o) {
  // Options take one or two dashes, with the value either after = or as the next argument. Usage
  // errors print a message and give status 2; help gives 0. Options apply in order, so a later
  // --listen, --path or --folder replaces an earlier one, while --exec and --script both add to
  // one command list.
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); i++) {
    std::string a = args[i];
    if (a == "-h" || a == "--help" || a == "-help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    std::string name = a, value;
    bool hasValue = false;
    // Tests for a leading --; the single-dash test comes second so that -x is not read as --x.
    if (a.rfind("--", 0) == 0) {
      name = a.substr(2);
    } else if (a.rfind("-", 0) == 0) {
      name = a.substr(1);
    } else {
      std::fprintf(stderr, "unexpected argument: %s\n%s", a.c_str(), kUsage);
      return 2;
    }
    // Splits at the first =, so --exec=a=b keeps a=b as the value.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    // A bare flag means true. With =value, only true or 1 set it; any other value clears it.
    auto flag = [&](bool* b) {
      if (hasValue) {
        *b = value == "true" || value == "1";
      } else {
        *b = true;
      }
      return true;
    };
    // Uses the =value if one was given, and otherwise consumes the next argument; returns false
    // when none is left.
    auto need = [&](std::string* out) {
      if (!hasValue) {
        if (i + 1 >= args.size()) return false;
        value = args[++i];
      }
      *out = value;
      return true;
    };
    bool ok = true;
    std::string v;
    if (name == "spawn") ok = flag(&o->spawn);
    else if (name == "show-logs") ok = flag(&o->showLogs);
    else if (name == "keep-folder") ok = flag(&o->keepFolder);
    else if (name == "listen") {
      ok = need(&v);
      if (ok) {
        if (auto err = ParseListen(v, &o->host, &o->port)) {
          std::fprintf(stderr, "--listen: %s\n", err.text().c_str());
          return 2;
        }
      }
    } else if (name == "path") {
      ok = need(&o->path);
      // A path without a leading slash gets one, so --path ws becomes /ws.
      if (ok && (o->path.empty() || o->path[0] != '/')) o->path = "/" + o->path;
    } else if (name == "folder") ok = need(&o->folder);
    else if (name == "log-dir") ok = need(&o->logDir);
    else if (name == "sidecar") ok = need(&o->sidecar);
    else if (name == "tls-cert") ok = need(&o->certFile);
    else if (name == "tls-key") ok = need(&o->keyFile);
    else if (name == "exec") {
      ok = need(&v);
      if (ok) {
        for (auto& c : SplitCommands(v)) o->commands.push_back(c);
        o->scripted = true;
      }
    } else if (name == "script") {
      ok = need(&v);
      if (ok) {
        std::ifstream in(v);
        if (!in) {
          std::fprintf(stderr, "--script: cannot read %s: %s\n", v.c_str(), std::strerror(errno));
          return 2;
        }
        std::string line;
        while (std::getline(in, line)) {
          std::string_view t = base::TrimSpace(line);
          // Blank lines and lines starting with # are skipped; any other line may still hold
          // several commands separated by ;.
          if (t.empty() || t.front() == '#') continue;
          for (auto& c : SplitCommands(t)) o->commands.push_back(c);
        }
        o->scripted = true;
      }
    } else if (name == "wait") {
      ok = need(&v);
      int64_t n;
      // Non-numeric or negative seconds are refused.
      if (ok && (!parseInt(v, &n) || n < 0)) {
        std::fprintf(stderr, "--wait: not a number of seconds: %s\n", v.c_str());
        return 2;
      }
      if (ok) o->waitSeconds = static_cast<int>(n);
    } else {
      std::fprintf(stderr, "unknown option: %s\n%s", a.c_str(), kUsage);
      return 2;
    }
    if (!ok) {
      std::fprintf(stderr, "option needs a value: %s\n%s", a.c_str(), kUsage);
      return 2;
    }
  }
  // The TLS options must come as a pair: both or neither.
  if (o->certFile.empty() != o->keyFile.empty()) {
    std::fprintf(stderr, "--tls-cert and --tls-key go together\n");
    return 2;
  }
  return -1;
}

// ---------------------------------------------------------------------------

class Controller {
 public:
  explicit Controller(Options o) : opts_(std::move(o)) {}

  // The destructor and Shutdown both end in shutdown(), which does its work only once.
  ~Controller() { shutdown(); }
  void Shutdown() { shutdown(); }

  // SIGINT or SIGTERM (on the signal thread): stop the child, remove the
  // temporary folder and end at once; the other threads may be blocked in
  // reads of standard input or the network.
  [[noreturn]] void Interrupted(int sig) {
    out_.Err("interrupted, stopping");
    // Takes copies of child_ and tempFolder_ under childMu_, because the main thread may be
    // setting them in spawnSidecar at this very moment.
    SidecarProcess* child;
    std::string temp;
    {
      std::lock_guard<std::mutex> lk(childMu_);
      child = child_.get();
      temp = tempFolder_;
    }
    if (child) {
      // Sends TERM first and gives the child ten seconds to exit before sending KILL.
      child->Signal(SIGTERM);
      if (!child->Wait(10s)) child->Signal(SIGKILL);
    }
    if (!temp.empty() && !opts_.keepFolder) {
      std::error_code ec;
      std::filesystem::remove_all(temp, ec);
    }
    // Flushes stdout by hand, because _Exit does not.
    std::fflush(stdout);
    // _Exit skips destructors and exit handlers, so no thread is joined and nothing waits on a
    // blocked read. The exit status is 128 plus the signal number, for example 130 for SIGINT.
    std::_Exit(128 + sig);
  }

  // Order matters here. The server must exist before the spawn, because the child is given its
  // URL. The watcher starts only after child_ is set, so it can read child_ without childMu_.
  // Early failures just return; RunCli still calls Shutdown afterwards.
  int Run(const char* argv0) {
    ServerOptions so;
    so.host = opts_.host;
    so.port = opts_.port;
    so.path = opts_.path;
    so.certFile = opts_.certFile;
    so.keyFile = opts_.keyFile;
    auto srv = Server::Start(so);
    if (!srv.ok()) {
      out_.Err("cannot start server: " + srv.err.text());
      return 1;
    }
    server_ = std::move(srv.value);
    out_.Line("listening on " + server_->url());

    if (opts_.spawn) {
      if (auto err = spawnSidecar(argv0)) {
        out_.Err("cannot start sidecar: " + err.text());
        return 1;
      }
    }
    watcher_ = std::thread([this] { watch(); });

    if (opts_.scripted) {
      // Scripts start once a sidecar has connected and greeted us.
      if (!waitGreeted(std::chrono::seconds(opts_.waitSeconds))) {
        out_.Err("error: no sidecar connected within " + std::to_string(opts_.waitSeconds) + "s");
        return 1;
      }
      bool allOk = true;
      // Echoes each command with > before running it. A failure marks the result, but the
      // remaining commands still run; quit ends the list.
      for (const auto& c : opts_.commands) {
        out_.Line("> " + c);
        bool quit = false;
        if (!runCommand(c, &quit)) allOk = false;
        if (quit) break;
      }
      // Returns status 1 when any command failed.
      return allOk ? 0 : 1;
    }
    // A sidecar we started greets us before the first prompt shows.
    if (child_) waitGreeted(10s);
    return interactive();
  }

 private:
  // --- the sidecar child -----------------------------------------------

  base::Error spawnSidecar(const char* argv0) {
    // Without --folder, mkdtemp makes a fresh folder from the template, replacing the XXXXXX in
    // place (hence templ.data()). The folder is recorded under childMu_ so Interrupted and
    // shutdown can remove it.
    std::string folder = opts_.folder;
    if (folder.empty()) {
      std::error_code ec;
      auto tmp = std::filesystem::temp_directory_path(ec);
      // Falls back to /tmp when the system temporary directory cannot be found.
      if (ec) tmp = "/tmp";
      std::string templ = (tmp / "sidecar-demo-XXXXXX").string();
      if (!::mkdtemp(templ.data())) {
        return base::Error::Wrap("create demo folder", base::Error::Sys(errno));
      }
      folder = templ;
      {
        std::lock_guard<std::mutex> lk(childMu_);
        tempFolder_ = folder;
      }
      // The temporary stream is flushed and closed at the end of this statement; whether the write
      // succeeded is not checked.
      std::ofstream(std::filesystem::path(folder) / "README.txt")
          << "This folder is shared with the controller. Try: ls, cat README.txt, run ls -la\n";
    }
    ProcessOptions po;
    // A --sidecar path takes precedence over the binary found beside this program.
    po.binary = opts_.sidecar.empty() ? findSidecarBinary(argv0) : opts_.sidecar;
    // Tells the child which folder is shared and which URL to connect back to.
    po.args = {"--shared-folder", folder, "--ws", server_->url()};
    if (!opts_.logDir.empty()) {
      po.args.push_back("--log-dir");
      po.args.push_back(opts_.logDir);
    }
    po.echoStderr = opts_.showLogs;
    auto p = SidecarProcess::Start(po);
    if (!p.ok()) return p.err;
    {
      // Publishes child_ under childMu_, where Interrupted looks for it.
      std::lock_guard<std::mutex> lk(childMu_);
      child_ = std::move(p.value);
    }
    out_.Line("started sidecar pid=" + std::to_string(child_->pid()) + " folder=" + folder);
    return {};
  }

  void stopChild() {
    // Does nothing when no child was started or the watcher has already seen it exit. Otherwise it
    // sends TERM and waits ten seconds, then KILL and five more. childEnded_ is set either way,
    // and a status is printed only when Wait returned one.
    if (!child_ || childEnded_) return;
    child_->Signal(SIGTERM);
    auto st = child_->Wait(10s);
    if (!st) {
      child_->Signal(SIGKILL);
      st = child_->Wait(5s);
    }
    childEnded_ = true;
    if (st) out_.Line("sidecar exited with status " + std::to_string(*st));
  }

  void shutdown() {
    // Sets stop_ and joins the watcher before touching the child or the server, because the
    // watcher uses both. The temporary folder is removed last, after the child that used it has
    // stopped.
    if (shutDown_) return;
    shutDown_ = true;
    stop_ = true;
    if (watcher_.joinable()) watcher_.join();
    stopChild();
    if (server_) server_->Stop();
    if (!tempFolder_.empty() && !opts_.keepFolder) {
      std::error_code ec;
      std::filesystem::remove_all(tempFolder_, ec);
    }
  }

  // --- the connected sidecar -------------------------------------------

  std::shared_ptr<Peer> current() {
    // Returns a shared copy taken under mu_, so the Peer stays alive for the caller even if the
    // watcher clears peer_ in the meantime.
    std::lock_guard<std::mutex> lk(mu_);
    return peer_;
  }

  bool waitGreeted(std::chrono::steady_clock::duration d) {
    std::unique_lock<std::mutex> lk(mu_);
    // Succeeds once a peer is set and greeted_ is true. The condition is rechecked under mu_ each
    // time the watcher notifies; the call returns false on timeout.
    return cv_.wait_for(lk, d, [&] { return peer_ && greeted_; });
  }

  // A sidecar to talk to, waiting a while for one to (re)connect.
  std::shared_ptr<Peer> need() {
    // Unlike waitGreeted, this needs only an open connection, not a finished greeting. After
    // waitSeconds without one it returns nullptr, and callers print that no sidecar is connected.
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(opts_.waitSeconds),
                 [&] { return peer_ != nullptr && !peer_->IsClosed(); });
    if (peer_ && !peer_->IsClosed()) return peer_;
    return nullptr;
  }

  // Background: accepts sidecars, shows their greeting and anything else
  // they send unasked, and notices when they go.
  void watch() {
    // Stays zero until a ping greeting has been seen.
    Clock::time_point pingSeen{};
    // Each wait below lasts at most 200 ms, so the loop notices stop_ soon after shutdown sets it.
    while (!stop_) {
      auto peer = current();
      if (!peer) {
        // Handles one peer at a time: new connections are accepted only while there is no current
        // one.
        auto p = server_->Accept(200ms);
        if (p) {
          out_.Line("sidecar connected");
          std::lock_guard<std::mutex> lk(mu_);
          peer_ = p;
          greeted_ = false;
          pingSeen = {};
        }
        // Notifies after every accept attempt, whether or not a sidecar arrived, so waiters
        // recheck their condition.
        cv_.notify_all();
        checkChild();
        continue;
      }
      // Each message that Next returns is printed by showUnasked.
      auto m = peer->Next(200ms);
      if (m) {
        showUnasked(*m, &pingSeen);
        continue;
      }
      // A sidecar that pinged but sent no mount within 2 s counts as greeted, so waiters are
      // released without a mount.
      if (pingSeen != Clock::time_point{} && Clock::now() - pingSeen > 2s) markGreeted();
      // Dropping a closed peer lets the next pass of the loop accept a sidecar that reconnects.
      if (peer->IsClosed()) {
        out_.Line("sidecar disconnected");
        std::lock_guard<std::mutex> lk(mu_);
        peer_ = nullptr;
        greeted_ = false;
      }
      checkChild();
    }
  }

  void markGreeted() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      greeted_ = true;
    }
    cv_.notify_all();
  }

  void checkChild() {
    if (!child_ || childEnded_) return;
    // Wait with a zero timeout polls without blocking. The exit is reported once; after that,
    // childEnded_ stops further polls and keeps stopChild from signalling.
    if (auto st = child_->Wait(0ms)) {
      childEnded_ = true;
      out_.Line("sidecar process exited with status " + std::to_string(*st));
    }
  }

  void showUnasked(const Message& m, Clock::time_point* pingSeen) {
    // Prints one line per message. A ping greeting starts the 2 s fallback in watch, and a mount
    // greeting completes the greeting at once. Other requests, responses that arrive after their
    // call, and terminal answers are summarised by id and size.
    if (!m.decoded) {
      out_.Line("sidecar sent an undecodable " + std::string(m.binary ? "binary" : "text") +
                " message (" + std::to_string(m.payload.size()) + " bytes)");
      return;
    }
    const auto& env = m.envelope;
    if (env.has_sandbox() && env.sandbox().has_request()) {
      const auto& r = env.sandbox().request();
      if (r.has_ping()) {
        out_.Line("greeting: ping id=" + r.id() + " message=" + r.ping().message() +
                  " (answered pong)");
        *pingSeen = Clock::now();
        return;
      }
      if (r.has_mount()) {
        out_.Line("greeting: mount id=" + r.id() + " folder=" + r.mount().folder_name() +
                  " (answered /mnt/" + r.mount().folder_name() + ")");
        *pingSeen = {};
        markGreeted();
        return;
      }
      out_.Line("sidecar sent a request id=" + r.id() + " (" + std::to_string(r.ByteSizeLong()) +
                " bytes)");
      return;
    }
    if (env.has_sandbox() && env.sandbox().has_response()) {
      const auto& r = env.sandbox().response();
      out_.Line("late response id=" + r.id() + " (" + std::to_string(r.ByteSizeLong()) +
                " bytes)");
      return;
    }
    if (env.has_terminal() && env.terminal().has_response()) {
      const auto& r = env.terminal().response();
      out_.Line("late terminal response action=" + r.action_id() + " type=" + r.type() +
                " result=" + r.result());
      return;
    }
    out_.Line("sidecar sent a message the controller does not use (" +
              std::to_string(env.ByteSizeLong()) + " bytes)");
  }

  // --- commands ----------------------------------------------------------

  int interactive() {
    // The prompt and hints appear only when stdin is a terminal, so piped input produces clean
    // output. End of input ends the loop just as quit does.
    const bool tty = isatty(0);
    if (tty) out_.Line("type `help` for the commands, `quit` to leave");
    std::string line;
    bool allOk = true;
    for (;;) {
      if (tty) out_.Raw("sidecar> ");
      if (!std::getline(std::cin, line)) {
        if (tty) out_.Raw("\n");
        break;
      }
      std::string_view t = base::TrimSpace(line);
      if (t.empty()) continue;
      std::string cmdline(t);
      // !N reruns history entry N, counting from 1 as the history command shows. The recalled text
      // is echoed and stored again, so history holds commands, never !N.
      if (cmdline[0] == '!') {
        int64_t n;
        if (!parseInt(cmdline.substr(1), &n) || n < 1 || n > static_cast<int64_t>(history_.size())) {
          out_.Line("error: no such history entry: " + cmdline);
          continue;
        }
        cmdline = history_[static_cast<size_t>(n - 1)];
        out_.Line(cmdline);
      }
      history_.push_back(cmdline);
      bool quit = false;
      // One line may hold several commands; quit stops both the rest of the line and the loop.
      for (const auto& c : SplitCommands(cmdline)) {
        if (!runCommand(c, &quit)) allOk = false;
        if (quit) break;
      }
      if (quit) break;
    }
    (void)allOk;  // the prompt's own status does not depend on single commands
    return 0;
  }

  // Runs one command; false when it failed.
  bool runCommand(const std::string& line, bool* quit) {
    // Splits the words once, here. The vector a holds the unquoted texts after the command word,
    // while handlers that need raw text receive the words with their end offsets and the whole
    // line.
    auto words = SplitWords(line);
    if (!words.ok()) {
      out_.Line("error: " + words.err.text());
      return false;
    }
    auto& w = words.value;
    // A command made only of blanks is a successful no-op.
    if (w.empty()) return true;
    const std::string cmd = w[0].text;
    std::vector<std::string> a;
    for (size_t i = 1; i < w.size(); i++) a.push_back(w[i].text);

    // Commands that need no sidecar are handled before the table lookup.
    if (cmd == "help" || cmd == "?") {
      out_.Raw(kCommandHelp);
      return true;
    }
    if (cmd == "quit" || cmd == "exit") {
      *quit = true;
      return true;
    }
    if (cmd == "history") {
      for (size_t i = 0; i < history_.size(); i++) {
        out_.Line(std::to_string(i + 1) + "  " + history_[i]);
      }
      return true;
    }
    if (cmd == "logs") return cmdLogs(a);
    if (cmd == "wait-sidecar") {
      int64_t secs = opts_.waitSeconds;
      // Unlike need(), wait-sidecar also waits for the greeting, and it fails the command on
      // timeout.
      if (!a.empty() && !parseInt(a[0], &secs)) return usage("wait-sidecar [SECONDS]");
      std::unique_lock<std::mutex> lk(mu_);
      bool ok = cv_.wait_for(lk, std::chrono::seconds(secs),
                             [&] { return peer_ && !peer_->IsClosed() && greeted_; });
      lk.unlock();
      out_.Line(ok ? "sidecar connected" : "error: no sidecar connected");
      return ok;
    }

    // Built once, on first use. Every handler shares one signature, and names that share a handler
    // pick their behaviour from the command word: send-line, send-key, send-control and ctrl;
    // kill, view and view-last; reset and reset-all; touch and create.
    static const std::map<std::string, bool (Controller::*)(const std::vector<Word>&,
                                                            const std::vector<std::string>&,
                                                            const std::string&)>
        table = {
            {"ping", &Controller::cmdPing},       {"stat", &Controller::cmdStat},
            {"ls", &Controller::cmdLs},           {"cat", &Controller::cmdCat},
            {"get", &Controller::cmdGet},         {"put", &Controller::cmdPut},
            {"write", &Controller::cmdWrite},     {"mkdir", &Controller::cmdMkdir},
            {"touch", &Controller::cmdCreate},    {"create", &Controller::cmdCreate},
            {"rm", &Controller::cmdRm},           {"mv", &Controller::cmdMv},
            {"truncate", &Controller::cmdTruncate}, {"run", &Controller::cmdRun},
            {"send-line", &Controller::cmdSend},  {"send-key", &Controller::cmdSend},
            {"send-control", &Controller::cmdSend}, {"ctrl", &Controller::cmdSend},
            {"kill", &Controller::cmdSimpleTerminal}, {"view", &Controller::cmdSimpleTerminal},
            {"view-last", &Controller::cmdSimpleTerminal}, {"reset", &Controller::cmdReset},
            {"reset-all", &Controller::cmdReset},
        };
    auto it = table.find(cmd);
    if (it == table.end()) {
      out_.Line("error: unknown command: " + cmd + " (try help)");
      return false;
    }
    // Calls the chosen member function on this Controller.
    return (this->*(it->second))(w, a, line);
  }

  // Returns false so that a usage error fails the command, which makes a script exit with status
  // 1.
  bool usage(const std::string& u) {
    out_.Line("usage: " + u);
    return false;
  }

  // One file request; prints a local failure and returns nothing then.
  std::optional<sandbox::v1::Response> call(sandbox::v1::Request req) {
    // Transport failures (no sidecar, a Call error, or kFileTimeout) are printed here and give
    // nullopt. A response that carries an error is returned for the caller to print.
    auto peer = need();
    if (!peer) {
      out_.Line("error: no sidecar connected");
      return std::nullopt;
    }
    auto r = peer->Call(std::move(req), kFileTimeout);
    if (!r.ok()) {
      out_.Line("error: " + r.err.text());
      return std::nullopt;
    }
    return std::move(r.value);
  }

  // A file request whose answer is only success or an error.
  bool simple(sandbox::v1::Request req, const std::string& okText) {
    auto r = call(std::move(req));
    if (!r) return false;
    if (r->has_error()) {
      out_.Line(fileError(*r));
      return false;
    }
    out_.Line(okText);
    return true;
  }

  bool cmdLogs(const std::vector<std::string>& a) {
    // Log lines exist only for a child this controller spawned itself.
    if (!child_) {
      out_.Line("error: no sidecar was started by this controller");
      return false;
    }
    int64_t n = 20;
    if (!a.empty() && !parseInt(a[0], &n)) return usage("logs [N]");
    auto lines = child_->Lines();
    // Shows the last n of the lines SidecarProcess kept, or all of them when there are fewer.
    size_t from = lines.size() > static_cast<size_t>(n) ? lines.size() - static_cast<size_t>(n) : 0;
    for (size_t i = from; i < lines.size(); i++) out_.Line(lines[i]);
    return true;
  }

  bool cmdPing(const std::vector<Word>&, const std::vector<std::string>&, const std::string&) {
    sandbox::v1::Request req;
    req.mutable_ping()->set_message("ping");
    // The clock starts before call, so the microseconds include any wait in need() for a sidecar
    // as well as the round trip itself.
    auto start = Clock::now();
    auto r = call(req);
    if (!r) return false;
    if (r->has_error()) {
      out_.Line(fileError(*r));
      return false;
    }
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    out_.Line(r->ping().message() + " (" + std::to_string(us) + "µs)");
    return true;
  }

  bool cmdStat(const std::vector<Word>&, const std::vector<std::string>& a, const std::string&) {
    if (a.size() != 1) return usage("stat PATH");
    sandbox::v1::Request req;
    req.mutable_stat()->set_path(a[0]);
    auto r = call(req);
    if (!r) return false;
    if (r->has_error()) {
      out_.Line(fileError(*r));
      return false;
    }
    out_.Line(a[0] + ": " + infoLine(r->stat().info()));
    return true;
  }

  bool cmdLs(const std::vector<Word>&, const std::vector<std::string>& a, const std::string&) {
    if (a.size() > 1) return usage("ls [PATH]");
    sandbox::v1::Request req;
    // Sends an empty path when no PATH is given.
    req.mutable_read_dir()->set_path(a.empty() ? "" : a[0]);
    auto r = call(req);
    if (!r) return false;
    if (r->has_error()) {
      out_.Line(fileError(*r));
      return false;
    }
    for (const auto& e : r->read_dir().entries()) {
      char size[32];
      // Right-aligns sizes in 12 columns so the names line up.
      std::snprintf(size, sizeof size, "%12llu", static_cast<unsigned long long>(e.info().size()));
      out_.Line(ModeString(e.info().mode()) + " " + size + " " + formatTime(e.info().mtime_unix()) +
                " " + e.name() + (e.info().is_dir() ? "/" : ""));
    }
    out_.Line(std::to_string(r->read_dir().entries_size()) + " entries");
    return true;
  }

  // Reads a range; prints failures.
  std::optional<std::string> readRange(const std::string& path, int64_t off, int64_t size) {
    sandbox::v1::Request req;
    auto* rf = req.mutable_read_file();
    rf->set_path(path);
    rf->set_offset(off);
    rf->set_size(size);
    auto r = call(req);
    if (!r) return std::nullopt;
    if (r->has_error()) {
      out_.Line(fileError(*r));
      return std::nullopt;
    }
    // Moves the data out of the response instead of copying up to 4 MiB.
    return std::move(*r->mutable_read_file()->mutable_data());
  }

  bool cmdCat(const std::vector<Word>&, const std::vector<std::string>& a, const std::string&) {
    if (a.empty() || a.size() > 3) return usage("cat PATH [OFFSET [SIZE]]");
    // A size of -1 means read to the end of the file.
    int64_t off = 0, size = -1;
    if (a.size() >= 2 && (!parseInt(a[1], &off) || off < 0)) return usage("cat PATH [OFFSET [SIZE]]");
    if (a.size() == 3 && (!parseInt(a[2], &size) || size < 0)) return usage("cat PATH [OFFSET [SIZE]]");
    bool endsInNewline = true;
    int64_t left = size;
    // Reads 4 MiB ranges one after another. A short read means the end of the file, and left
    // counts down a given SIZE. Example: SIZE 10 MiB asks for 4, 4 and 2 MiB, while SIZE 0 reads
    // nothing.
    for (;;) {
      int64_t want = size < 0 ? kChunk : std::min<int64_t>(left, kChunk);
      if (want == 0 && size >= 0) break;
      auto data = readRange(a[0], off, want);
      if (!data) return false;
      if (!data->empty()) {
        out_.Raw(*data);
        endsInNewline = data->back() == '\n';
      }
      off += static_cast<int64_t>(data->size());
      if (size >= 0) left -= static_cast<int64_t>(data->size());
      if (static_cast<int64_t>(data->size()) < want) break;
    }
    // Adds a newline when the output did not end in one, so the next prompt starts on a line of
    // its own.
    if (!endsInNewline) out_.Raw("\n");
    return true;
  }

  bool cmdGet(const std::vector<Word>&, const std::vector<std::string>& a, const std::string&) {
    if (a.size() != 2) return usage("get REMOTE LOCAL");
    // Checks for a sidecar before the local file is opened, so a missing sidecar leaves LOCAL
    // untouched.
    auto peer = need();
    if (!peer) {
      out_.Line("error: no sidecar connected");
      return false;
    }
    sandbox::v1::Request st;
    st.mutable_stat()->set_path(a[0]);
    auto sr = call(st);
    if (!sr) return false;
    if (sr->has_error()) {
      out_.Line(fileError(*sr));
      return false;
    }
    // Refuses directories. The stat size fixes how many bytes will be requested.
    if (sr->stat().info().is_dir()) {
      out_.Line("error: " + a[0] + " is a directory");
      return false;
    }
    const int64_t total = static_cast<int64_t>(sr->stat().info().size());
    // Truncates an existing LOCAL; a new file gets 0644, subject to the umask.
    int fd = ::open(a[1].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      out_.Line("error: open " + a[1] + ": " + base::ErrnoText(errno));
      return false;
    }
    auto start = Clock::now();
    // Keeps up to kInFlight ranges requested at once. Answers are taken in the order they were
    // asked for, and each is written at its own offset with pwrite.
    std::deque<std::pair<int64_t, std::future<sandbox::v1::Response>>> inflight;
    int64_t next = 0, done = 0;
    bool ok = true;
    // Queues ranges until four are pending or all of total has been asked for. Example: a 10 MiB
    // file gives offsets 0, 4 and 8 MiB with sizes 4, 4 and 2 MiB.
    auto issue = [&] {
      while (next < total && inflight.size() < kInFlight) {
        sandbox::v1::Request req;
        auto* rf = req.mutable_read_file();
        rf->set_path(a[0]);
        rf->set_offset(next);
        rf->set_size(std::min<int64_t>(kChunk, total - next));
        inflight.emplace_back(next, peer->CallAsync(std::move(req)));
        next += kChunk;
      }
    };
    issue();
    while (!inflight.empty()) {
      auto [off, fut] = std::move(inflight.front());
      inflight.pop_front();
      // Each range gets its own kFileTimeout. After the first failure, no new ranges are issued
      // and the pending futures are discarded unread.
      if (ok && fut.wait_for(kFileTimeout) != std::future_status::ready) {
        out_.Line("error: timed out reading " + a[0]);
        ok = false;
      }
      if (!ok) continue;
      auto r = fut.get();
      if (r.has_error()) {
        // Ends the progress line first so the error starts on a fresh line.
        out_.Progress("", true);
        out_.Line(fileError(r));
        ok = false;
        continue;
      }
      const std::string& data = r.read_file().data();
      size_t put = 0;
      while (put < data.size()) {
        // Loops over partial writes and retries on EINTR.
        ssize_t n = ::pwrite(fd, data.data() + put, data.size() - put, off + static_cast<off_t>(put));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          out_.Line("error: write " + a[1] + ": " + base::ErrnoText(errno));
          ok = false;
          break;
        }
        put += static_cast<size_t>(n);
      }
      done += static_cast<int64_t>(data.size());
      out_.Progress(ProgressBar(static_cast<uint64_t>(done), static_cast<uint64_t>(total)), false);
      if (ok) issue();
    }
    // A close error is reported only when nothing failed before it.
    if (::close(fd) != 0 && ok) {
      out_.Line("error: close " + a[1] + ": " + base::ErrnoText(errno));
      ok = false;
    }
    out_.Progress(ProgressBar(static_cast<uint64_t>(done), static_cast<uint64_t>(total)), true);
    if (ok) out_.Line("copied " + std::to_string(done) + " bytes to " + a[1] + rate(done, start));
    return ok;
  }

  static std::string rate(int64_t bytes, Clock::time_point start) {
    // Reports decimal megabytes per second, unlike the MiB of the progress bar; zero elapsed time
    // shows 0.0.
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    char buf[64];
    std::snprintf(buf, sizeof buf, " in %.3fs (%.1f MB/s)", secs,
                  secs > 0 ? static_cast<double>(bytes) / secs / 1e6 : 0.0);
    return buf;
  }

  bool cmdPut(const std::vector<Word>&, const std::vector<std::string>& a, const std::string&) {
    if (a.size() != 2) return usage("put LOCAL REMOTE");
    auto peer = need();
    if (!peer) {
      out_.Line("error: no sidecar connected");
      return false;
    }
    int fd = ::open(a[0].c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      out_.Line("error: open " + a[0] + ": " + base::ErrnoText(errno));
      return false;
    }
    struct stat lst {};
    // Sends only regular files; the fstat size fixes how much will be read.
    if (::fstat(fd, &lst) != 0 || !S_ISREG(lst.st_mode)) {
      out_.Line("error: " + a[0] + " is not a regular file");
      ::close(fd);
      return false;
    }
    const int64_t total = lst.st_size;
    sandbox::v1::Request cr;
    cr.mutable_create_file()->set_path(a[1]);
    // The remote file gets the local permission bits only; setuid, setgid and sticky are masked
    // off.
    cr.mutable_create_file()->set_mode(lst.st_mode & 0777);
    auto r = call(cr);
    if (!r) {
      ::close(fd);
      return false;
    }
    // The error code is compared with this system's EEXIST. On a match the remote file is emptied
    // and then overwritten.
    if (r->has_error() && r->error().code() == EEXIST) {
      // Replace an existing file's contents.
      sandbox::v1::Request tr;
      tr.mutable_truncate()->set_path(a[1]);
      tr.mutable_truncate()->set_size(0);
      r = call(tr);
      if (!r) {
        ::close(fd);
        return false;
      }
    }
    // Any other create error, or a failed truncate, stops the copy.
    if (r->has_error()) {
      out_.Line(fileError(*r));
      ::close(fd);
      return false;
    }
    auto start = Clock::now();
    std::deque<std::future<sandbox::v1::Response>> inflight;
    int64_t next = 0, done = 0;
    bool ok = true;
    // Reads each chunk from disk with pread at the moment it is issued, so at most four chunks sit
    // in memory. A read error, or a file that shrank, stops issuing and fails the copy.
    auto issue = [&] {
      while (ok && next < total && inflight.size() < kInFlight) {
        int64_t n = std::min<int64_t>(kChunk, total - next);
        sandbox::v1::Request req;
        auto* wf = req.mutable_write_file();
        wf->set_path(a[1]);
        wf->set_offset(next);
        std::string* data = wf->mutable_data();
        data->resize(static_cast<size_t>(n));
        int64_t got = 0;
        while (got < n) {
          ssize_t k = ::pread(fd, data->data() + got, static_cast<size_t>(n - got), next + got);
          if (k < 0 && errno == EINTR) continue;
          if (k <= 0) {
            out_.Line("error: read " + a[0] + ": " + (k < 0 ? base::ErrnoText(errno) : "file shrank"));
            ok = false;
            return;
          }
          got += k;
        }
        inflight.push_back(peer->CallAsync(std::move(req)));
        next += n;
      }
    };
    issue();
    while (!inflight.empty()) {
      auto fut = std::move(inflight.front());
      inflight.pop_front();
      // Unlike get, every pending answer is still awaited after a failure; of the error responses,
      // only the first is printed.
      if (fut.wait_for(kFileTimeout) != std::future_status::ready) {
        out_.Line("error: timed out writing " + a[1]);
        ok = false;
        continue;
      }
      auto resp = fut.get();
      if (resp.has_error()) {
        if (ok) {
          out_.Progress("", true);
          out_.Line(fileError(resp));
        }
        ok = false;
        continue;
      }
      // Progress counts the bytes the sidecar reports as written, not the bytes sent.
      done += resp.write_file().bytes_written();
      out_.Progress(ProgressBar(static_cast<uint64_t>(done), static_cast<uint64_t>(total)), false);
      issue();
    }
    ::close(fd);
    out_.Progress(ProgressBar(static_cast<uint64_t>(done), static_cast<uint64_t>(total)), true);
    if (ok) out_.Line("copied " + std::to_string(done) + " bytes to " + a[1] + rate(done, start));
    return ok;
  }

  bool cmdWrite(const std::vector<Word>& w, const std::vector<std::string>& a, const std::string& line) {
    // TEXT is required, so at least three words must follow write.
    if (a.size() < 3) return usage("write PATH OFFSET TEXT");
    int64_t off;
    if (!parseInt(a[1], &off)) return usage("write PATH OFFSET TEXT");
    sandbox::v1::Request req;
    auto* wf = req.mutable_write_file();
    wf->set_path(a[0]);
    wf->set_offset(off);
    // Takes TEXT raw from the line after the offset word (w[2]; w[0] is the command), keeping its
    // spacing. Example: write f 0 hello   world writes hello   world.
    wf->set_data(RawRest(line, w[2].end));
    auto r = call(req);
    if (!r) return false;
    if (r->has_error()) {
      out_.Line(fileError(*r));
      return false;
    }
    out_.Line("wrote " + std::to_string(r->write_file().bytes_written()) + " bytes");
    return true;
  }

  // MODE is the second argument, read as octal from 0 to 7777; without it, def is used. Example:
  // 4755 gives 0755 plus 0x800000, which ModeString shows as -rwsr-xr-x.
  static bool parseMode(const std::vector<std::string>& a, uint32_t def, uint32_t* mode) {
    *mode = def;
    if (a.size() < 2) return true;
    int64_t m;
    if (!parseInt(a[1], &m, 8) || m < 0 || m > 07777) return false;
    // POSIX special bits move to their own bits of the wire encoding.
    uint32_t v = static_cast<uint32_t>(m) & 0777;
    if (m & 04000) v |= 0x800000u;
    if (m & 02000) v |= 0x400000u;
    if (m & 01000) v |= 0x100000u;
    *mode = v;
    return true;
  }

  bool cmdMkdir(const std::vector<Word>&, const std::vector<std::string>& a, const std::string&) {
    uint32_t mode;
    if (a.empty() || a.size() > 2 || !parseMode(a, 0755, &mode)) return usage("mkdir PATH [MODE]");
    sandbox::v1::Request req;
    req.mutable_mk_dir()->set_path(a[0]);
    req.mutable_mk_dir()->set_mode(mode);
    return simple(req, "created directory " + a[0]);
  }

  bool cmdCreate(const std::vector<Word>&, const std::vector<std::string>& a, const std::string&) {
    uint32_t mode;
    if (a.empty() || a.size() > 2 || !parseMode(a, 0644, &mode)) return usage("touch PATH [MODE]");
    sandbox::v1::Request req;
    req.mutable_create_file()->set_path(a[0]);
    req.mutable_create_file()->set_mode(mode);
    return simple(req, "created " + a[0]);
  }

  bool cmdRm(const std::vector<Word>&, const std::vector<std::string>& a, const std::string&) {
    std::vector<std::string> paths;
    bool dir = false;
    for (const auto& s : a) {
      // -r and -d may appear anywhere among the words and both mean a directory; exactly one other
      // word must remain as the path.
      if (s == "-r" || s == "-d") dir = true;
      else paths.push_back(s);
    }
    if (paths.size() != 1) return usage("rm PATH [-r]");
    sandbox::v1::Request req;
    req.mutable_remove()->set_path(paths[0]);
    req.mutable_remove()->set_is_dir(dir);
    return simple(req, "removed " + paths[0]);
  }

  bool cmdMv(const std::vector<Word>&, const std::vector<std::string>& a, const std::string&) {
    if (a.size() != 2) return usage("mv FROM TO");
    sandbox::v1::Request req;
    req.mutable_rename()->set_from_path(a[0]);
    req.mutable_rename()->set_to_path(a[1]);
    return simple(req, "renamed " + a[0] + " to " + a[1]);
  }

  bool cmdTruncate(const std::vector<Word>&, const std::vector<std::string>& a, const std::string&) {
    int64_t size;
    // SIZE must be a whole decimal number.
    if (a.size() != 2 || !parseInt(a[1], &size)) return usage("truncate PATH SIZE");
    sandbox::v1::Request req;
    req.mutable_truncate()->set_path(a[0]);
    req.mutable_truncate()->set_size(size);
    return simple(req, "truncated " + a[0] + " to " + std::to_string(size) + " bytes");
  }

  // --- terminal commands ---------------------------------------------------

  // Reads leading --terminal/--dir/--max-token/--from options; returns the
  // index of the first other word.
  struct TermOpts {
    // Options that were not given are still sent: the strings as empty and maxToken as 0.
    std::string terminal, dir, from;
    int32_t maxToken = 0;
  };
  // Scans from word 1. --terminal or -t is accepted everywhere; --dir, --from and --max-token only
  // for run. A -- ends the options and is skipped, and the first other word stops the scan. Fails
  // when an option lacks its value or --max-token is not an integer. Example: run -t build -- ls
  // -la sets the terminal to build and *idx to 4.
  bool termOptions(const std::vector<Word>& w, size_t* idx, TermOpts* t, bool runOptions) {
    size_t i = 1;
    while (i < w.size()) {
      const std::string& s = w[i].text;
      // Consumes two words: the option and its value.
      auto value = [&](std::string* out) {
        if (i + 1 >= w.size()) return false;
        *out = w[i + 1].text;
        i += 2;
        return true;
      };
      if (s == "--terminal" || s == "-t") {
        if (!value(&t->terminal)) return false;
      } else if (runOptions && s == "--dir") {
        if (!value(&t->dir)) return false;
      } else if (runOptions && s == "--from") {
        if (!value(&t->from)) return false;
      } else if (runOptions && s == "--max-token") {
        std::string v;
        int64_t n;
        if (!value(&v) || !parseInt(v, &n)) return false;
        t->maxToken = static_cast<int32_t>(n);
      } else if (s == "--") {
        i++;
        break;
      } else {
        break;
      }
    }
    *idx = i;
    return true;
  }

  // The terminal counterpart of call: it waits for a sidecar, passes onResponse to Peer::Terminal
  // and prints transport errors. Callers treat the last response in the returned list as the final
  // answer.
  std::optional<std::vector<terminal::v1::Response>> terminal(
      terminal::v1::Request req, std::chrono::milliseconds timeout,
      std::function<void(const terminal::v1::Response&)> onResponse = {}) {
    auto peer = need();
    if (!peer) {
      out_.Line("error: no sidecar connected");
      return std::nullopt;
    }
    auto r = peer->Terminal(std::move(req), timeout, std::move(onResponse));
    if (!r.ok()) {
      out_.Line("error: " + r.err.text());
      return std::nullopt;
    }
    return std::move(r.value);
  }

  void printOutput(const terminal::v1::Response& r) {
    for (const auto& l : r.output()) out_.Line(l);
  }

  // Prints an action's final answer; false for an "error".
  bool showFinal(const terminal::v1::Response& r, bool withOutput) {
    if (r.type() == "error") {
      out_.Line("error: " + r.result() + " (terminal=" + r.terminal() + ")");
      return false;
    }
    if (withOutput) printOutput(r);
    if (!r.result().empty()) out_.Line(r.result());
    // Ends with a bracketed line giving the type, terminal and status.
    out_.Line("[" + r.type() + " terminal=" + r.terminal() + " status=" + r.terminal_status() + "]");
    return true;
  }

  bool cmdRun(const std::vector<Word>& w, const std::vector<std::string>&, const std::string& line) {
    TermOpts t;
    size_t idx;
    if (!termOptions(w, &idx, &t, true) || idx >= w.size()) {
      return usage("run [--terminal NAME] [--dir DIR] [--max-token N] [--from front] COMMAND...");
    }
    terminal::v1::Request req;
    req.set_type("command");
    req.set_mode("run");
    req.set_terminal(t.terminal);
    req.set_exec_dir(t.dir);
    req.set_max_token(t.maxToken);
    req.set_truncate_from(t.from);
    // The command is the raw text after the last option word, so quoting and spacing reach the
    // shell exactly as typed.
    req.set_command(RawRest(line, idx > 0 ? w[idx - 1].end : 0));

    // Updates carry the whole output so far: print the lines that are new
    // since the last one (all but the last line, which may still grow). The
    // first line, the prompt with the command's echo, is redrawn by the shell
    // while the command starts and is left out while streaming.
    std::vector<std::string> shown;  // lines printed, from the second one on
    bool announced = false;
    // Example: with A and B already shown, an update p, A, C, D, x gives a common count of 1. The
    // function prints ~~~, then C and D; x is held back because it may still grow.
    auto showNew = [&](const terminal::v1::Response& r, bool final) {
      const int n = r.output_size();
      // An update leaves out its last line, which may still grow; the final answer prints it as
      // well.
      const int upto = final ? n : n - 1;
      size_t common = 0;
      while (common < shown.size() && static_cast<int>(common) + 1 < upto &&
             shown[common] == r.output(static_cast<int>(common) + 1)) {
        common++;
      }
      if (common < shown.size()) {
        // The snapshot changed above what was printed (a redrawn screen or a
        // cut to the token budget): show it again from the first difference.
        out_.Line("~~~");
        shown.resize(common);
      }
      for (int i = static_cast<int>(common) + 1; i < upto; i++) {
        out_.Line(r.output(i));
        shown.push_back(r.output(i));
      }
    };
    // Only update responses are streamed; the first one also prints which terminal runs the
    // command.
    auto onResponse = [&](const terminal::v1::Response& r) {
      if (r.type() != "update") return;
      if (!announced) {
        announced = true;
        out_.Line("[running in terminal " + r.terminal() + "]");
        if (!r.result().empty()) out_.Line(r.result());
      }
      showNew(r, false);
    };
    // Waits up to kRunTimeout, one day, for the command to finish.
    auto got = terminal(req, std::chrono::duration_cast<std::chrono::milliseconds>(kRunTimeout), onResponse);
    if (!got || got->empty()) return false;
    const auto& fin = got->back();
    if (fin.type() == "error") {
      out_.Line("error: " + fin.result() + " (terminal=" + fin.terminal() + ")");
      return false;
    }
    // Prints whatever the updates left out, including the last line.
    showNew(fin, true);
    if (!fin.result().empty()) out_.Line(fin.result());
    std::string code = "0";
    std::string_view res = fin.result();
    // The exit code is the text after the last "exit code " in the result; without that text the
    // command counts as exit 0. Example: a result ending in exit code 2 gives 2, and the command
    // fails.
    if (auto p = res.rfind("exit code "); p != std::string_view::npos) {
      code = std::string(base::TrimSpace(res.substr(p + 10)));
    }
    out_.Line("[finished terminal=" + fin.terminal() + " exit=" + code + "]");
    return code == "0";
  }

  bool cmdSend(const std::vector<Word>& w, const std::vector<std::string>&, const std::string& line) {
    const std::string& cmd = w[0].text;
    TermOpts t;
    size_t idx;
    if (!termOptions(w, &idx, &t, false) || idx >= w.size()) {
      return usage(cmd + " [--terminal NAME] TEXT");
    }
    terminal::v1::Request req;
    req.set_type("command");
    // Both send-control and ctrl map to send_control.
    req.set_mode(cmd == "send-line" ? "send_line" : cmd == "send-key" ? "send_key" : "send_control");
    req.set_terminal(t.terminal);
    // RawRest keeps the backslashes that SplitWords would drop, so escapes such as \x1b reach the
    // sidecar as typed, unless the whole text is a single quoted word.
    req.set_command(RawRest(line, idx > 0 ? w[idx - 1].end : 0));
    auto got = terminal(req, std::chrono::duration_cast<std::chrono::milliseconds>(kActionTimeout));
    if (!got || got->empty()) return false;
    return showFinal(got->back(), true);
  }

  bool cmdSimpleTerminal(const std::vector<Word>& w, const std::vector<std::string>&, const std::string&) {
    const std::string& cmd = w[0].text;
    TermOpts t;
    size_t idx;
    // Only terminal options are allowed; any other word is a usage error.
    if (!termOptions(w, &idx, &t, false) || idx != w.size()) return usage(cmd + " [--terminal NAME]");
    terminal::v1::Request req;
    req.set_type(cmd == "kill" ? "kill_process" : cmd == "view" ? "view" : "view_last");
    req.set_terminal(t.terminal);
    auto got = terminal(req, std::chrono::duration_cast<std::chrono::milliseconds>(kActionTimeout));
    if (!got || got->empty()) return false;
    return showFinal(got->back(), true);
  }

  bool cmdReset(const std::vector<Word>& w, const std::vector<std::string>& a, const std::string&) {
    const std::string& cmd = w[0].text;
    terminal::v1::Request req;
    if (cmd == "reset-all") {
      if (!a.empty()) return usage("reset-all");
      req.set_type("reset_all");
    } else {
      std::vector<std::string> rest = a;
      // reset takes a NAME either alone or after --terminal or -t.
      if (rest.size() == 2 && (rest[0] == "--terminal" || rest[0] == "-t")) rest.erase(rest.begin());
      if (rest.size() > 1) return usage("reset [NAME]");
      req.set_type("reset");
      // Without a name, the terminal field is left empty.
      if (!rest.empty()) req.set_terminal(rest[0]);
    }
    auto got = terminal(req, std::chrono::duration_cast<std::chrono::milliseconds>(kActionTimeout));
    if (!got || got->empty()) return false;
    // Shows reset answers without their output lines.
    return showFinal(got->back(), false);
  }

  Options opts_;
  Out out_;
  std::unique_ptr<Server> server_;
  std::mutex childMu_;  // child_ and tempFolder_ while they are set
  std::unique_ptr<SidecarProcess> child_;
  bool childEnded_ = false;  // touched by the watcher, then (after join) by shutdown
  std::string tempFolder_;
  std::thread watcher_;
  // Set by shutdown and read by the watcher loop.
  std::atomic<bool> stop_{false};
  // Makes shutdown's work run only once.
  bool shutDown_ = false;
  // Guards peer_ and greeted_. cv_ is notified after each accept attempt and each time a greeting
  // completes.
  std::mutex mu_;
  std::condition_variable cv_;
  // The current sidecar, or null. Only the watcher sets or clears it.
  std::shared_ptr<Peer> peer_;
  // Set by markGreeted and reset on every connect and disconnect.
  bool greeted_ = false;
  // Commands entered at the prompt, used by history and by !N.
  std::vector<std::string> history_;
};

}  // namespace

int RunCli(int argc, char** argv) {
  try {
    Options o;
    int st = parseArgs(argc, argv, &o);
    // Help and usage errors end the program here, before any thread or server exists.
    if (st >= 0) return st;
    ::signal(SIGPIPE, SIG_IGN);
    // SIGINT and SIGTERM are taken on one thread (blocked before any other
    // thread starts, so none of them receives one).
    sigset_t stopSignals;
    // SIGPIPE, ignored just above, would otherwise kill the process on a write to a closed socket
    // or pipe. Here the two stop signals are collected for blocking.
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Threads created later, including the signal thread, inherit this mask, so the stop signals
    // stay pending until sigwait takes them.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Never destroyed: the signal thread may use it until the process ends.
    auto* c = new Controller(std::move(o));
    std::thread([c, stopSignals] {
      int sig = 0;
      // Retries until sigwait succeeds; Interrupted never returns.
      while (sigwait(&stopSignals, &sig) != 0) {
      }
      c->Interrupted(sig);
    }).detach();
    int status = c->Run(argc > 0 ? argv[0] : nullptr);
    // Runs even when Run failed early, so the watcher, the child, the server and the temporary
    // folder are cleaned up on every normal exit path.
    c->Shutdown();
    return status;
  } catch (const std::exception& e) {
    // Any exception that reaches here is printed and gives status 1.
    std::fprintf(stderr, "sidecar-controller: %s\n", e.what());
    return 1;
  }
}

}  // namespace controller
