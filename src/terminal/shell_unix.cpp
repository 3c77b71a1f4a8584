// Shell choice, environment merge and path quoting on POSIX systems.
#include <unistd.h>

#include <cstdlib>
#include <unordered_map>

#include "base/strings.h"
#include "logging/log.h"
#include "terminal/pty.h"
#include "terminal/shell.h"

extern char** environ;

namespace terminal {

// PS1 carries the prompt marker and PS2 is empty so continuation prompts print nothing. Pagers are
// set to cat so output never stops for paging, GIT_TERMINAL_PROMPT=0 stops git from asking for
// credentials, and colour is forced, including for git through the GIT_CONFIG_COUNT pair
// color.ui=always.
std::map<std::string, std::string> commonShellEnv() {
  return {
      {"TERM", "xterm-256color"},
      {"PS1", std::string(kBashPS1)},
      {"PS2", ""},
      {"PROMPT_COMMAND", std::string(kPromptCommand)},
      {"PAGER", "cat"},
      {"LESS", "FRX"},
      {"GIT_PAGER", "cat"},
      {"GIT_TERMINAL_PROMPT", "0"},
      {"CLICOLOR", "1"},
      {"CLICOLOR_FORCE", "1"},
      {"GIT_CONFIG_COUNT", "1"},
      {"GIT_CONFIG_KEY_0", "color.ui"},
      {"GIT_CONFIG_VALUE_0", "always"},
  };
}

// Order of choice: bash found on the search path, then SHELL, then /bin/sh. Example: no bash and
// SHELL=" /usr/bin/zsh " gives the trimmed path, type "zsh", args -f -i and the zsh prompt. A
// SHELL naming neither zsh nor bash, such as /bin/fish, is typed "bash" with no args and keeps the
// bash PS1.
shellCfg resolveShellConfigPlatform(const shellLookup& lookup) {
  shellCfg cfg;
  cfg.env = commonShellEnv();

  std::string bash = lookup.lookPath ? lookup.lookPath("bash") : std::string();
  if (!bash.empty()) {
    cfg.path = bash;
    cfg.args = {"--noprofile", "--norc", "-i"};
    cfg.shellType = "bash";
    cfg.env["BASH_SILENCE_DEPRECATION_WARNING"] = "1";
    cfg.env["BASH_ENV"] = "";
    return cfg;
  }

  // A missing getEnv or an unset SHELL falls through to /bin/sh.
  const char* shellVar = lookup.getEnv ? lookup.getEnv("SHELL") : nullptr;
  std::string shell = shellVar ? std::string(base::TrimSpace(shellVar)) : std::string();
  if (!shell.empty()) {
    cfg.path = shell;
    cfg.shellType = "bash";
    if (shell.find("zsh") != std::string::npos) {
      cfg.shellType = "zsh";
      cfg.args = {"-f", "-i"};
      cfg.env["PS1"] = std::string(kZshPS1);
      cfg.env["RPROMPT"] = "";
      cfg.env["RPS1"] = "";
      // zsh's PS1 reads the exit status through %?, so the bash-style PROMPT_COMMAND is cleared.
      cfg.env["PROMPT_COMMAND"] = "";
    } else if (shell.find("bash") != std::string::npos) {
      cfg.args = {"--noprofile", "--norc", "-i"};
      cfg.env["BASH_ENV"] = "";
    }
    return cfg;
  }

  cfg.path = "/bin/sh";
  cfg.args = {"-i"};
  cfg.shellType = "sh";
  return cfg;
}

shellCfg resolveShellConfig() {
  shellLookup lookup;
  // PATH is read at each lookup; when it is unset, an empty path is searched.
  lookup.lookPath = [](const std::string& name) {
    const char* pv = ::getenv("PATH");
    return lookPath(name, pv ? pv : "");
  };
  lookup.getEnv = [](const char* key) -> const char* { return ::getenv(key); };
  return resolveShellConfigPlatform(lookup);
}

std::vector<std::string> processEnviron() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::vector<std::string> mergeEnv(const std::vector<std::string>& base,
                                  const std::map<std::string, std::string>& overrides) {
  // With no overrides the base is returned as is, malformed entries included.
  if (overrides.empty()) return base;

  std::vector<std::string> keys;  // in position order
  std::unordered_map<std::string, std::string> values;
  int skipped = 0;
  // Entries split at the first '=', so "A=b=c" has key A and value "b=c". A repeated key keeps its
  // first position and its last value.
  for (const auto& entry : base) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos) {
      logging::Logf("warning: skipping malformed env entry: {}", base::Quote(entry));
      ++skipped;
      continue;
    }
    if (eq == 0) {
      logging::Logf("warning: skipping empty env key");
      ++skipped;
      continue;
    }
    std::string key = entry.substr(0, eq);
    auto it = values.find(key);
    if (it == values.end()) {
      keys.push_back(key);
      values.emplace(std::move(key), entry.substr(eq + 1));
    } else {
      it->second = entry.substr(eq + 1);
    }
  }
  if (skipped > 0) logging::Logf("warning: skipped {} malformed environment entries", skipped);

  // Overrides come in std::map key order, so new keys are appended sorted; existing keys keep
  // their place. Example: base {"A=1","B=2"} with {B:"3",C:"4"} gives {"A=1","B=3","C=4"}.
  for (const auto& [key, value] : overrides) {
    if (key.empty()) {
      logging::Logf("warning: skipping override with empty key");
      continue;
    }
    auto it = values.find(key);
    if (it == values.end()) {
      keys.push_back(key);
      values.emplace(key, value);
    } else {
      it->second = value;
    }
  }

  std::vector<std::string> out;
  out.reserve(keys.size());
  for (const auto& key : keys) out.push_back(key + "=" + values[key]);
  return out;
}

namespace {
bool needsQuoting(char32_t c) {
  switch (c) {
    case '\t': case '\n': case ' ': case '&': case ';': case '|': case '<': case '>':
    case '"': case '$': case '\'': case '(': case ')': case '*': case '?': case '[':
    case ']': case '\\': case '{': case '}': case '!': case '#': case '`':
      return true;
    default:
      return false;
  }
}
}  // namespace

// An empty path returns an empty string, not ''. The check decodes runes, but only ASCII
// characters ever need quoting. Quoting is byte-wise, with each single quote written as '\''; for
// example it's becomes 'it'\''s'.
std::string shellEscapePath(std::string_view path) {
  if (path.empty()) return {};
  bool special = false;
  for (size_t i = 0; i < path.size();) {
    size_t len = 1;
    char32_t c = base::DecodeRune(path, i, &len);
    if (needsQuoting(c)) {
      special = true;
      break;
    }
    i += len;
  }
  if (!special) return std::string(path);
  std::string out = "'";
  for (char ch : path) {
    if (ch == '\'') {
      out += "'\\''";
    } else {
      out += ch;
    }
  }
  out += "'";
  return out;
}

}  // namespace terminal
