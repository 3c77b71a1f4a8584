// Byte-scanning helpers shared by the text pipeline: 16-byte block scans
// (GCC/Clang vector extensions, so SSE2 on x86-64 and NEON on arm64 without
// intrinsics), an inline UTF-8 decoder with the same rules as
// base::DecodeRune, and white-space tests on UTF-8 text.
// Internal to the screen and cleanup code; not part of any interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/strings.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace terminal::scan {

inline constexpr size_t npos = std::string_view::npos;

typedef uint8_t u8x16 __attribute__((vector_size(16)));

inline u8x16 load16(const uint8_t* p) {
  u8x16 v;
  std::memcpy(&v, p, 16);
  return v;
}

// A comparison result (lanes all-ones or zero) as 16 bits, lane k in bit k.
template <class M>
inline uint32_t laneBits(M m) {
  static_assert(sizeof(M) == 16);
#if defined(__SSE2__)
  __m128i x;
  std::memcpy(&x, &m, 16);
  return static_cast<uint32_t>(_mm_movemask_epi8(x));
#else
  uint64_t w[2];
  std::memcpy(w, &m, 16);
  auto pack = [](uint64_t v) {
    return static_cast<uint32_t>((((v & 0x8080808080808080ull) >> 7) * 0x0102040810204080ull) >> 56);
  };
  return pack(w[0]) | (pack(w[1]) << 8);
#endif
}

// Bits set in a 32-bit value (baseline x86-64 has no POPCNT instruction, and
// __builtin_popcount would become a library call).
inline uint32_t popcount32(uint32_t x) {
  x = x - ((x >> 1) & 0x55555555u);
  x = (x & 0x33333333u) + ((x >> 2) & 0x33333333u);
  x = (x + (x >> 4)) & 0x0F0F0F0Fu;
  return (x * 0x01010101u) >> 24;
}

template <class M>
inline bool anyLane(M m) {
  return laneBits(m) != 0;
}

template <class M>
inline size_t firstLane(M m) {
  return static_cast<size_t>(__builtin_ctz(laneBits(m)));
}

// First index i in [from, n) where pred holds for byte p[i]. Pred provides
// vec(u8x16) -> lane mask and one(uint8_t) -> bool.
template <class Pred>
inline size_t findByte(const uint8_t* p, size_t n, size_t from, Pred pred) {
  size_t i = from;
  for (; i + 16 <= n; i += 16) {
    auto m = pred.vec(load16(p + i));
    if (anyLane(m)) return i + firstLane(m);
  }
  for (; i < n; ++i)
    if (pred.one(p[i])) return i;
  return npos;
}

// First index i in [from, n-1) where pred holds for the pair p[i], p[i+1].
// Pred provides vec(u8x16 a, u8x16 b) and one(uint8_t a, uint8_t b).
template <class Pred>
inline size_t findPair(const uint8_t* p, size_t n, size_t from, Pred pred) {
  size_t i = from;
  for (; i + 17 <= n; i += 16) {
    auto m = pred.vec(load16(p + i), load16(p + i + 1));
    if (anyLane(m)) return i + firstLane(m);
  }
  for (; i + 1 < n; ++i)
    if (pred.one(p[i], p[i + 1])) return i;
  return npos;
}

inline const uint8_t* bytes(std::string_view s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

// Decodes one code point at p[0] (n bytes available, n >= 1): the same
// result as base::DecodeRune, one U+FFFD per byte that does not start a
// valid sequence.
inline char32_t decodeRune(const uint8_t* p, size_t n, size_t* len) {
  uint8_t c0 = p[0];
  *len = 1;
  if (c0 < 0x80) return c0;
  auto cont = [&](size_t k) { return k < n && (p[k] & 0xC0) == 0x80; };
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return 0xFFFD;
    *len = 2;
    return (char32_t(c0 & 0x1F) << 6) | (p[1] & 0x3F);
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (n < 2) return 0xFFFD;
    uint8_t c1 = p[1];
    uint8_t lo = c0 == 0xE0 ? 0xA0 : 0x80;
    uint8_t hi = c0 == 0xED ? 0x9F : 0xBF;
    if (c1 < lo || c1 > hi || !cont(2)) return 0xFFFD;
    *len = 3;
    return (char32_t(c0 & 0x0F) << 12) | (char32_t(c1 & 0x3F) << 6) | (p[2] & 0x3F);
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (n < 2) return 0xFFFD;
    uint8_t c1 = p[1];
    uint8_t lo = c0 == 0xF0 ? 0x90 : 0x80;
    uint8_t hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (c1 < lo || c1 > hi || !cont(2) || !cont(3)) return 0xFFFD;
    *len = 4;
    return (char32_t(c0 & 0x07) << 18) | (char32_t(c1 & 0x3F) << 12) |
           (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
  }
  return 0xFFFD;
}

inline bool isAsciiSpace(uint8_t b) { return b == ' ' || (b >= '\t' && b <= '\r'); }

// Length of the white-space character at s[i], or 0 when s[i] does not start one.
inline size_t spaceLenAt(std::string_view s, size_t i) {
  uint8_t b = static_cast<uint8_t>(s[i]);
  if (b < 0x80) return isAsciiSpace(b) ? 1 : 0;
  if (b != 0xC2 && (b < 0xE1 || b > 0xE3)) return 0;
  size_t len;
  char32_t c = decodeRune(bytes(s) + i, s.size() - i, &len);
  return (len > 1 && base::IsSpace(c)) ? len : 0;
}

// True when s holds nothing but white space (an empty s included).
inline bool isBlank(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t l = spaceLenAt(s, i);
    if (l == 0) return false;
    i += l;
  }
  return true;
}

// True for the bytes that can start a white-space character.
inline bool spaceStartByte(uint8_t b) {
  return b == ' ' || (b >= '\t' && b <= '\r') || b == 0xC2 || (b >= 0xE1 && b <= 0xE3);
}

template <class M>
inline size_t lastLane(M m) {
  return static_cast<size_t>(31 - __builtin_clz(laneBits(m)));
}

// Last index of byte c in p[from, to), or npos (memrchr is not portable).
inline size_t findLastByte(const uint8_t* p, size_t from, size_t to, uint8_t c) {
  size_t i = to;
  while (i >= from + 16) {
    i -= 16;
    auto m = load16(p + i) == c;
    if (anyLane(m)) return i + lastLane(m);
  }
  while (i > from) {
    --i;
    if (p[i] == c) return i;
  }
  return npos;
}

// Line bounds: `from` is a known line start at or before i.
inline size_t lineStart(std::string_view t, size_t from, size_t i) {
  if (i <= from) return from;
  size_t q = findLastByte(bytes(t), from, i, '\n');
  return q == npos ? from : q + 1;
}

inline size_t lineEnd(std::string_view t, size_t i) {
  if (i >= t.size()) return t.size();
  const void* q = std::memchr(t.data() + i, '\n', t.size() - i);
  return q ? static_cast<size_t>(static_cast<const char*>(q) - t.data()) : t.size();
}

}  // namespace terminal::scan
