/*
 * Checks command-line parsing, the usage text and folder-name derivation. Each row of a
 * parameterised table passes an argument list to ParseOptions under the program name "sidecar". It
 * then compares the outcome kind, the three parsed values, the message and the exit status. Usage
 * is compared against its full expected text, and folderNameFromPath is checked against a table of
 * raw paths.
 */
#include "sidecar/options.h"

#include <gtest/gtest.h>

namespace sidecar {
namespace {

using Kind = ParseOutcome::Kind;

// The ws value when no -ws flag is given; it matches the default printed by Usage.
const char* kDefaultWS = "ws://127.0.0.1:19780/sidecar";

// One table row: name becomes the test suffix, and only the fields that belong to kind are
// checked, so the others stay empty.
struct ParseCase {
  const char* name;
  std::vector<std::string> args;
  Kind kind;
  std::string sharedFolder;
  std::string ws;
  std::string logDir;
  std::string complaint;  // first line of the message for kError
};

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, Parses) {
  const ParseCase& c = GetParam();
  ParseOutcome out = ParseOptions(c.args, "sidecar");
  // ASSERT stops the case on a wrong kind, so the per-kind checks never read the wrong fields; the
  // message is printed to show what the parser reported.
  ASSERT_EQ(out.kind, c.kind) << out.message;
  switch (c.kind) {
    case Kind::kOk:
      EXPECT_EQ(out.options.sharedFolder, c.sharedFolder);
      EXPECT_EQ(out.options.ws, c.ws);
      EXPECT_EQ(out.options.logDir, c.logDir);
      EXPECT_EQ(out.exitStatus(), 0);
      break;
    case Kind::kHelp:
      EXPECT_EQ(out.message, Usage("sidecar"));
      EXPECT_EQ(out.exitStatus(), 0);
      break;
    case Kind::kError:
      // An error message is the complaint, a newline, then the full usage, and exit status 2 sets
      // it apart from help. For "--bogus" the complaint names the flag with a single dash.
      EXPECT_EQ(out.message, c.complaint + "\n" + Usage("sidecar"));
      EXPECT_EQ(out.exitStatus(), 2);
      break;
  }
}

// Rows cover one or two dashes, a value after = or in the next argument, and an empty value after
// = overriding the default. They also cover values that start with a dash or hold =, and the last
// occurrence winning. Parsing stops at the first non-option, at a lone dash or after "--", so
// later arguments are never checked and a later help flag is ignored. Unknown flags, a trailing
// flag with no value, three dashes or an empty name are errors.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseTest,
    ::testing::Values(
        ParseCase{"Empty", {}, Kind::kOk, "", kDefaultWS, "", ""},
        ParseCase{"OneDashNext", {"-shared-folder", "/a"}, Kind::kOk, "/a", kDefaultWS, "", ""},
        ParseCase{"TwoDashesEquals", {"--shared-folder=/a b"}, Kind::kOk, "/a b", kDefaultWS, "", ""},
        ParseCase{"AllThree",
                  {"--shared-folder", "/x", "-ws=h:1", "--log-dir", "/l"},
                  Kind::kOk, "/x", "h:1", "/l", ""},
        ParseCase{"EmptyValueAfterEquals", {"--ws="}, Kind::kOk, "", "", "", ""},
        ParseCase{"ValueMayStartWithDash", {"--shared-folder", "-x"}, Kind::kOk, "-x", kDefaultWS, "", ""},
        ParseCase{"ValueKeepsEquals", {"--ws=a=b"}, Kind::kOk, "", "a=b", "", ""},
        ParseCase{"LastWins", {"-ws", "a", "-ws", "b"}, Kind::kOk, "", "b", "", ""},
        ParseCase{"StopsAtNonOption", {"-ws", "a", "rest", "-bogus"}, Kind::kOk, "", "a", "", ""},
        ParseCase{"StopsAtLoneDash", {"-", "-bogus"}, Kind::kOk, "", kDefaultWS, "", ""},
        ParseCase{"StopsAfterDoubleDash", {"-ws", "a", "--", "-bogus"}, Kind::kOk, "", "a", "", ""},
        ParseCase{"HelpShort", {"-h"}, Kind::kHelp, "", "", "", ""},
        ParseCase{"HelpLong", {"-help"}, Kind::kHelp, "", "", "", ""},
        ParseCase{"HelpTwoDashes", {"--help"}, Kind::kHelp, "", "", "", ""},
        ParseCase{"HelpAfterOptions", {"-ws", "a", "--h"}, Kind::kHelp, "", "", "", ""},
        ParseCase{"HelpAfterStopIgnored", {"x", "-h"}, Kind::kOk, "", kDefaultWS, "", ""},
        ParseCase{"Undefined", {"--bogus"}, Kind::kError, "", "", "", "flag provided but not defined: -bogus"},
        ParseCase{"UndefinedWithValue", {"-bogus=1"}, Kind::kError, "", "", "", "flag provided but not defined: -bogus"},
        ParseCase{"MissingValue", {"--shared-folder"}, Kind::kError, "", "", "", "flag needs an argument: -shared-folder"},
        ParseCase{"MissingValueLast", {"-ws", "a", "-log-dir"}, Kind::kError, "", "", "", "flag needs an argument: -log-dir"},
        ParseCase{"ThreeDashes", {"---ws"}, Kind::kError, "", "", "", "bad flag syntax: ---ws"},
        ParseCase{"DashEquals", {"-=x"}, Kind::kError, "", "", "", "bad flag syntax: -=x"}),
    [](const auto& info) { return std::string(info.param.name); });

// The header names the program as given, then options are sorted by name. Each option shows its
// name and type, then a tab-indented help text. The log-dir default sits in parentheses after a
// colon, while the ws default is quoted.
TEST(UsageTest, ListsEveryOptionWithHelpAndDefault) {
  EXPECT_EQ(Usage("/bin/sidecar"),
            "Usage of /bin/sidecar:\n"
            "  -log-dir string\n"
            "    \tlog directory (default: ~/.tavro/logs)\n"
            "  -shared-folder string\n"
            "    \tpath to the shared folder\n"
            "  -ws string\n"
            "    \twebsocket server url (default \"ws://127.0.0.1:19780/sidecar\")\n");
}

// Surrounding whitespace is trimmed and repeated or trailing slashes are ignored. "." and ".."
// fold away lexically, and "/" or "." give "root". Blank input gives "", a path made only of ".."
// keeps "..", and "~" stays literal. Example: "/a/b/../.." folds to "/" and so yields "root".
TEST(FolderNameTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/Users/a/demo/", "demo"},
      {"/Users/a/demo", "demo"},
      {"/", "root"},
      {".", "root"},
      {"./", "root"},
      {"", ""},
      {"   ", ""},
      {" \t\n", ""},
      {"\xc2\xa0/x/proj\xe3\x80\x80", "proj"},  // U+00A0 and U+3000 trimmed
      {"  /x/y  ", "y"},
      {"a//b///", "b"},
      {"/a/b/..", "a"},
      {"/a/b/../..", "root"},
      {"..", ".."},
      {"../..", ".."},
      {"~", "~"},
      {"~/work", "work"},
      {"relative/dir/.", "dir"},
      {"with space/name x", "name x"},
  };
  for (const auto& c : cases) {
    // The input is printed with each failure because all cases share one test.
    EXPECT_EQ(folderNameFromPath(c.in), c.want) << "input " << c.in;
  }
}

}  // namespace
}  // namespace sidecar
