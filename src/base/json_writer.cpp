/*
 * Turns text into a quoted JSON string in one pass: ASCII bytes are escaped or copied one by one,
 * and anything from 0x80 up goes through decodeUtf8(), whose size tells the loop how far to move.
 */
#include "base/json_writer.h"

#include "base/encoding.h"
#include "base/quote.h"

namespace base {

std::string jsonString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // JSON names five of the C escapes; \a and \v go as \u00XX.
      const std::string_view named = c == '\a' || c == '\v' ? "" : namedEscape(c);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (!named.empty()) {
        out += named;
      } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        out += "\\u00";
        out += kHexLower[c >> 4];
        out += kHexLower[c & 15];
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    std::size_t size = 0;
    const char32_t r = decodeUtf8(s, i, size);
    // Size 1 marks an invalid byte. A genuine U+FFFD in the text decodes with size 3 and is copied
    // as it stands.
    if (r == 0xFFFD && size == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, size));
    }
    i += size;
  }
  out += '"';
  return out;
}

}  // namespace base
