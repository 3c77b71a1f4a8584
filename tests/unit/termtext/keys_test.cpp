#include <gtest/gtest.h>

#include <string>

#include "terminal/keys.h"

namespace {

using terminal::controlByte;
using terminal::decodeEscaped;
using terminal::isTrailingPrompt;

TEST(Keys, DecodeEscaped) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"ls", "ls"},
      {"  ls -la \t", "ls -la"},
      {"\\x1b[A", "\x1b[A"},
      {"\\x1B\\x5b", "\x1b["},
      {"\\q", "\\q"},
      {"\\n", "\n"},
      {"a\\tb", "a\tb"},
      {"\\a\\b\\f\\v\\r", "\a\b\f\v\r"},
      {"\\\\", "\\"},
      {"\\\"", "\""},
      {"\\033[A", "\x1b[A"},
      {"\\0", "\\0"},
      {"\\377", "\xff"},
      {"\\400", "\\400"},
      {"\\08", "\\08"},
      {"\\xff\\xfe", "\xff\xfe"},
      {"\\x4", "\\x4"},
      {"\\xzz", "\\xzz"},
      {"\\u00e9", "\xC3\xA9"},
      {"\\U0001F600", "\xF0\x9F\x98\x80"},
      {"\\ud800", "\\ud800"},
      {"\\U00110000", "\\U00110000"},
      {"\\'", "\\'"},
      {"a\\", "a\\"},
      {"a\"b\\n", "a\"b\\n"},
      {"a\nb\\n", "a\nb\\n"},
      {"a\rb\\n", "a\rb\n"},
      {"\xC3\xA9\\n", "\xC3\xA9\n"},
      {"\xff\\n", "\xEF\xBF\xBD\n"},
      {"\xff", "\xff"},  // no backslash: returned as it is
      {" \\n ", "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeEscaped(c.in), c.want) << testing::PrintToString(c.in);
}

TEST(Keys, ControlByte) {
  struct Case {
    char32_t in;
    unsigned char want;
  } cases[] = {
      {U'c', 0x03}, {U'C', 0x03}, {U'd', 0x04}, {U'a', 0x01}, {U'z', 0x1A}, {U'Z', 0x1A},
      {U'[', '['},  {U'\\', '\\'}, {U'@', '@'},  {U'?', '?'},  {U'1', '1'},
      {U'\u00e9', 0xC9},  // é -> É
      {U'\u0131', 0x09},  // dotless i -> I
      {U'\u017f', 0x13},  // long s -> S
      {U'\u00ff', 0x78},  // ÿ -> U+0178
      {U'\u00b5', 0x9C},  // micro sign -> U+039C
      {U'\u00df', 0xDF},  // sharp s has no single upper-case form
      {U'\u03c9', 0xA9},  // ω -> Ω (U+03A9)
      {U'\u03a9', 0xA9},
      {U'\u01c6', 0xC4},  // dž -> DŽ
      {U'\u0101', 0x00},  // ā -> Ā (U+0100)
      {U'\uff41', 0x21},  // fullwidth a -> U+FF21
      {U'\u2170', 0x70},  // small roman numeral one is not a letter of category Ll
  };
  for (const auto& c : cases) EXPECT_EQ(controlByte(c.in), c.want) << static_cast<uint32_t>(c.in);
}

TEST(Keys, TrailingPrompt) {
  struct Case {
    std::string line;
    bool want;
  } cases[] = {
      {"~/p$ ", true},
      {"~/p$ ls", false},
      {"\x1b[32m~/p$ \x1b[0m", true},
      {"~/p$\x1b[0m \t", true},
      {"no prompt", false},
      {"a $ b $  \t", true},
      {"a $ b", false},
      {"", false},
      {"50% ", true},
      {"# ", true},
      {"$", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isTrailingPrompt(c.line), c.want) << testing::PrintToString(c.line);
}

}  // namespace
