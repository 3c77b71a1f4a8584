// Error values: no exceptions in our own code paths. An Error is either empty
// (success) or holds a text and, where there is one, the system error number,
// the failing operation and path, and the cause it wraps. Errors are cheap to
// copy (shared, immutable). Identity comparison (`Is`) walks the cause chain,
// so a well-known value such as the file service's "invalid path" can be
// recognised however deeply it was wrapped.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace base {

class Error {
 public:
  Error() = default;  // success

  // A plain message.
  static Error Msg(std::string text);
  // A system error number; text is the host's lower-case text for it.
  static Error Sys(int errnum);
  // A path failure record: "op path: <host text>", keeping op, path and errno.
  static Error PathOp(std::string op, std::string path, int errnum);
  // "context: <cause text>", keeping the cause.
  static Error Wrap(std::string context, const Error& cause);
  // A message with an explicit system error number but no path record
  // (for example a rename, which names two paths).
  static Error MsgErrno(std::string text, int errnum);

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return rep_ != nullptr; }  // true when failed

  // Full text; empty on success.
  const std::string& text() const;
  // The system error number found on this error or any cause; 0 if none.
  int sysErrno() const;
  // True when this error or a cause is a path failure record whose cause is a
  // system error number; sets *errnum to it.
  bool pathRecordErrno(int* errnum) const;
  // True when this error is `target` or wraps it (identity, not text).
  bool Is(const Error& target) const;
  const Error* cause() const;

 private:
  struct Rep;
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// The host's text for a system error number, lower-cased at its start
// ("no such file or directory").
std::string ErrnoText(int errnum);

// A value together with an error.
template <typename T>
struct Result {
  T value{};
  Error err;

  Result() = default;
  Result(T v) : value(std::move(v)) {}  // NOLINT: implicit on purpose
  Result(Error e) : err(std::move(e)) {}  // NOLINT
  bool ok() const { return err.ok(); }
};

}  // namespace base
