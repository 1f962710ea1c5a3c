#include "enroll/token_text.h"

namespace enroll {

namespace {

bool isTokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// End of the run of token characters that starts at pos.
std::size_t runEnd(std::string_view text, std::size_t pos) {
  while (pos < text.size() && isTokenChar(text[pos])) ++pos;
  return pos;
}

// Length of the token that starts at start, or 0 when none does. The runs
// cannot contain a dot, so greedy runs are the only way to match: no
// backtracking is ever needed.
std::size_t tokenLengthAt(std::string_view text, std::size_t start) {
  constexpr std::string_view kHead = "eyJ";
  if (text.substr(start, kHead.size()) != kHead) return 0;
  std::size_t pos = start + kHead.size();
  for (int run = 0; run < 3; ++run) {
    const std::size_t end = runEnd(text, pos);
    if (end == pos) return 0;
    pos = end;
    if (run < 2) {
      if (pos >= text.size() || text[pos] != '.') return 0;
      ++pos;
    }
  }
  return pos - start;
}

}  // namespace

// Hand-written instead of std::regex: libstdc++'s matcher recurses per
// character and can overflow the stack on a megabyte of answer text.
std::optional<std::string_view> findToken(std::string_view text) {
  constexpr std::string_view kKey = "token=";
  for (std::size_t at = text.find(kKey); at != std::string_view::npos;
       at = text.find(kKey, at + 1)) {
    const std::size_t start = at + kKey.size();
    if (const std::size_t n = tokenLengthAt(text, start); n > 0) return text.substr(start, n);
  }
  return std::nullopt;
}

std::optional<std::string_view> linkToken(std::string_view link) {
  constexpr std::string_view kKey = "token=";
  const std::size_t at = link.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = link.substr(at + kKey.size());
  return rest.substr(0, rest.find_first_of("&#\"/ "));
}

}  // namespace enroll
