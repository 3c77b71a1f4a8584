// Small text helpers shared by every component.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// True for the white-space set used wherever text is trimmed: tab, LF, VT, FF,
// CR, space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000.
bool IsSpace(char32_t c);

// Removes leading and trailing white space (the set above; UTF-8 aware).
std::string_view TrimSpace(std::string_view s);

// Go-style %q: the text in double quotes with backslash escapes for the quote,
// the backslash and control characters (\a \b \f \n \r \t \v, others as \x..,
// \u.... or \U........), each invalid UTF-8 byte as \x..; printable Unicode
// kept as is.
std::string Quote(std::string_view s);

// Unsigned integer in octal without prefix (420 -> "644").
std::string Octal(uint64_t v);

// ASCII lower-casing.
std::string AsciiLower(std::string_view s);

// Decodes one UTF-8 code point at s[i]; returns the code point and sets *len
// to its length. An invalid byte yields U+FFFD with *len = 1.
char32_t DecodeRune(std::string_view s, size_t i, size_t* len);
// Appends the UTF-8 encoding of c.
void AppendRune(std::string& out, char32_t c);
// True when s is valid UTF-8.
bool ValidUtf8(std::string_view s);

}  // namespace base
