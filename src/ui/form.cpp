/*
 * Decodes URL-encoded form text into key and value pairs, kept in input order with duplicates.
 * parseForm splits on & and then on the first =, and only then unescapes each half, so an escaped
 * separator stays data. One bad piece fails the whole form.
 */
#include "ui/form.h"

#include "base/encoding.h"

#include <optional>

namespace ui {

namespace {

// Hand-written rather than Boost.URL's query parsing: a ";" must fail the
// whole form and "+" is a space, which that parser does not give as such.
base::Result<std::string> unescapeComponent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Two characters must follow the percent sign: in "%4" i + 2 equals the size, so it is
      // refused, while "%41" passes.
      if (i + 2 >= s.size())
        return base::Error("invalid URL escape " + std::string(s.substr(i, 3)));
      const int hi = base::hexDigitValue(s[i + 1]);
      const int lo = base::hexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return base::Error("invalid URL escape " + std::string(s.substr(i, 3)));
      // For "%2F" this is 2 * 16 + 15 = 47, a slash. Output is not scanned again, so "%2B" yields
      // a real plus.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

base::Result<FormValues> parseForm(std::string_view text) {
  FormValues values;
  std::optional<base::Error> firstError;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (piece.find(';') != std::string_view::npos) {
      if (!firstError) firstError = base::Error("invalid semicolon separator in query");
      continue;
    }
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    // Without = the whole piece is the key and the value is empty.
    auto key = unescapeComponent(piece.substr(0, eq));
    if (!key) {
      if (!firstError) firstError = key.error();
      continue;
    }
    auto value =
        unescapeComponent(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    if (!value) {
      if (!firstError) firstError = value.error();
      continue;
    }
    values.emplace_back(std::move(*key), std::move(*value));
  }
  if (firstError) return *firstError;
  return values;
}

// The pointer refers into values, so it lasts only while they are unchanged; null means absent,
// unlike an empty value.
const std::string* firstFormValue(const FormValues& values, std::string_view key) {
  for (const auto& [k, v] : values) {
    if (k == key) return &v;
  }
  return nullptr;
}

}  // namespace ui
