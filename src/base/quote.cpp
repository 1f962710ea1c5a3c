/*
 * Escapes text for display and formats durations. quote() walks its input with decodeUtf8(), which
 * reports a code point and the bytes it took, and chooses for each a plain copy, a named escape or
 * a hex escape. jsonString() shares decodeUtf8() and namedEscape(). formatDuration() stands apart
 * and works in integers, so no digit is lost to rounding.
 */
#include "base/quote.h"

#include "base/encoding.h"

#include <array>
#include <cstdint>

namespace base {

// pos must be below s.size(), since that byte is read unchecked; continuation bytes are
// bounds-checked, so a sequence cut off at the end is invalid. Failures return U+FFFD with size
// still 1, which lets callers step over one byte and try again at the next.
char32_t decodeUtf8(std::string_view s, std::size_t pos, std::size_t& size) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  size = 1;
  if (b0 < 0x80) return b0;
  auto cont = [&](std::size_t i) { return i < s.size() && (byte(i) & 0xC0) == 0x80; };
  // Leads 0xC0 and 0xC1 could only begin overlong forms of ASCII, so the range starts at 0xC2.
  // Bytes C2 B5 give 0x80 | 0x35 = U+00B5.
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(pos + 1)) {
    size = 2;
    return (char32_t(b0 & 0x1F) << 6) | (byte(pos + 1) & 0x3F);
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(pos + 1) && cont(pos + 2)) {
    char32_t r = (char32_t(b0 & 0x0F) << 12) | (char32_t(byte(pos + 1) & 0x3F) << 6) |
                 (byte(pos + 2) & 0x3F);
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return 0xFFFD;  // overlong or surrogate
    size = 3;
    return r;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(pos + 1) && cont(pos + 2) && cont(pos + 3)) {
    char32_t r = (char32_t(b0 & 0x07) << 18) | (char32_t(byte(pos + 1) & 0x3F) << 12) |
                 (char32_t(byte(pos + 2) & 0x3F) << 6) | (byte(pos + 3) & 0x3F);
    // The lead byte's range does not settle this: F0 can still begin an overlong form, and F4 a
    // value past the last code point.
    if (r < 0x10000 || r > 0x10FFFF) return 0xFFFD;
    size = 4;
    return r;
  }
  return 0xFFFD;
}

namespace {

// Unicode's printable set: letters, marks, numbers, punctuation, symbols and
// the ASCII space. We list what is outside it (controls, format characters,
// separators, private use, non-characters) rather than carry the whole
// category table; unassigned code points therefore count as printable.
bool isPrint(char32_t r) {
  // Settles everything below 0x100, so the table holds only ranges above it.
  if (r < 0x100) return (r >= 0x20 && r < 0x7F) || (r >= 0xA1 && r != 0xAD);
  struct Range {
    char32_t lo, hi;
  };
  static constexpr std::array<Range, 26> kNotPrint = {{
      {0x0600, 0x0605},    {0x061C, 0x061C},
      {0x06DD, 0x06DD},    {0x070F, 0x070F},
      {0x0890, 0x0891},    {0x08E2, 0x08E2},
      {0x1680, 0x1680},    {0x180E, 0x180E},
      {0x2000, 0x200F},    {0x2028, 0x202F},
      {0x205F, 0x2064},    {0x2066, 0x206F},
      {0x3000, 0x3000},    {0xD800, 0xF8FF},
      {0xFDD0, 0xFDEF},    {0xFEFF, 0xFEFF},
      {0xFFF9, 0xFFFB},    {0x110BD, 0x110BD},
      {0x110CD, 0x110CD},  {0x13430, 0x1343F},
      {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A},
      {0xE0001, 0xE0001},  {0xE0020, 0xE007F},
      {0xF0000, 0x10FFFF}, {0, 0},
  }};
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xxFFFE, U+xxFFFF
  for (const Range& range : kNotPrint) {
    // The {0, 0} entry merely fills the array's last place; hi != 0 skips it.
    if (range.hi != 0 && r >= range.lo && r <= range.hi) return false;
  }
  return true;
}

void appendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHexLower[(v >> shift) & 0xF];
}

}  // namespace

std::string_view namedEscape(char32_t c) {
  switch (c) {
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\v':
      return "\\v";
    default:
      return {};
  }
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    std::size_t size = 0;
    const char32_t r = decodeUtf8(s, i, size);
    // A U+FFFD really present in the text has size 3 and counts as printable, so it is copied
    // below.
    if (r == 0xFFFD && size == 1) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrint(r)) {
      out.append(s.substr(i, size));
    } else {
      if (const std::string_view named = namedEscape(r); !named.empty()) {
        out += named;
      } else if (r < ' ' || r == 0x7F) {
        out += "\\x";
        appendHex(out, r, 2);
      } else if (r < 0x10000) {
        out += "\\u";
        appendHex(out, r, 4);
      } else {
        out += "\\U";
        appendHex(out, r, 8);
      }
    }
    i += size;
  }
  out += '"';
  return out;
}

namespace {

// Writes v / 10^prec as a fraction without trailing zeros (".5"), or nothing.
std::string fraction(std::uint64_t& v, int prec) {
  // Takes digits from the right and keeps them from the first nonzero one on, leaving the whole
  // part in v: 1500 with prec 3 returns ".5" and leaves 1.
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  return print ? "." + digits : std::string();
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  const std::int64_t ns = d.count();
  const bool negative = ns < 0;
  // Negated as unsigned because the magnitude of the smallest int64 does not fit in int64.
  std::uint64_t u =
      negative ? std::uint64_t(0) - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u == 0) return "0s";
    std::string unit;
    int prec = 0;
    if (u < 1'000ULL) {
      unit = "ns";
    } else if (u < 1'000'000ULL) {
      unit = "\xC2\xB5s";  // µs
      prec = 3;
    } else {
      unit = "ms";
      prec = 6;
    }
    // A statement of its own, as fraction() reduces u to the whole part that the next line prints.
    const std::string frac = fraction(u, prec);
    out = std::to_string(u) + frac + unit;
  } else {
    // Built from right to left: for 90.5 s, fraction() leaves 90, giving "30.5s", then "1m" goes
    // in front. Minutes stay even when zero once there are hours, as in "1h0m0s".
    const std::string frac = fraction(u, 9);
    out = std::to_string(u % 60) + frac + "s";
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return negative ? "-" + out : out;
}

}  // namespace base
