#include "base/duration.h"

namespace base {

namespace {

// Appends v / 10^prec as a fraction: the decimal point and digits, with
// trailing zeros dropped (nothing at all when the fraction is zero). Returns
// the integer part.
uint64_t fracPart(uint64_t v, int prec, std::string* frac) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) *frac = "." + digits;
  return v;
}

}  // namespace

std::string FormatDuration(int64_t d) {
  bool neg = d < 0;
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
  std::string out;
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    int prec;
    const char* unit;
    if (u < 1000ULL) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "\xC2\xB5s";  // µs
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string frac;
    uint64_t ip = fracPart(u, prec, &frac);
    out = std::to_string(ip) + frac + unit;
  } else {
    std::string frac;
    uint64_t secs = fracPart(u, 9, &frac);
    out = std::to_string(secs % 60) + frac + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      uint64_t hours = mins / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace base
