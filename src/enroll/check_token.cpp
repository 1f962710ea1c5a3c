#include "enroll/check_token.h"

#include "base/clock.h"
#include "base/encoding.h"
#include "base/json_reader.h"
#include "enroll/enroll.h"

#include <chrono>
#include <string>

namespace enroll {

namespace {

constexpr char kNotAToken[] = "this is not a sign-in token";

struct Claims {
  std::string iss;
  std::int64_t exp = 0;
};

// Read the way the service's other clients decode the claims into a record:
// null anywhere leaves a field as it was, other claims are ignored, and a
// claim of the wrong type fails the whole decode ("exp" must be an integer
// literal within 64 bits: 1.0, 1e3 and 2^63 all fail).
bool fields(base::json::Reader::Scope& s, Claims& c) {
  return s.field("iss", c.iss) && s.field("exp", c.exp);
}

}  // namespace

base::Status checkTokenAt(std::string_view token, std::string_view teamOrigin,
                          std::int64_t nowUnix) {
  const std::size_t firstDot = token.find('.');
  if (firstDot == std::string_view::npos) return base::Error(kNotAToken);
  const std::size_t secondDot = token.find('.', firstDot + 1);
  if (secondDot == std::string_view::npos) return base::Error(kNotAToken);
  if (token.find('.', secondDot + 1) != std::string_view::npos) return base::Error(kNotAToken);

  const auto payload =
      base::base64UrlDecodeRaw(token.substr(firstDot + 1, secondDot - firstDot - 1));
  if (!payload) return base::Error(kNotAToken);
  // Those clients accept invalid UTF-8 in the payload too.
  const auto claims = base::json::decode<Claims>(*payload, {.allowInvalidUtf8 = true});
  if (!claims) return base::Error(kNotAToken);

  if (claims->iss != teamOrigin) {
    return base::Error("the token is from another team (" + claims->iss + ")");
  }
  // A token without a positive expiry is left for the registration API to judge.
  if (claims->exp > 0 && claims->exp < nowUnix) {
    return base::Error("the token has expired (it lives one minute): get a new one");
  }
  return {};
}

base::Status checkToken(std::string_view token, const runtime::Settings& settings) {
  return checkTokenAt(token, settings.teamOrigin(), base::unixSeconds());
}

}  // namespace enroll
