// The sign-in link of "--warp-url" (from a browser, so from any page): the
// token taken from it, and the running instance's check of that token.
// The token is the text after the first "token=" up to the first of
// & # " / and space, exactly.
#include "enroll/check_token.h"
#include "enroll/token_text.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view link(reinterpret_cast<const char*>(data), size);
  const auto token = enroll::linkToken(link);
  const std::size_t at = link.find("token=");
  check(token.has_value() == (at != std::string_view::npos));
  if (!token) return 0;
  check(token->data() == link.data() + at + 6);
  check(token->find_first_of("&#\"/ ") == std::string_view::npos);
  const std::size_t end = at + 6 + token->size();
  check(end == link.size() || std::string_view("&#\"/ ").find(link[end]) != std::string_view::npos);
  (void)enroll::checkTokenAt(*token, "https://acme.cloudflareaccess.com", 1765000000);
  return 0;
}
