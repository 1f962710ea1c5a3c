// The token scanner over answer texts of up to a megabyte (the unattended
// sign-in reads that much): the input is repeated to a large text, the
// scan must stay linear (libFuzzer's -timeout catches it otherwise), and
// on small texts it agrees with the regular expression it stands in for.
#include "enroll/token_text.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::optional<std::string> byRegex(const std::string& text) {
  static const std::regex pattern("token=(eyJ[A-Za-z0-9_-]+\\.[A-Za-z0-9_-]+\\.[A-Za-z0-9_-]+)");
  std::smatch m;
  if (!std::regex_search(text, m, pattern)) return std::nullopt;
  return m[1].str();
}

bool tokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string piece(reinterpret_cast<const char*>(data) + 2, size - 2);

  // libstdc++'s matcher recurses per character: only short texts for it.
  if (piece.size() <= 2048) {
    const auto found = enroll::findToken(piece);
    const auto expected = byRegex(piece);
    check(found.has_value() == expected.has_value());
    if (found) check(*found == *expected);
  }

  // Up to a megabyte: the piece repeated, as an answer padded around a token.
  const std::size_t times = std::size_t{data[0]} << 8 | data[1];
  if (piece.empty() || times == 0) return 0;
  std::string text;
  const std::size_t want = std::min<std::size_t>(times * piece.size(), 1 << 20);
  text.reserve(want);
  while (text.size() < want) text.append(piece, 0, std::min(piece.size(), want - text.size()));
  const auto found = enroll::findToken(text);
  if (found) {
    check(found->data() >= text.data() + 6 &&
          found->data() + found->size() <= text.data() + text.size());
    check(std::string_view(found->data() - 6, 6) == "token=");
    check(found->substr(0, 3) == "eyJ");
    for (char c : *found) check(tokenChar(c));
  }
  return 0;
}
