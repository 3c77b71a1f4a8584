/*
 * UTF-8 and text helpers: DecodeRune is the one decoder, used by ValidUtf8, TrimSpace and Quote,
 * and AppendRune is the encoder Quote writes printable code points with. DecodeRune reports an
 * invalid byte as U+FFFD with length 1, which callers tell apart from a genuinely encoded U+FFFD
 * by that length. IsSpace defines white space for TrimSpace and also feeds IsPrintRune, so Quote
 * escapes every space but the ASCII one.
 */
#include "base/strings.h"

namespace base {

bool IsSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The range U+2000..U+200A in one comparison instead of eleven cases.
      return c >= 0x2000 && c <= 0x200A;
  }
}

char32_t DecodeRune(std::string_view s, size_t i, size_t* len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  // Requires i < s.size(); the lead byte is read without a check.
  unsigned char c0 = b(i);
  *len = 1;
  if (c0 < 0x80) return c0;
  size_t n = s.size() - i;
  // cont(k) is true only when byte i+k exists and has the form 10xxxxxx, so a truncated sequence
  // fails instead of reading past s.
  auto cont = [&](size_t k) { return k < n && (b(i + k) & 0xC0) == 0x80; };
  // Lead bytes 0xC0 and 0xC1 are left out because they could only give overlong forms of code
  // points below 0x80.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return 0xFFFD;
    *len = 2;
    return (char32_t(c0 & 0x1F) << 6) | (b(i + 1) & 0x3F);
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (n < 2) return 0xFFFD;
    unsigned char c1 = b(i + 1);
    unsigned char lo = 0x80, hi = 0xBF;
    // Narrowing the second byte rejects overlong forms after 0xE0 and the surrogates
    // U+D800..U+DFFF after 0xED.
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
    if (c1 < lo || c1 > hi || !cont(2)) return 0xFFFD;
    *len = 3;
    return (char32_t(c0 & 0x0F) << 12) | (char32_t(c1 & 0x3F) << 6) | (b(i + 2) & 0x3F);
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (n < 2) return 0xFFFD;
    unsigned char c1 = b(i + 1);
    unsigned char lo = 0x80, hi = 0xBF;
    // After 0xF0 the second byte must be at least 0x90 to rule out overlong forms; after 0xF4 at
    // most 0x8F, so nothing exceeds U+10FFFF.
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
    if (c1 < lo || c1 > hi || !cont(2) || !cont(3)) return 0xFFFD;
    *len = 4;
    return (char32_t(c0 & 0x07) << 18) | (char32_t(c1 & 0x3F) << 12) |
           (char32_t(b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
  }
  return 0xFFFD;
}

void AppendRune(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // Example: U+00B5 gives 0xC2 then 0xB5.
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) { ++i; continue; }
    size_t len;
    char32_t c = DecodeRune(s, i, &len);
    // An encoded U+FFFD decodes with length 3 and is accepted; only length 1 marks a bad byte.
    if (c == 0xFFFD && len == 1) return false;
    i += len;
  }
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t len;
    char32_t c = DecodeRune(s, start, &len);
    // A bad byte stops trimming, so the front is never cut inside malformed input.
    if (!IsSpace(c) || (c == 0xFFFD && len == 1)) break;
    start += len;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last code point.
    size_t k = end - 1;
    size_t back = 0;
    // Walks back over at most three continuation bytes, never past start, to reach the lead byte
    // of the last code point.
    while (k > start && back < 3 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) { --k; ++back; }
    size_t len;
    char32_t c = DecodeRune(s, k, &len);
    // A decoded length that misses end means a malformed tail, so trimming stops. Example: "ab"
    // followed by E3 80 80 gives k = 2, length 3, U+3000 is space, end becomes 2, result "ab".
    if (k + len != end || !IsSpace(c)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

namespace {
// Printable per Go's strconv.IsPrint, approximated: not a control character,
// not a surrogate or non-character, not an unassigned private format char.
bool IsPrintRune(char32_t c) {
  if (c < 0x20 || c == 0x7F) return false;
  if (c >= 0x80 && c < 0xA0) return false;
  if (c == 0xAD) return false;  // soft hyphen
  if (c >= 0xD800 && c <= 0xDFFF) return false;
  if (c == 0xFFFE || c == 0xFFFF || c > 0x10FFFF) return false;
  // Unicode white space other than the ASCII space is not printed as is.
  if (c != ' ' && IsSpace(c)) return false;
  if (c >= 0x200B && c <= 0x200F) return false;
  if (c >= 0x2060 && c <= 0x206F) return false;
  if (c == 0xFEFF) return false;
  if (c >= 0xE000 && c <= 0xF8FF) return false;  // private use
  return true;
}
const char kHex[] = "0123456789abcdef";
}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t c = DecodeRune(s, i, &len);
    // Each undecodable byte is escaped on its own and decoding resumes at the next byte: the lone
    // byte 0xFF becomes \xff inside the quotes.
    if (c == 0xFFFD && len == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      unsigned char b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
      i += 1;
      continue;
    }
    i += len;
    // Named escapes are tried before the printable test, so the quote and the backslash are
    // escaped although printable.
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (IsPrintRune(c)) {
      AppendRune(out, c);
    } else if (c < 0x80) {
      out += "\\x";
      out.push_back(kHex[(c >> 4) & 15]);
      out.push_back(kHex[c & 15]);
    } else if (c < 0x10000) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 15]);
    } else {
      out += "\\U";
      for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 15]);
    }
  }
  out.push_back('"');
  return out;
}

std::string Octal(uint64_t v) {
  if (v == 0) return "0";
  char buf[32];
  int n = 0;
  // Takes three bits at a time, lowest first, then reverses: 420 yields digits 4, 4, 6, read back
  // as "644". A 64-bit value needs at most 22 digits.
  while (v) { buf[n++] = static_cast<char>('0' + (v & 7)); v >>= 3; }
  std::string out;
  while (n) out.push_back(buf[--n]);
  return out;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  // Bytes outside A to Z, including every UTF-8 byte, pass through unchanged.
  for (char& c : out) if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace base
