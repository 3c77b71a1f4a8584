// The shell choice, the environment every shell gets (with the prompt marker
// as its prompt), and quoting of directory paths for the shell.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace terminal {

// How long closing a session waits for its two tasks.
inline constexpr std::chrono::seconds sessionCloseWaitTimeout{3};

struct shellCfg {
  std::string path;                        // program; a bare name is searched on PATH
  std::vector<std::string> args;           // after the program name
  std::map<std::string, std::string> env;  // overrides of the inherited environment
  std::string shellType;                   // "bash", "zsh" or "sh"
  std::string initCmd;                     // written right after start; empty here
};

// The bash form of the prompt: marker, last exit status, "__", directory, "$ ".
inline constexpr std::string_view kBashPS1 = "__TAVRO_PROMPT__${__tavro_ec}__\\w$ ";
inline constexpr std::string_view kZshPS1 = "__TAVRO_PROMPT__%?__%~$ ";
inline constexpr std::string_view kPromptCommand = "__tavro_ec=$?";

// The 13 overrides every launched shell gets.
std::map<std::string, std::string> commonShellEnv();

// Where the choice looks: a search of the executable path for a bare name
// (empty when not found) and a read of the environment (nullptr when unset).
struct shellLookup {
  std::function<std::string(const std::string&)> lookPath;
  std::function<const char*(const char*)> getEnv;
};

// The choice from the process's own search path and SHELL.
shellCfg resolveShellConfig();
// The same rules with an injectable lookup.
shellCfg resolveShellConfigPlatform(const shellLookup& lookup);

// Inherited KEY=VALUE entries with the overrides merged over them: inherited
// order first, new keys after. Malformed entries are dropped with a warning.
std::vector<std::string> mergeEnv(const std::vector<std::string>& base,
                                  const std::map<std::string, std::string>& overrides);

// The sidecar's own environment as KEY=VALUE entries.
std::vector<std::string> processEnviron();

// The path unchanged, or single-quoted when it holds a shell special character.
std::string shellEscapePath(std::string_view path);

}  // namespace terminal
