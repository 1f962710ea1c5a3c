#include "enroll/check_token.h"

#include "base/encoding.h"
#include "enroll/enroll.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace enroll {

namespace {

constexpr char kNotAToken[] = "this is not a sign-in token";

struct Claims {
  std::string iss;
  std::int64_t exp = 0;
};

// Reads the claims the way the service's other clients decode them into a
// record: null anywhere leaves a field as it was, other claims are ignored,
// and a claim of the wrong type fails the whole decode.
std::optional<Claims> decodeClaims(std::string_view payload) {
  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;  // those clients accept it too
  boost::system::error_code ec;
  const boost::json::value doc = boost::json::parse(payload, ec, {}, options);
  if (ec) return std::nullopt;
  Claims claims;
  if (doc.is_null()) return claims;
  if (!doc.is_object()) return std::nullopt;
  const boost::json::object& obj = doc.get_object();
  if (const boost::json::value* iss = obj.if_contains("iss")) {
    if (iss->is_string()) {
      claims.iss = std::string(iss->get_string());
    } else if (!iss->is_null()) {
      return std::nullopt;
    }
  }
  if (const boost::json::value* exp = obj.if_contains("exp")) {
    // Only an integer literal within 64 bits: 1.0, 1e3 and 2^63 all fail.
    if (exp->is_int64()) {
      claims.exp = exp->get_int64();
    } else if (!exp->is_null()) {
      return std::nullopt;
    }
  }
  return claims;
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
  const std::optional<Claims> claims = decodeClaims(*payload);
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

base::Status checkToken(std::string_view token, const base::Settings& settings) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return checkTokenAt(token, settings.teamOrigin(), now);
}

}  // namespace enroll
