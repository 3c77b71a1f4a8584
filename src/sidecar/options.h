// The command line of the sidecar and the mount folder name derived from the
// shared folder. Options take one or two dashes and their value after "=" or
// as the next argument; parsing stops at the first argument that is not an
// option or after a lone "--", and whatever follows is ignored.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sidecar {

struct Options {
  std::string sharedFolder;
  std::string ws = "ws://127.0.0.1:19780/sidecar";
  std::string logDir;
};

struct ParseOutcome {
  enum class Kind { kOk, kHelp, kError };
  Kind kind = Kind::kOk;
  Options options;
  // kHelp: the usage text. kError: the complaint line followed by the usage.
  std::string message;
  // The process exit status for kHelp (0) and kError (2).
  int exitStatus() const { return kind == Kind::kError ? 2 : 0; }
};

// The usage summary: every option with its help text and default.
std::string Usage(std::string_view program);

// Parses `args` (without the program name). Pure: prints nothing.
ParseOutcome ParseOptions(const std::vector<std::string>& args, std::string_view program);

// The name under which the shared folder is registered: the last element of
// the trimmed, lexically cleaned path; "root" for "/" and "."; "" for a path
// of blanks only.
std::string folderNameFromPath(std::string_view path);

}  // namespace sidecar
