#include "terminal/screen.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "base/strings.h"
#include "terminal/textscan.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace terminal {
namespace {

using scan::npos;
using scan::u8x16;

// ---- caps -------------------------------------------------------------------
// Cursor moves (A B C D G H f, and their negative counts) never take the cursor
// beyond this row or column index; line feeds, wrapping and written text are
// not limited by it, since they are paid for by the input itself.
constexpr int64_t kMaxCursor = 16383;
// Blank cells that padding creates and empty rows skipped over by a write are
// not paid for by the input; together they may cost at most this many bytes of
// screen per call (4 bytes a cell, 12 a row: about half a million blank cells).
// Past it, a write far to the right lands at the end of its row, and a write
// far below lands on the row after the last existing one.
constexpr size_t kUnpaidBudget = size_t(2) << 20;
// Hard ceiling on cells held at once (never reached for inputs below 1 GiB).
constexpr size_t kMaxPoolCells = (size_t(1) << 30) - 64;  // row starts are 30-bit
constexpr size_t kScrollbackLines = 2000;

constexpr size_t kSlack = 16;
// A cell holds the UTF-8 bytes of its code point, first byte lowest (0 is a
// NUL). A cell whose first byte is 0xFF, never a UTF-8 byte, is instead an
// index into the SGR side table (index << 8).
constexpr uint32_t kSgrMark = 0xFF;
constexpr uint32_t kMaxSgrCells = (1u << 24) - 1;
constexpr uint32_t kReplacement = 0xBDBFEF;  // U+FFFD
constexpr uint32_t kBlank = 0x20;
constexpr uint8_t ESC = 0x1B;

// Widens 16 ASCII bytes to 16 cells.
inline void widen16(uint32_t* dst, const uint8_t* src) {
#if defined(__SSE2__)
  const __m128i z = _mm_setzero_si128();
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
  __m128i lo = _mm_unpacklo_epi8(v, z), hi = _mm_unpackhi_epi8(v, z);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_unpacklo_epi16(lo, z));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4), _mm_unpackhi_epi16(lo, z));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 8), _mm_unpacklo_epi16(hi, z));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 12), _mm_unpackhi_epi16(hi, z));
#else
  for (int k = 0; k < 16; ++k) dst[k] = src[k];
#endif
}

// Stores 16 cells known to be ASCII as 16 bytes.
inline void pack16(char* dst, const uint32_t* src) {
#if defined(__SSE2__)
  __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
  __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4));
  __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 8));
  __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 12));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d)));
#else
  for (int k = 0; k < 16; ++k) dst[k] = static_cast<char>(src[k]);
#endif
}

// Stores 16 cells as bytes at dst and returns how many leading cells are
// plain ASCII 1..0x7F, for which those bytes are right.
inline size_t asciiPrefix16(char* dst, const uint32_t* src) {
#if defined(__SSE2__)
  const __m128i one = _mm_set1_epi32(1);
  auto at = [&](int q) {
    return _mm_sub_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * q)), one);
  };
  // v - 1 narrowed with signed saturation: 0..0x7E for plain cells, -1 for
  // NUL, 127 or negative for everything else.
  __m128i x = _mm_packs_epi16(_mm_packs_epi32(at(0), at(1)), _mm_packs_epi32(at(2), at(3)));
  unsigned bad = static_cast<unsigned>(_mm_movemask_epi8(x) | _mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8(127))));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_add_epi8(x, _mm_set1_epi8(1)));
  return bad ? static_cast<size_t>(__builtin_ctz(bad)) : 16;
#else
  size_t n = 0;
  while (n < 16 && src[n] - 1 < 0x7F) {
    dst[n] = static_cast<char>(src[n]);
    ++n;
  }
  return n;
#endif
}

// Copies SGR text of up to 16 bytes as one fixed-size move when 16 bytes can
// be read (the output always has room for 16 more).
inline char* putSgr(char* w, const std::string& arena, uint32_t off, uint32_t len) {
  if (len <= 16 && off + 16 <= arena.size()) {
    std::memcpy(w, arena.data() + off, 16);
  } else {
    std::memcpy(w, arena.data() + off, len);
  }
  return w + len;
}

// Stores a cell's UTF-8 bytes (4 bytes written, cellLen of them meaningful).
inline void storeCell(char* w, uint32_t v) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  std::memcpy(w, &v, 4);
#else
  for (int k = 0; k < 4; ++k) w[k] = static_cast<char>(v >> (8 * k));
#endif
}

// Bytes a cell renders to, by its first byte (NUL renders to nothing).
struct CellLengths {
  uint8_t len[256];
  constexpr CellLengths() : len() {
    for (int b = 1; b < 0x80; ++b) len[b] = 1;
    for (int b = 0xC2; b <= 0xDF; ++b) len[b] = 2;
    for (int b = 0xE0; b <= 0xEF; ++b) len[b] = 3;
    for (int b = 0xF0; b <= 0xF4; ++b) len[b] = 4;
  }
};
constexpr CellLengths kCellLen;

inline size_t cellLen(uint32_t v) { return kCellLen.len[v & 0xFF]; }

