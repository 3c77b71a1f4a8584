/*
 * Builds immutable error records behind a shared pointer and answers questions about them by
 * walking the cause chain. Each factory fills one Rep: plain text, an errno with its host text, a
 * path record whose cause is a Sys error, or context around another Error. sysErrno,
 * pathRecordErrno and Is each start at this error and follow cause() until an empty link, so a
 * property set deep in a chain is still found from the outermost wrapper.
 */
#include "base/error.h"

#include <cctype>
#include <cstring>

namespace base {

struct Error::Rep {
  std::string text;
  int errnum = 0;          // system error number held directly, 0 if none
  bool pathRecord = false;  // op + one path + errno cause
  std::string op;
  std::string path;
  Error cause;
};

Error Error::Msg(std::string text) {
  auto r = std::make_shared<Rep>();
  r->text = std::move(text);
  return Error(std::move(r));
}

Error Error::Sys(int errnum) {
  auto r = std::make_shared<Rep>();
  r->text = ErrnoText(errnum);
  r->errnum = errnum;
  return Error(std::move(r));
}

Error Error::MsgErrno(std::string text, int errnum) {
  auto r = std::make_shared<Rep>();
  r->text = std::move(text);
  r->errnum = errnum;
  return Error(std::move(r));
}

Error Error::PathOp(std::string op, std::string path, int errnum) {
  auto r = std::make_shared<Rep>();
  r->text = op + " " + path + ": " + ErrnoText(errnum);
  r->op = std::move(op);
  r->path = std::move(path);
  r->pathRecord = true;
  // The errno is kept on a Sys cause rather than in errnum, so pathRecordErrno reads it through
  // cause.sysErrno and a sysErrno walk reaches it one link down.
  r->cause = Sys(errnum);
  return Error(std::move(r));
}

Error Error::Wrap(std::string context, const Error& cause) {
  auto r = std::make_shared<Rep>();
  r->text = std::move(context) + ": " + cause.text();
  r->cause = cause;
  return Error(std::move(r));
}

const std::string& Error::text() const {
  static const std::string empty;
  return rep_ ? rep_->text : empty;
}

const Error* Error::cause() const {
  // An empty cause counts as none, so chain walks stop at the first error that wraps nothing.
  if (!rep_ || rep_->cause.ok()) return nullptr;
  return &rep_->cause;
}

int Error::sysErrno() const {
  for (const Error* e = this; e && e->rep_; e = e->cause()) {
    if (e->rep_->errnum != 0) return e->rep_->errnum;
  }
  return 0;
}

bool Error::pathRecordErrno(int* errnum) const {
  for (const Error* e = this; e && e->rep_; e = e->cause()) {
    if (e->rep_->pathRecord) {
      // Only the first path record in the chain is examined; if its cause has no errno the search
      // ends with false.
      int n = e->rep_->cause.sysErrno();
      if (n == 0) return false;
      if (errnum) *errnum = n;
      return true;
    }
  }
  return false;
}

bool Error::Is(const Error& target) const {
  // An empty target matches only an empty error.
  if (!target.rep_) return !rep_;
  for (const Error* e = this; e && e->rep_; e = e->cause()) {
    // Compares Rep pointers: copies of one value match, but separately built errors with equal
    // text never do.
    if (e->rep_ == target.rep_) return true;
  }
  return false;
}

std::string ErrnoText(int errnum) {
  char buf[256];
  buf[0] = '\0';
  // GNU strerror_r returns a char*, XSI returns an int; handle both.
  auto r = strerror_r(errnum, buf, sizeof buf);
  const char* s;
  if constexpr (std::is_same_v<decltype(r), char*>) {
    s = r;
  } else {
    s = (r == 0) ? buf : "unknown error";
  }
  std::string text = s ? s : "";
  // Only the first character is lowered; the rest of the host text is kept as is.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace base
