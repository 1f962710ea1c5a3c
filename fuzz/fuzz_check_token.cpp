// The local check of a sign-in token, as the status page, the link
// hand-over and the sign-in run it on text from anywhere. The input is a
// token as sent, or (first byte odd) the claims of one: then a token is
// built around them, so the JSON reader behind the check sees every shape
// of claims. Besides not crashing, the outcome is one of the check's own
// messages, and a token with a fourth part is never accepted.
#include "enroll/check_token.h"

#include "base/encoding.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::string_view kOrigin = "https://acme.cloudflareaccess.com";
constexpr std::int64_t kNow = 1765000000;

bool knownOutcome(const base::Status& st) {
  if (st) return true;
  const std::string& m = st.error().message();
  return m == "this is not a sign-in token" ||
         m == "the token has expired (it lives one minute): get a new one" ||
         (m.rfind("the token is from another team (", 0) == 0 && m.back() == ')');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string token = data[0] & 1
                                ? "eyJhbGciOiJFUzI1NiJ9." + base::base64UrlEncodeRaw(rest) + ".c2ln"
                                : std::string(rest);
  const base::Status st = enroll::checkTokenAt(token, kOrigin, kNow);
  check(knownOutcome(st));
  if (std::count(token.begin(), token.end(), '.') == 2) {
    const base::Status fourParts = enroll::checkTokenAt(token + ".x", kOrigin, kNow);
    check(!fourParts.ok() && fourParts.error().message() == "this is not a sign-in token");
  }
  // Only the moment decides between "expired" and accepted.
  const base::Status later = enroll::checkTokenAt(token, kOrigin, kNow + 3600);
  check(later.ok() <= st.ok());
  return 0;
}