// The cell for the code point at p[0] (n bytes available): its UTF-8 bytes,
// or U+FFFD for a byte that does not start a valid sequence (the rules of
// base::DecodeRune). *len is the number of input bytes used.
inline uint32_t packRune(const uint8_t* p, size_t n, size_t* len) {
  const uint8_t c0 = p[0];
  *len = 1;
  if (c0 < 0x80) return c0;
  if (n >= 4) {
    // Well-formed sequences checked on one little-endian word.
    const uint32_t w = uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
    if ((w & 0xC0E0) == 0x80C0 && (w & 0x1E) != 0) {
      *len = 2;
      return w & 0xFFFF;
    }
    if ((w & 0xC0C0F0) == 0x8080E0) {
      const uint32_t t = w & 0x200F;  // E0 needs A0.., ED needs ..9F
      if (t != 0 && t != 0x200D) {
        *len = 3;
        return w & 0xFFFFFF;
      }
    }
  }
  auto cont = [&](size_t k) { return k < n && (p[k] & 0xC0) == 0x80; };
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return kReplacement;
    *len = 2;
    return c0 | (uint32_t(p[1]) << 8);
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (n < 2) return kReplacement;
    const uint8_t c1 = p[1];
    const uint8_t lo = c0 == 0xE0 ? 0xA0 : 0x80, hi = c0 == 0xED ? 0x9F : 0xBF;
    if (c1 < lo || c1 > hi || !cont(2)) return kReplacement;
    *len = 3;
    return c0 | (uint32_t(c1) << 8) | (uint32_t(p[2]) << 16);
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (n < 2) return kReplacement;
    const uint8_t c1 = p[1];
    const uint8_t lo = c0 == 0xF0 ? 0x90 : 0x80, hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (c1 < lo || c1 > hi || !cont(2) || !cont(3)) return kReplacement;
    *len = 4;
    return c0 | (uint32_t(c1) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
  }
  return kReplacement;
}

// White space cells: ASCII white space, and the Unicode white space
// characters as their UTF-8 bytes.
inline bool cellIsSpace(uint32_t v) {
  if (v < 0x80) return scan::isAsciiSpace(static_cast<uint8_t>(v));
  switch (v) {
    case 0x85C2: case 0xA0C2: case 0x809AE1: case 0xA880E2: case 0xA980E2: case 0xAF80E2:
    case 0x9F81E2: case 0x8080E3:
      return true;
    default:
      return v >= 0x8080E2 && v <= 0x8A80E2;  // U+2000..U+200A
  }
}

// Bytes that interrupt a run of written text: BS, LF, CR, ESC.
struct ControlByte {
  auto vec(u8x16 v) const { return (v == 8) | (v == '\n') | (v == '\r') | (v == ESC); }
  bool one(uint8_t b) const { return b == 8 || b == '\n' || b == '\r' || b == ESC; }
};
// Bytes the append path copies as they are: printable ASCII, TAB and DEL
// (other control characters take the general path).
inline bool plainByte(uint8_t b) { return (b >= 0x20 && b < 0x80) || b == '\t'; }
typedef int8_t i8x16 __attribute__((vector_size(16)));
inline auto notPlain(u8x16 v) { return ((i8x16)v < 0x20) & (v != '\t'); }
// CSI final bytes: 0x40..0x7E.
struct FinalByte {
  auto vec(u8x16 v) const { return (v - 0x40) < 0x3F; }
  bool one(uint8_t b) const { return static_cast<uint8_t>(b - 0x40) < 0x3F; }
};

