/*
 * Orders version texts by number rather than by character, so 1.10 ranks above 1.9. Each text is
 * split at its dots, the parts become signed 64-bit values, and the first unequal pair decides.
 */
#include "update/manifest.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace update {
namespace {

// Yields at least one part: "1..2" gives "1", "" and "2". The views point into s, which must
// outlive them.
std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// An optional sign and ASCII digits, else 0; a number too large to hold
// counts as the largest (or smallest) one.
std::int64_t partValue(std::string_view p) {
  bool negative = false;
  if (!p.empty() && (p[0] == '+' || p[0] == '-')) {
    negative = p[0] == '-';
    p.remove_prefix(1);
  }
  if (p.empty()) return 0;
  for (char c : p) {
    if (c < '0' || c > '9') return 0;
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::uint64_t limit = negative ? kMax + 1 : kMax;
  std::uint64_t v = 0;
  for (char c : p) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests v * 10 + digit > limit without overflowing: for a positive number and digit 8, v may
    // be at most 922337203685477579.
    if (v > (limit - digit) / 10) {
      v = limit;
      break;
    }
    v = v * 10 + digit;
  }
  // A magnitude of 2^63 does not fit a positive int64_t, so it maps straight to the minimum.
  if (negative)
    return v == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(v);
  return static_cast<std::int64_t>(v);
}

}  // namespace

bool newer(std::string_view candidate, std::string_view current) {
  const auto a = splitDots(candidate);
  const auto b = splitDots(current);
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t x = i < a.size() ? partValue(a[i]) : 0;
    const std::int64_t y = i < b.size() ? partValue(b[i]) : 0;
    if (x != y) return x > y;
  }
  return false;
}

}  // namespace update
