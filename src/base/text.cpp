/*
 * Trims Unicode white space and compares text without regard to ASCII case. Trimming decodes whole
 * UTF-8 sequences from both ends and returns a view into the caller's buffer, which must outlive
 * the result; both comparisons rest on the one-character asciiLower, so letters outside ASCII must
 * match byte for byte.
 */
#include "base/text.h"

#include "base/quote.h"

#include <algorithm>

namespace base {

namespace {

bool isSpace(char32_t c) {
  switch (c) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t size = 0;
    const char32_t c = decodeUtf8(text, begin, size);
    if (!isSpace(c)) break;
    begin += size;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the first byte of the last sequence (at most 4 bytes).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    std::size_t size = 0;
    const char32_t c = decodeUtf8(text, start, size);
    // The sequence must finish exactly at end. With the bytes 20 80, the step back lands on 20,
    // whose size of 1 falls short of end, so the stray 80 and the space before it both stay.
    if (start + size != end || !isSpace(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = asciiLower(c);
  return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  // The four-iterator form makes unequal lengths compare unequal instead of reading past b.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace base