// A decimal integer with an optional sign, the whole text; otherwise def.
int64_t parseNum(const uint8_t* s, size_t n, int64_t def) {
  size_t i = 0;
  bool neg = false;
  if (i < n && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == n) return def;
  uint64_t v = 0;
  const uint64_t limit = neg ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1;
  for (; i < n; ++i) {
    unsigned d = s[i] - '0';
    if (d > 9) return def;
    if (v > (limit - d) / 10) return def;
    v = v * 10 + d;
  }
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// Keeps arithmetic on cursor positions far from overflow.
inline int64_t clampCount(int64_t n) {
  constexpr int64_t kLim = int64_t(1) << 40;
  return std::clamp(n, -kLim, kLim);
}

struct Row {
  uint32_t start : 30;   // first cell in the pool
  uint32_t special : 1;  // may hold cells other than ASCII 1..0x7F (NUL, non-ASCII, SGR)
  uint32_t wide : 1;     // may hold non-ASCII characters
  uint32_t len = 0;      // cells in use
  uint32_t cap = 0;      // cells reserved; for the pool's last block it ends the pool
  Row() : start(0), special(0), wide(0) {}
  Row(size_t s, size_t l, size_t c)
      : start(static_cast<uint32_t>(s)),
        special(0),
        wide(0),
        len(static_cast<uint32_t>(l)),
        cap(static_cast<uint32_t>(c)) {}
};

struct SgrCell {
  uint32_t off;  // pending SGR text in the arena
  uint32_t len;
  char32_t ch;
};

struct PoolFree {
  void operator()(uint32_t* p) const { ::operator delete(p); }
};

// The screen's working storage. Every output chunk of a command re-renders the
// whole window on the same thread, so the storage of one call is kept for the
// next one on that thread (up to the sizes an ordinary window needs): no
// allocation and no first touch of fresh pages on the hot path.
struct Buffers {
  std::vector<Row> rows;
  std::unique_ptr<uint32_t, PoolFree> pool;
  size_t poolCap = 0;
  size_t sizedFor = 0;  // input length the pool and row list were last sized for
  std::string arena;
  std::vector<SgrCell> sgrCells;
  std::vector<uint32_t> dirtyAbove, blankPrefix, scrollStarts;
  std::string scroll;

  void recycle() {
    constexpr size_t kKeepBytes = size_t(2) << 20;
    rows.clear();
    arena.clear();
    sgrCells.clear();
    dirtyAbove.clear();
    blankPrefix.clear();
    scrollStarts.clear();
    scroll.clear();
    if (scroll.capacity() > kKeepBytes) scroll.shrink_to_fit();
    // The pool may need up to about 3 MiB for a 256 KiB window (its own
    // characters plus the unpaid budget), so it is kept up to 4 MiB.
    if (poolCap * sizeof(uint32_t) > 2 * kKeepBytes) {
      pool.reset();
      poolCap = 0;
      sizedFor = 0;
    }
    if (rows.capacity() * sizeof(Row) > kKeepBytes) rows.shrink_to_fit();
    if (arena.capacity() > kKeepBytes) arena.shrink_to_fit();
    if (sgrCells.capacity() * sizeof(SgrCell) > kKeepBytes) sgrCells.shrink_to_fit();
    if (blankPrefix.capacity() * sizeof(uint32_t) > kKeepBytes) blankPrefix.shrink_to_fit();
    if (dirtyAbove.capacity() * sizeof(uint32_t) > kKeepBytes) dirtyAbove.shrink_to_fit();
    if (scrollStarts.capacity() * sizeof(uint32_t) > kKeepBytes) scrollStarts.shrink_to_fit();
  }
};

// Lends the calling thread's Buffers (fresh ones for a nested use).
class BuffersLease {
 public:
  BuffersLease() {
    if (!busy_) {
      busy_ = true;
      b_ = &cache_;
    } else {
      own_ = std::make_unique<Buffers>();
      b_ = own_.get();
    }
  }
  ~BuffersLease() {
    if (own_) return;
    cache_.recycle();
    busy_ = false;
  }
  BuffersLease(const BuffersLease&) = delete;
  BuffersLease& operator=(const BuffersLease&) = delete;
  Buffers& get() { return *b_; }

 private:
  static thread_local Buffers cache_;
  static thread_local bool busy_;
  Buffers* b_;
  std::unique_ptr<Buffers> own_;
};
thread_local Buffers BuffersLease::cache_;
thread_local bool BuffersLease::busy_ = false;

class Screen {
 public:
  Screen(std::string_view text, int cols, Buffers& b)
      : p_(scan::bytes(text)),
        n_(text.size()),
        cols_(cols),
        rows_(b.rows),
        pool_(b.pool),
        poolCap_(b.poolCap),
        sizedFor_(b.sizedFor),
        dirtyAbove_(b.dirtyAbove),
        blankPrefix_(b.blankPrefix),
        arena_(b.arena),
        sgrCells_(b.sgrCells),
        scroll_(b.scroll),
        scrollStarts_(b.scrollStarts) {}

  std::string run();

 private:

  void reserveFor();
  bool canAppend() const;
  bool attachSgr(const uint8_t* p, size_t n, uint32_t* cell, size_t* pos);
  size_t append(size_t i);
  void writeRun(const uint8_t* p, size_t n);
  uint32_t* prepareWrite(size_t maxCells);
  uint32_t* prepareWriteSlow(size_t maxCells);
  bool grow(size_t idx, size_t need);
  bool reallocPool(size_t minCap);
  void compact(size_t placeLast);
  bool charge(size_t bytes);
  void csi(size_t escPos, size_t finalPos);
  void eraseInLine(int64_t n);
  void eraseInDisplay(int64_t n);
  void blankBefore(size_t row);
  void emptyRow(size_t row);
  void clearScreen();
  void render(std::string& out, std::vector<uint32_t>* starts);
  size_t renderBound() const;
  void trimScrollback(size_t keep);
  bool rowBlank(const uint32_t* c, size_t len) const;

  void moveRowDown(int64_t n) {
    int64_t target = cursorRow_ + n;
    cursorRow_ = std::max<int64_t>(0, std::min(target, std::max(cursorRow_, kMaxCursor)));
  }
  void moveColRight(int64_t n) {
    int64_t target = cursorCol_ + n;
    cursorCol_ = std::max<int64_t>(0, std::min(target, std::max(cursorCol_, kMaxCursor)));
  }

  const uint8_t* p_;
  size_t n_;
  int64_t cols_;
  int64_t cursorRow_ = 0;
  int64_t cursorCol_ = 0;
  size_t noFinalFrom_ = npos;  // no CSI final byte at or after this offset

  std::vector<Row>& rows_;
  std::unique_ptr<uint32_t, PoolFree>& pool_;
  size_t& poolCap_;
  size_t& sizedFor_;
  size_t poolSize_ = 0;
  size_t liveCap_ = 0;        // sum of rows' caps; poolSize_ - liveCap_ is waste
  size_t lastRow_ = npos;     // the row whose block ends the pool
  // Rows above emptyAbove_ are empty except those in dirtyAbove_ (a min-heap,
  // possibly with stale entries), so that erasing above the cursor touches
  // only rows that may hold cells.
  size_t emptyAbove_ = 0;
  std::vector<uint32_t>& dirtyAbove_;
  std::vector<uint32_t>& blankPrefix_;  // per row: cells known blank (only after erases)
  size_t unpaid_ = 0;
  size_t extraBytes_ = 0;     // UTF-8 bytes beyond one per cell written since the last clear

  std::string& arena_;        // SGR text of cells, pending SGR at its end
  size_t pendingStart_ = 0;
  std::vector<SgrCell>& sgrCells_;

  std::string& scroll_;       // rendered lines of full clears, joined with LF
  std::vector<uint32_t>& scrollStarts_;
};

// Sizes the pool and the row list from a quick count of the input, so that
// plain output never reallocates them.
void Screen::reserveFor() {
  if (n_ <= sizedFor_) return;  // storage kept from an earlier, longer input
  sizedFor_ = n_;
  size_t lf = 0, skip = 0, i = 0;
  while (i + 16 <= n_) {
    // Up to 255 blocks per lane accumulator.
    u8x16 accLf = {}, accSkip = {};
    size_t end = std::min(n_ - 15, i + 255 * 16);
    for (; i < end; i += 16) {
      u8x16 v = scan::load16(p_ + i);
      accLf -= (u8x16)(v == '\n');
      accSkip -= (u8x16)((v == '\n') | (v == '\r') | (v == 8) | ((v & 0xC0) == 0x80));
    }
    for (int k = 0; k < 16; ++k) {
      lf += accLf[k];
      skip += accSkip[k];
    }
  }
  for (; i < n_; ++i) {
    uint8_t b = p_[i];
    lf += b == '\n';
    skip += b == '\n' || b == '\r' || b == 8 || (b & 0xC0) == 0x80;
  }
  size_t cells = n_ - skip;
  rows_.reserve(lf + 1);
  if (cells > poolCap_) reallocPool(cells);
}

// Writes into *cell the character at p with the pending SGR sequences
// attached, and advances *pos past it.
inline bool Screen::attachSgr(const uint8_t* p, size_t n, uint32_t* cell, size_t* pos) {
  size_t l;
  const uint32_t u = packRune(p, n, &l);
  extraBytes_ += cellLen(u) - 1;
  *pos += l;
  if (sgrCells_.size() >= kMaxSgrCells) {  // table full: the colour is dropped
    pendingStart_ = arena_.size();
    *cell = u;
    return true;
  }
  sgrCells_.push_back({static_cast<uint32_t>(pendingStart_), static_cast<uint32_t>(arena_.size() - pendingStart_), u});
  pendingStart_ = arena_.size();
  *cell = kSgrMark | static_cast<uint32_t>((sgrCells_.size() - 1) << 8);
  return true;
}

// The cursor stands where text is appended to the end of the pool: at the
// end of the bottom row, which owns the end of the pool, or at the start of
// the row below it.
inline bool Screen::canAppend() const {
  if (cols_ > 0 && cursorCol_ >= cols_) return false;
  const size_t row = static_cast<size_t>(cursorRow_), size = rows_.size();
  if (row < emptyAbove_) return false;
  if (row == size) return cursorCol_ == 0;
  return row + 1 == size && row == lastRow_ && static_cast<size_t>(cursorCol_) == rows_[row].len;
}

// The common case, kept lean: text, SGR sequences, sequences without effect
// there, and line feeds appended at the end of the pool while canAppend()
// holds. Returns where it stopped; the general path takes it from there.
size_t Screen::append(size_t i) {
  // All state in locals: the block stores below may alias anything in memory.
  const uint8_t* const p = p_;
  const size_t n = n_;
  const size_t wrap = cols_ > 0 ? static_cast<size_t>(cols_) : std::numeric_limits<size_t>::max();
  size_t col = static_cast<size_t>(cursorCol_);
  size_t row = static_cast<size_t>(cursorRow_);
  Row* r = nullptr;
  size_t ps = poolSize_;
  if (row < rows_.size()) {
    r = &rows_[row];
    liveCap_ -= r->cap - r->len;  // room beyond the row's end goes back to the pool
    r->cap = r->len;
    ps = r->start + r->len;
  }
  const size_t psStart = ps;  // every cell appended below belongs to a row with cap == len
  uint32_t* pool = pool_.get();
  size_t cap = poolCap_;
  size_t rowStart = r ? r->start : 0;
  size_t extra = 0;
  bool special = false, wide = false;
  bool pending = arena_.size() != pendingStart_;
  auto endRow = [&] {
    if (r) {
      r->len = static_cast<uint32_t>(ps - rowStart);
      r->cap = r->len;
      if (special) r->special = 1;
      if (wide) r->wide = 1;
      r = nullptr;
    }
    special = wide = false;
  };
  auto leave = [&] {
    endRow();
    poolSize_ = ps;
    liveCap_ += ps - psStart;
    extraBytes_ += extra;
    cursorRow_ = static_cast<int64_t>(row);
    cursorCol_ = static_cast<int64_t>(col);
  };
  while (i < n) {
    const uint8_t c = p[i];
    if (c >= 0x20 || c == '\t') {  // text
      if (!r) {
        // Rows skipped by line feeds are left to the general path.
        if (row != rows_.size() || row >= std::numeric_limits<uint32_t>::max()) break;
        rows_.emplace_back(ps, 0, 0);
        r = &rows_.back();
        rowStart = ps;
        lastRow_ = row;
      }
      for (;;) {
        // Block stores may run kSlack cells past `cap` (the pool has that
        // slack); the cells kept stay within it.
        if (ps >= cap) {
          poolSize_ = ps;
          if (!reallocPool(ps + 1)) {
            leave();
            return i;
          }
          pool = pool_.get();
          cap = poolCap_;
        }
        const uint8_t b = p[i];
        if (pending) {
          // The pending SGR sequences go with this character.
          wide |= p[i] >= 0x80;
          attachSgr(p + i, n - i, pool + ps, &i);
          pending = false;
          ++ps;
          ++col;
          special = true;
        } else if (b < 0x80) {
          if (i + 16 <= n) {
            // Plain ASCII 16 bytes at a time; cells past the part taken land
            // in free room at the end of the pool.
            auto stop = notPlain(scan::load16(p + i));
            size_t take = scan::anyLane(stop) ? scan::firstLane(stop) : 16;
            take = std::min({take, wrap - col, cap - ps});
            widen16(pool + ps, p + i);
            ps += take;
            i += take;
            col += take;
          } else {
            if (!plainByte(b)) break;
            pool[ps++] = b;
            ++i;
            ++col;
          }
        } else {
          // A run of non-ASCII characters, up to the wrap or the pool's end.
          const size_t limit = std::min(wrap - col, cap - ps);
          size_t k = 0;
          do {
            size_t l;
            const uint32_t u = packRune(p + i, n - i, &l);
            pool[ps + k] = u;
            i += l;
            extra += cellLen(u) - 1;
          } while (++k < limit && i < n && p[i] >= 0x80);
          ps += k;
          col += k;
          special = wide = true;
        }
        if (col >= wrap) {
          endRow();
          ++row;
          col = 0;
          break;
        }
        if (i >= n) break;
        const uint8_t next = p[i];
        if (next < 0x20 && next != '\t') break;
      }
      continue;
    }
    if (c == '\n' || (c == '\r' && i + 1 < n && p[i + 1] == '\n')) {
      endRow();
      ++row;
      col = 0;
      i += c == '\r' ? 2 : 1;
      continue;
    }
    if (c != ESC || i + 1 >= n || p[i + 1] != '[' || i + 2 >= noFinalFrom_) break;
    const size_t fin = scan::findByte(p, n, i + 2, FinalByte{});
    if (fin == npos) {
      noFinalFrom_ = i + 2;
      break;
    }
    const uint8_t f = p[fin];
    if (f == 'm') {
      arena_.append(reinterpret_cast<const char*>(p + i), fin + 1 - i);
      pending = true;
      i = fin + 1;
      continue;
    }
    const bool acts = f == 'A' || f == 'B' || f == 'C' || f == 'D' || f == 'G' || f == 'H' || f == 'f' ||
                      f == 'J' || f == 'K';
    if (!acts || (f == 'K' && parseNum(p + i + 2, fin - i - 2, 0) == 0)) {
      i = fin + 1;  // no effect here (erasing from the end of the row changes nothing)
      continue;
    }
    // Anything else may move the cursor or erase: run it and hand back.
    leave();
    csi(i, fin);
    return fin + 1;
  }
  leave();
  return i;
}

std::string Screen::run() {
  reserveFor();
  const uint8_t* p = p_;
  const size_t n = n_;
  size_t i = 0;
  while (i < n) {
    if (canAppend()) {
      i = append(i);
      if (i >= n) break;
    }
    switch (p[i]) {
      case '\n':
        ++cursorRow_;
        cursorCol_ = 0;
        ++i;
        break;
      case '\r':
        cursorCol_ = 0;
        ++i;
        break;
      case 8:
        if (cursorCol_ > 0) --cursorCol_;
        ++i;
        break;
      default: {
        size_t j = scan::findByte(p, n, i + 1, ControlByte{});
        if (j == npos) j = n;
        writeRun(p + i, j - i);
        i = j;
        break;
      }
      case ESC: {
        size_t fin = npos;
        if (i + 1 < n && p[i + 1] == '[' && i + 2 < noFinalFrom_) {
          fin = scan::findByte(p, n, i + 2, FinalByte{});
          if (fin == npos) noFinalFrom_ = i + 2;
        }
        if (fin == npos) {
          writeRun(p + i, 1);  // a lone ESC is an ordinary character
          ++i;
        } else {
          csi(i, fin);
          i = fin + 1;
        }
        break;
      }
    }
  }
  trimScrollback(kScrollbackLines);
  std::string out;
  out.reserve(scroll_.size() + renderBound());
  out.append(scroll_);
  render(out, nullptr);
  return out;
}

bool Screen::charge(size_t bytes) {
  if (bytes > kUnpaidBudget - unpaid_) return false;
  unpaid_ += bytes;
  return true;
}

// Pools carry kSlack cells past their capacity so that 16-cell block copies
// may run over the end of the last row.
uint32_t* allocPool(size_t cap, const uint32_t* old, size_t keep) {
  auto* fresh = static_cast<uint32_t*>(::operator new((cap + kSlack) * sizeof(uint32_t), std::nothrow));
  if (!fresh) return nullptr;
  if (keep) std::memcpy(fresh, old, keep * sizeof(uint32_t));
  std::memset(fresh + keep, 0, (cap + kSlack - keep) * sizeof(uint32_t));
  return fresh;
}

bool Screen::reallocPool(size_t minCap) {
  if (minCap > kMaxPoolCells) return false;
  size_t cap = std::max(minCap, 2 * poolCap_);
  cap = std::min(cap, kMaxPoolCells);
  uint32_t* fresh = allocPool(cap, pool_.get(), poolSize_);
  if (!fresh) return false;
  pool_.reset(fresh);
  poolCap_ = cap;
  return true;
}

// Packs every row's cells to the front of a fresh pool, `placeLast` at the end
// so that it can grow in place.
void Screen::compact(size_t placeLast) {
  size_t live = 0;
  for (const Row& r : rows_) live += r.len;
  size_t cap = std::min(kMaxPoolCells, std::max(live + live / 2, size_t(1024)));
  uint32_t* fresh = allocPool(cap, nullptr, 0);
  if (!fresh) return;
  uint32_t* old = pool_.get();
  size_t at = 0;
  for (size_t k = 0; k < rows_.size(); ++k) {
    if (k == placeLast) continue;
    Row& r = rows_[k];
    std::memcpy(fresh + at, old + r.start, r.len * sizeof(uint32_t));
    r.start = static_cast<uint32_t>(at);
    r.cap = r.len;
    at += r.len;
  }
  Row& last = rows_[placeLast];
  std::memcpy(fresh + at, old + last.start, last.len * sizeof(uint32_t));
  last.start = static_cast<uint32_t>(at);
  last.cap = last.len;
  at += last.len;
  pool_.reset(fresh);
  poolCap_ = cap;
  poolSize_ = at;
  liveCap_ = at;
  lastRow_ = placeLast;
}

// Makes row idx able to hold `need` cells.
bool Screen::grow(size_t idx, size_t need) {
  if (need > kMaxPoolCells) return false;
  bool isLast = idx == lastRow_;
  size_t extra = isLast ? need - rows_[idx].cap : std::max<size_t>({need, 2 * size_t(rows_[idx].cap), 8});
  if (poolSize_ + extra > poolCap_) {
    size_t waste = poolSize_ - liveCap_;
    if (waste > poolSize_ / 2 && poolSize_ > 4096) {
      compact(idx);
      isLast = idx == lastRow_;
      extra = isLast ? need - rows_[idx].cap : need;
    }
    if (poolSize_ + extra > poolCap_ && !reallocPool(poolSize_ + extra)) return false;
  }
  Row& r = rows_[idx];
  if (isLast) {
    liveCap_ += need - r.cap;
    r.cap = static_cast<uint32_t>(need);
    poolSize_ = r.start + need;
    return true;
  }
  uint32_t* pool = pool_.get();
  std::memcpy(pool + poolSize_, pool + r.start, r.len * sizeof(uint32_t));
  liveCap_ += extra - r.cap;
  r.start = static_cast<uint32_t>(poolSize_);
  r.cap = static_cast<uint32_t>(extra);
  poolSize_ += extra;
  lastRow_ = idx;
  return true;
}

// Ensures the cursor row, pads it up to the cursor and reserves room for up
// to maxCells cells from the cursor on; returns the cell at the cursor, or
// null when no room can be had.
inline uint32_t* Screen::prepareWrite(size_t maxCells) {
  const size_t row = static_cast<size_t>(cursorRow_);
  const size_t col = static_cast<size_t>(cursorCol_);
  if (row == rows_.size() && col == 0 && poolSize_ + maxCells <= poolCap_ && row >= emptyAbove_) {
    // A new row at the bottom: it takes the end of the pool.
    rows_.push_back(Row{static_cast<uint32_t>(poolSize_), 0, static_cast<uint32_t>(maxCells)});
    lastRow_ = row;
    poolSize_ += maxCells;
    liveCap_ += maxCells;
    return pool_.get() + rows_[row].start;
  }
  if (row < rows_.size()) {
    Row& r = rows_[row];
    if (col <= r.len && r.len != 0 && (row >= blankPrefix_.size() || col >= blankPrefix_[row])) {
      if (col + maxCells <= r.cap) return pool_.get() + r.start + col;
      if (row == lastRow_ && r.start + col + maxCells <= poolCap_) {
        size_t need = col + maxCells;
        liveCap_ += need - r.cap;
        r.cap = static_cast<uint32_t>(need);
        poolSize_ = r.start + need;
        return pool_.get() + r.start + col;
      }
    }
  }
  return prepareWriteSlow(maxCells);
}

uint32_t* Screen::prepareWriteSlow(size_t maxCells) {
  if (static_cast<size_t>(cursorRow_) >= rows_.size()) {
    size_t gap = static_cast<size_t>(cursorRow_) - rows_.size();
    if (gap && !charge(gap * sizeof(Row))) cursorRow_ = static_cast<int64_t>(rows_.size());
    if (static_cast<size_t>(cursorRow_) >= std::numeric_limits<uint32_t>::max()) return nullptr;
    Row fresh;
    fresh.start = static_cast<uint32_t>(poolSize_);
    rows_.resize(static_cast<size_t>(cursorRow_) + 1, fresh);
    lastRow_ = static_cast<size_t>(cursorRow_);  // an empty block at the end of the pool
  }
  const size_t row = static_cast<size_t>(cursorRow_);
  size_t len = rows_[row].len;
  if (static_cast<size_t>(cursorCol_) > len && !charge((cursorCol_ - len) * sizeof(uint32_t)))
    cursorCol_ = static_cast<int64_t>(len);
  const size_t col = static_cast<size_t>(cursorCol_);
  const size_t need = col + maxCells;
  if (need > rows_[row].cap && !grow(row, need)) return nullptr;
  uint32_t* cells = pool_.get() + rows_[row].start;
  for (size_t c = len; c < col; ++c) cells[c] = kBlank;
  if (row < emptyAbove_ && len == 0) {
    dirtyAbove_.push_back(static_cast<uint32_t>(row));
    std::push_heap(dirtyAbove_.begin(), dirtyAbove_.end(), std::greater<>());
  }
  if (row < blankPrefix_.size() && col < blankPrefix_[row]) blankPrefix_[row] = static_cast<uint32_t>(col);
  return cells + col;
}

// Writes the code points of p[0, n) (no BS, LF, CR or ESC-as-sequence among
// them) from the cursor on, wrapping at cols_.
void Screen::writeRun(const uint8_t* p, size_t n) {
  while (n > 0) {
    size_t room = n;
    if (cols_ > 0) room = std::min<size_t>(n, static_cast<size_t>(std::max<int64_t>(1, cols_ - cursorCol_)));
    const size_t lenBefore =
        static_cast<size_t>(cursorRow_) < rows_.size() ? rows_[static_cast<size_t>(cursorRow_)].len : 0;
    uint32_t* dst = prepareWrite(room);
    if (!dst) return;  // out of room: the rest of the run is dropped
    const size_t row = static_cast<size_t>(cursorRow_);  // may have moved up to the last row
    // Cells from spillFrom on lie past the row's old end: when the row ends
    // the pool, 16-cell copies may run past the room taken into free space.
    const size_t col = static_cast<size_t>(cursorCol_);
    const size_t spillFrom = row == lastRow_ ? (lenBefore > col ? lenBefore - col : 0) : npos;
    const uint8_t* inEnd = p_ + n_;
    size_t k = 0, b = 0;
    bool special = false, wide = false;
    if (arena_.size() > pendingStart_) {
      wide = p[0] >= 0x80;
      attachSgr(p, n, dst, &b);  // the pending SGR sequences go with the first character
      ++k;
      special = true;
    }
    while (k < room && b < n) {
      const bool spill = k >= spillFrom;
      if (p[b] - 1u < 0x7Fu && p + b + 16 <= inEnd && (spill || (k + 16 <= room && b + 16 <= n))) {
        u8x16 v = scan::load16(p + b);
        auto high = (v >= 0x80) | (v == 0);
        size_t ascii = scan::anyLane(high) ? scan::firstLane(high) : 16;
        size_t take = std::min({ascii, room - k, n - b});
        if (take == 16 || (spill && take > 0)) {
          widen16(dst + k, p + b);
        } else {
          for (size_t j = 0; j < take; ++j) dst[k + j] = p[b + j];
        }
        k += take;
        b += take;
        if (k >= room || b >= n) break;
        if (take == 16) continue;
      }
      uint8_t c0 = p[b];
      if (c0 < 0x80) {
        dst[k++] = c0;
        ++b;
        special |= c0 == 0;
      } else {
        special = wide = true;
        size_t l;
        const uint32_t u = packRune(p + b, n - b, &l);
        extraBytes_ += cellLen(u) - 1;
        dst[k++] = u;
        b += l;
      }
    }
    Row& r = rows_[row];
    size_t end = col + k;
    if (end > r.len) r.len = static_cast<uint32_t>(end);
    if (special) r.special = 1;
    if (wide) r.wide = 1;
    if (row == lastRow_) {  // hand unused room back to the pool
      liveCap_ -= r.cap - r.len;
      r.cap = r.len;
      poolSize_ = r.start + r.len;
    }
    cursorCol_ = static_cast<int64_t>(end);
    if (cols_ > 0 && cursorCol_ >= cols_) {
      ++cursorRow_;
      cursorCol_ = 0;
    }
    p += b;
    n -= b;
  }
}

void Screen::csi(size_t escPos, size_t finalPos) {
  const uint8_t* params = p_ + escPos + 2;
  const size_t plen = finalPos - escPos - 2;
  switch (p_[finalPos]) {
    case 'm':
      arena_.append(reinterpret_cast<const char*>(p_ + escPos), finalPos + 1 - escPos);
      break;
    case 'A':
      moveRowDown(-clampCount(parseNum(params, plen, 1)));
      break;
    case 'B':
      moveRowDown(clampCount(parseNum(params, plen, 1)));
      break;
    case 'C':
      moveColRight(clampCount(parseNum(params, plen, 1)));
      break;
    case 'D':
      moveColRight(-clampCount(parseNum(params, plen, 1)));
      break;
    case 'G':
      cursorCol_ = std::clamp<int64_t>(clampCount(parseNum(params, plen, 1)) - 1, 0, kMaxCursor);
      break;
    case 'H':
    case 'f': {
      const uint8_t* semi = static_cast<const uint8_t*>(std::memchr(params, ';', plen));
      int64_t row, col = 0;
      if (semi) {
        row = parseNum(params, semi - params, 1);
        const uint8_t* rest = semi + 1;
        const uint8_t* stop = params + plen;
        const uint8_t* semi2 = static_cast<const uint8_t*>(std::memchr(rest, ';', stop - rest));
        col = clampCount(parseNum(rest, (semi2 ? semi2 : stop) - rest, 1)) - 1;
      } else {
        row = parseNum(params, plen, 1);
      }
      cursorRow_ = std::clamp<int64_t>(clampCount(row) - 1, 0, kMaxCursor);
      cursorCol_ = std::clamp<int64_t>(col, 0, kMaxCursor);
      break;
    }
    case 'J':
      eraseInDisplay(parseNum(params, plen, 0));
      break;
    case 'K':
      eraseInLine(parseNum(params, plen, 0));
      break;
    default:
      break;  // consumed without effect
  }
}

void Screen::blankBefore(size_t row) {
  Row& r = rows_[row];
  size_t to = std::min<size_t>(static_cast<size_t>(cursorCol_), r.len);
  if (blankPrefix_.size() < rows_.size()) blankPrefix_.resize(rows_.size(), 0);
  size_t from = blankPrefix_[row];
  uint32_t* cells = pool_.get() + r.start;
  for (size_t c = from; c < to; ++c) cells[c] = kBlank;
  if (to > from) blankPrefix_[row] = static_cast<uint32_t>(to);
}

void Screen::emptyRow(size_t row) {
  rows_[row].len = 0;
  rows_[row].special = 0;
  rows_[row].wide = 0;
  if (row < blankPrefix_.size()) blankPrefix_[row] = 0;
}

void Screen::eraseInLine(int64_t n) {
  const size_t row = static_cast<size_t>(cursorRow_);
  if (row >= rows_.size()) return;  // the row holds no cells
  Row& r = rows_[row];
  switch (n) {
    case 0:
      if (r.len > static_cast<uint64_t>(cursorCol_)) r.len = static_cast<uint32_t>(cursorCol_);
      if (row < blankPrefix_.size()) blankPrefix_[row] = std::min(blankPrefix_[row], r.len);
      break;
    case 1:
      blankBefore(row);
      break;
    case 2:
      emptyRow(row);
      break;
    default:
      break;
  }
}

void Screen::eraseInDisplay(int64_t n) {
  const size_t row = static_cast<size_t>(cursorRow_);
  switch (n) {
    case 0:
      if (row < rows_.size()) {
        eraseInLine(0);
        for (size_t k = row + 1; k < rows_.size(); ++k) liveCap_ -= rows_[k].cap;
        if (lastRow_ != npos && lastRow_ > row) lastRow_ = npos;
        rows_.resize(row + 1);
        if (blankPrefix_.size() > rows_.size()) blankPrefix_.resize(rows_.size());
      }
      break;
    case 1: {
      while (!dirtyAbove_.empty() && dirtyAbove_.front() < row) {
        size_t k = dirtyAbove_.front();
        std::pop_heap(dirtyAbove_.begin(), dirtyAbove_.end(), std::greater<>());
        dirtyAbove_.pop_back();
        if (k < rows_.size()) emptyRow(k);
      }
      if (row > emptyAbove_) {
        for (size_t k = emptyAbove_; k < std::min(row, rows_.size()); ++k) emptyRow(k);
        emptyAbove_ = row;
      }
      if (row < rows_.size()) blankBefore(row);
      break;
    }
    case 2:
    case 3:
      clearScreen();
      break;
    default:
      break;
  }
}

// Moves the rendered screen to the scrollback and starts an empty one.
void Screen::clearScreen() {
  render(scroll_, &scrollStarts_);
  if (scrollStarts_.size() > 2 * kScrollbackLines) trimScrollback(kScrollbackLines);
  rows_.clear();
  poolSize_ = liveCap_ = 0;
  lastRow_ = npos;
  emptyAbove_ = 0;
  dirtyAbove_.clear();
  blankPrefix_.clear();
  extraBytes_ = 0;
  sgrCells_.clear();
  arena_.erase(0, pendingStart_);
  pendingStart_ = 0;
  cursorRow_ = cursorCol_ = 0;
}

void Screen::trimScrollback(size_t keep) {
  if (scrollStarts_.size() <= keep) return;
  size_t first = scrollStarts_.size() - keep;
  uint32_t cut = scrollStarts_[first];
  scroll_.erase(0, cut);
  scrollStarts_.erase(scrollStarts_.begin(), scrollStarts_.begin() + first);
  for (uint32_t& s : scrollStarts_) s -= cut;
}

// A row is dropped when it shows only white space (or NULs) and carries no SGR.
bool Screen::rowBlank(const uint32_t* c, size_t len) const {
  for (size_t k = 0; k < len; ++k) {
    uint32_t v = c[k];
    if (v - 0x21 < 0x5E) return false;  // printable ASCII other than space
    if (v != 0 && !cellIsSpace(v)) return false;  // SGR cells included
  }
  return true;
}

// Bytes the screen may render to. Every row's cells lie in the pool, so the
// pool's size bounds the cells; rows add a line feed, SGR text and
// multi-byte characters their bytes, and block copies need kSlack more.
size_t Screen::renderBound() const {
  return poolSize_ + rows_.size() + extraBytes_ + arena_.size() + kSlack;
}

// Appends the screen's lines to out (LF-separated, after out's own lines),
// recording where each line starts when `starts` is given.
void Screen::render(std::string& out, std::vector<uint32_t>* starts) {
  if (rows_.empty()) return;
  size_t base = out.size();
  out.resize(base + renderBound());
  char* const begin = out.data();
  char* w = begin + base;
  const uint32_t* pool = pool_.get();
  for (const Row& r : rows_) {
    if (r.len == 0) continue;
    const uint32_t* c = pool + r.start;
    const size_t len = r.len;
    if (!r.special) {
      // ASCII 1..0x7F only: blank when all white space; copied 16 at a time
      // (reading past the row stays inside the pool's slack, writing past
      // the line inside the output's).
      if (c[0] <= 0x20) {
        size_t k = 0;
        while (k < len && scan::isAsciiSpace(static_cast<uint8_t>(c[k]))) ++k;
        if (k == len) continue;
      }
      if (w != begin) *w++ = '\n';
      if (starts) starts->push_back(static_cast<uint32_t>(w - begin));
      for (size_t k = 0; k < len; k += 16) pack16(w + k, c + k);
      w += len;
      continue;
    }
    if (rowBlank(c, len)) continue;
    if (w != begin) *w++ = '\n';
    if (starts) starts->push_back(static_cast<uint32_t>(w - begin));
    if (r.wide) {
      // Mixed widths: every cell stored and stepped over by its length.
      for (size_t k = 0; k < len; ++k) {
        uint32_t v = c[k];
        if ((v & 0xFF) == kSgrMark) {
          const SgrCell& sg = sgrCells_[v >> 8];
          w = putSgr(w, arena_, sg.off, sg.len);
          v = sg.ch;
        }
        storeCell(w, v);
        w += cellLen(v);
      }
      continue;
    }
    for (size_t k = 0; k < len; ++k) {
      uint32_t v = c[k];
      if (v - 1 < 0x7F) {  // a run of plain ASCII cells, 16 at a time
        size_t take = std::min(asciiPrefix16(w, c + k), len - k);
        w += take;
        k += take - 1;
        continue;
      }
      if ((v & 0xFF) == kSgrMark) {
        const SgrCell& sg = sgrCells_[v >> 8];
        w = putSgr(w, arena_, sg.off, sg.len);
        v = sg.ch;
      }
      storeCell(w, v);
      w += cellLen(v);
    }
  }
  out.resize(static_cast<size_t>(w - begin));
}

}  // namespace

