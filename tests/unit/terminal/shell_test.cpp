// Shell choice, environment merge, path quoting and the search-path lookup.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "terminal/pty.h"
#include "terminal/shell.h"
#include "test_support.h"

namespace terminal {
namespace {

using testing::LogCapture;

// One row per shell choice: fake search result and SHELL value in, then expected path, arguments,
// shell type, PS1, variables set to empty text and total variable count.
struct ShellCase {
  const char* label;
  const char* bashPath;  // what the search finds for "bash"; nullptr: nothing
  const char* shellVar;  // SHELL; nullptr: unset
  std::string path;
  std::vector<std::string> args;
  std::string type;
  std::string ps1;
  std::vector<std::string> emptyVars;  // set, to the empty text
  size_t envCount;
};

// The lookups are injected, so no real search path or environment is read; each row also asserts
// that only "bash" is searched for and only SHELL is read.
TEST(ShellChoice, Table) {
  const std::string bashPS1(kBashPS1);
  const std::string zshPS1(kZshPS1);
  // Counts are the 13 shared variables plus shell extras: for zsh, RPROMPT and RPS1 give 15, with
  // PROMPT_COMMAND and PS2 overridden to empty. A found bash beats SHELL, any SHELL containing zsh
  // counts as zsh, and an unset or blank SHELL falls back to /bin/sh -i.
  const std::vector<ShellCase> cases = {
      {"bash on path wins over SHELL", "/usr/bin/bash", "/bin/zsh", "/usr/bin/bash",
       {"--noprofile", "--norc", "-i"}, "bash", bashPS1, {"BASH_ENV", "PS2"}, 15},
      {"zsh from SHELL, trimmed", nullptr, "  /usr/local/bin/zsh \t", "/usr/local/bin/zsh",
       {"-f", "-i"}, "zsh", zshPS1, {"RPROMPT", "RPS1", "PROMPT_COMMAND", "PS2"}, 15},
      {"bash from SHELL", nullptr, "/opt/bash5/bin/bash", "/opt/bash5/bin/bash",
       {"--noprofile", "--norc", "-i"}, "bash", bashPS1, {"BASH_ENV"}, 14},
      {"other shell runs without arguments", nullptr, "/usr/bin/fish", "/usr/bin/fish", {},
       "bash", bashPS1, {"PS2"}, 13},
      {"both words count as zsh", nullptr, "/opt/zsh-over-bash", "/opt/zsh-over-bash",
       {"-f", "-i"}, "zsh", zshPS1, {}, 15},
      {"SHELL unset", nullptr, nullptr, "/bin/sh", {"-i"}, "sh", bashPS1, {}, 13},
      {"SHELL blank", nullptr, "   ", "/bin/sh", {"-i"}, "sh", bashPS1, {}, 13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    shellLookup lookup;
    // An empty result means bash was not found.
    lookup.lookPath = [&](const std::string& name) {
      EXPECT_EQ(name, "bash");
      return std::string(c.bashPath ? c.bashPath : "");
    };
    lookup.getEnv = [&](const char* key) -> const char* {
      EXPECT_STREQ(key, "SHELL");
      return c.shellVar;
    };
    shellCfg cfg = resolveShellConfigPlatform(lookup);
    EXPECT_EQ(cfg.path, c.path);
    EXPECT_EQ(cfg.args, c.args);
    EXPECT_EQ(cfg.shellType, c.type);
    EXPECT_EQ(cfg.env["PS1"], c.ps1);
    EXPECT_EQ(cfg.initCmd, "");
    EXPECT_EQ(cfg.env.size(), c.envCount);
    for (const auto& v : c.emptyVars) {
      ASSERT_TRUE(cfg.env.count(v)) << v;
      EXPECT_EQ(cfg.env[v], "") << v;
    }
  }
}

// The shared environment must equal these 13 entries exactly; a bash found on the search path also
// adds BASH_SILENCE_DEPRECATION_WARNING.
TEST(ShellChoice, CommonEnvironment) {
  auto env = commonShellEnv();
  const std::map<std::string, std::string> want = {
      {"TERM", "xterm-256color"},
      {"PS1", "__TAVRO_PROMPT__${__tavro_ec}__\\w$ "},
      {"PS2", ""},
      {"PROMPT_COMMAND", "__tavro_ec=$?"},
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
  EXPECT_EQ(env, want);
  shellLookup lookup;
  lookup.lookPath = [](const std::string&) { return std::string("/bin/bash"); };
  auto cfg = resolveShellConfigPlatform(lookup);
  EXPECT_EQ(cfg.env["BASH_SILENCE_DEPRECATION_WARNING"], "1");
}

// A repeated base key keeps its first position but takes the later value (A=3); overrides replace
// values (B=9) or append new keys (C=). Entries without '=' or with an empty key are dropped, each
// with a warning, then a summary count of 2.
TEST(MergeEnv, InheritedOrderOverridesAndWarnings) {
  LogCapture logs;
  auto out = mergeEnv({"A=1", "B=2", "A=3", "JUNK", "=x"}, {{"B", "9"}, {"C", ""}});
  EXPECT_EQ(out, (std::vector<std::string>{"A=3", "B=9", "C="}));
  EXPECT_TRUE(logs.Has("warning: skipping malformed env entry: \"JUNK\""));
  EXPECT_TRUE(logs.Has("warning: skipping empty env key"));
  EXPECT_TRUE(logs.Has("warning: skipped 2 malformed environment entries"));
}

// Values split at the first '=', so X=a=b survives intact; with no overrides even malformed base
// entries pass through unchanged.
TEST(MergeEnv, Table) {
  struct Case {
    std::vector<std::string> base;
    std::map<std::string, std::string> overrides;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {{"X=a=b", "Y=1"}, {{"Y", "2"}}, {"X=a=b", "Y=2"}},
      {{"JUNK", "A=1"}, {}, {"JUNK", "A=1"}},  // no overrides: base unchanged
      {{}, {{"N", "v"}}, {"N=v"}},
      {{"A=1"}, {{"", "ignored"}, {"B", "2"}}, {"A=1", "B=2"}},
      {{"E="}, {{"F", "1"}}, {"E=", "F=1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(mergeEnv(c.base, c.overrides), c.want);
}

// An empty override key gets its own warning and is not counted among malformed base entries.
TEST(MergeEnv, EmptyOverrideKeyIsLogged) {
  LogCapture logs;
  mergeEnv({"A=1"}, {{"", "x"}});
  EXPECT_TRUE(logs.Has("warning: skipping override with empty key"));
  EXPECT_FALSE(logs.Has("malformed environment entries"));
}

// Letters, digits, non-ASCII bytes and / ~ - _ . + = , : @ % ^ pass unquoted; any other character
// wraps the whole path in single quotes, each embedded quote written as '\''. Empty input stays
// empty.
TEST(ShellEscapePath, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"/usr/local/bin", "/usr/local/bin"},
      {"~/work", "~/work"},
      {"/tmp/a b", "'/tmp/a b'"},
      {"it's", "'it'\\''s'"},
      {"/x/$HOME", "'/x/$HOME'"},
      {"a;b", "'a;b'"},
      {"a\tb", "'a\tb'"},
      {"back\\slash", "'back\\slash'"},
      {"/données/été", "/données/été"},
      {"#x", "'#x'"},
      {"a`b`", "'a`b`'"},
      {"x{1,2}", "'x{1,2}'"},
      {"a!b", "'a!b'"},
      {"q?[z]*", "'q?[z]*'"},
      {"ok-_.+=,:@%^", "ok-_.+=,:@%^"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(shellEscapePath(in), want) << in;
}

// Only absolute search entries are tried, in order, and only regular files with execute permission
// match, so the plain file and the directory are skipped. A name containing a slash comes back as
// given without searching, and an empty name finds nothing.
TEST(LookPath, SearchesAbsoluteEntriesForExecutables) {
  char tmpl[] = "/tmp/term-lookpath-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::string plain = dir + "/plain";
  std::string exe = dir + "/tool";
  std::ofstream(plain) << "x";
  std::ofstream(exe) << "#!/bin/sh\n";
  ASSERT_EQ(chmod(exe.c_str(), 0755), 0);
  ::mkdir((dir + "/sub").c_str(), 0755);

  EXPECT_EQ(lookPath("tool", "/nonexistent:" + dir), exe);
  EXPECT_EQ(lookPath("plain", dir), "");
  EXPECT_EQ(lookPath("sub", dir), "");
  EXPECT_EQ(lookPath("tool", ":relative:."), "");
  EXPECT_EQ(lookPath("./x/y", ""), "./x/y");
  EXPECT_EQ(lookPath("", dir), "");

  unlink(plain.c_str());
  unlink(exe.c_str());
  rmdir((dir + "/sub").c_str());
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace terminal