std::string filterTerminalOutput(std::string_view text) {
  const uint8_t* p = scan::bytes(text);
  const size_t n = text.size();
  struct OscStart {
    auto vec(u8x16 a, u8x16 b) const { return (a == ESC) & (b == ']'); }
    bool one(uint8_t a, uint8_t b) const { return a == ESC && b == ']'; }
  };
  struct OscEnd {
    auto vec(u8x16 a, u8x16 b) const { return (a == 7) | ((a == ESC) & (b == '\\')); }
    bool one(uint8_t a, uint8_t b) const { return a == 7 || (a == ESC && b == '\\'); }
  };
  size_t i = scan::findPair(p, n, 0, OscStart{});
  if (i == npos) return std::string(text);
  std::string out;
  out.reserve(n);
  size_t copied = 0;
  while (i != npos) {
    out.append(text.data() + copied, i - copied);
    size_t end = scan::findPair(p, n, i + 2, OscEnd{});
    if (end == npos && n > 0 && p[n - 1] == 7 && n - 1 >= i + 2) end = n - 1;  // BEL as the last byte
    if (end == npos) return out;                                               // unterminated: dropped to the end
    copied = end + (p[end] == 7 ? 1 : 2);
    i = scan::findPair(p, n, copied, OscStart{});
  }
  out.append(text.data() + copied, n - copied);
  return out;
}

std::string stripANSI(std::string_view s) {
  const uint8_t* p = scan::bytes(s);
  const size_t n = s.size();
  struct CsiStart {
    auto vec(u8x16 a, u8x16 b) const { return (a == ESC) & (b == '['); }
    bool one(uint8_t a, uint8_t b) const { return a == ESC && b == '['; }
  };
  size_t i = scan::findPair(p, n, 0, CsiStart{});
  if (i == npos) return std::string(s);
  std::string out;
  out.reserve(n);
  size_t copied = 0;
  while (i != npos) {
    out.append(s.data() + copied, i - copied);
    size_t fin = scan::findByte(p, n, i + 2, FinalByte{});
    if (fin == npos) return out;  // unterminated: dropped to the end
    copied = fin + 1;
    i = scan::findPair(p, n, copied, CsiStart{});
  }
  out.append(s.data() + copied, n - copied);
  return out;
}

std::string processTerminalOutput(std::string_view text, int cols) {
  if (text.empty()) return {};
  BuffersLease lease;
  Screen screen(text, cols, lease.get());
  return screen.run();
}

}  // namespace terminal
