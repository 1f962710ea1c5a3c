/*
 * Feeds hand-made tokens to the sign-in token check and compares each refusal with its exact
 * message. tokenWith and claims build the tokens, so a row can spoil one part and leave the rest
 * valid. The table runs checkTokenAt with a fixed origin and time, which makes the expiry limit
 * exact to the second. The last test goes through checkToken, which is given the settings in place
 * of an origin and a time.
 */
#include "enroll/check_token.h"
#include "base/encoding.h"
#include "enroll/enroll.h"
#include "runtime/settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

constexpr char kOrigin[] = "https://acme.example.com";
constexpr std::int64_t kNow = 1'700'000'000;
constexpr char kNotAToken[] = "this is not a sign-in token";
constexpr char kExpired[] = "the token has expired (it lives one minute): get a new one";

// A compact token whose payload is the given bytes; header and signature are
// never examined by the check.
std::string tokenWith(std::string_view payload) {
  // The payload is encoded without padding, and the fixed first and last parts make up the three
  // that the check asks for.
  return "eyJhbGciOiJIUzI1NiJ9." + base::base64UrlEncodeRaw(payload) + ".c2ln";
}

// The issuer is pasted in without JSON escaping, so it must hold no quote or backslash.
std::string claims(std::string_view iss, std::int64_t exp) {
  return "{\"iss\":\"" + std::string(iss) + "\",\"exp\":" + std::to_string(exp) + "}";
}

struct Case {
  const char* name;
  std::string token;
  std::string want;  // empty: accepted
};

TEST(CheckToken, Table) {
  const std::string good = claims(kOrigin, kNow + 60);
  // This payload is 34 bytes, one more than 11 groups of three, so "==" is exactly the padding
  // that padded base64 would add.
  const std::string padded = tokenWith("{\"iss\":\"" + std::string(kOrigin) + "\"}");
  // A good token whose payload is written with "+" and "/" instead of "-" and "_".
  std::string standardAlphabet =
      tokenWith("{\"iss\":\"" + std::string(kOrigin) + "\",\"n\":\"\xfb\xff\"}");
  // The 39 bytes before \xfb fill whole groups of three, so \xfb, \xff and the closing quote
  // encode as "-_8i". Without a "-" or "_" the swap below would change nothing and the row would
  // hold a valid token.
  ASSERT_NE(standardAlphabet.find_first_of("-_"), std::string::npos);
  for (char& ch : standardAlphabet) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
  // The limit is inclusive: exp equal to kNow passes and kNow - 1 fails. Zero, negative, null and
  // missing values count as no expiry, which is why -5 passes although it lies in the past.
  // 9223372036854775808 is 2^63, one above the largest signed 64-bit value. A missing issuer is
  // reported as empty, hence the empty brackets in the message.
  const Case cases[] = {
      {"valid", tokenWith(good), ""},
      {"extra claims ignored",
       tokenWith("{\"sub\":\"x\",\"iss\":\"" + std::string(kOrigin) +
                 "\",\"aud\":[1],\"exp\":" + std::to_string(kNow) + "}"),
       ""},
      {"exp equal to now", tokenWith(claims(kOrigin, kNow)), ""},
      {"exp one second past", tokenWith(claims(kOrigin, kNow - 1)), kExpired},
      {"exp zero", tokenWith(claims(kOrigin, 0)), ""},
      {"exp negative", tokenWith(claims(kOrigin, -5)), ""},
      {"exp missing", tokenWith("{\"iss\":\"" + std::string(kOrigin) + "\"}"), ""},
      {"exp null", tokenWith("{\"iss\":\"" + std::string(kOrigin) + "\",\"exp\":null}"), ""},
      {"exp a float", tokenWith("{\"iss\":\"" + std::string(kOrigin) + "\",\"exp\":1.0}"),
       kNotAToken},
      {"exp in exponent form", tokenWith("{\"iss\":\"" + std::string(kOrigin) + "\",\"exp\":2e9}"),
       kNotAToken},
      {"exp beyond 64 bits",
       tokenWith("{\"iss\":\"" + std::string(kOrigin) + "\",\"exp\":9223372036854775808}"),
       kNotAToken},
      {"exp a string",
       tokenWith("{\"iss\":\"" + std::string(kOrigin) + "\",\"exp\":\"1800000000\"}"), kNotAToken},
      {"iss not a string", tokenWith("{\"iss\":42,\"exp\":0}"), kNotAToken},
      {"iss missing", tokenWith("{\"exp\":0}"), "the token is from another team ()"},
      {"payload null", tokenWith("null"), "the token is from another team ()"},
      {"payload an array", tokenWith("[]"), kNotAToken},
      {"payload not JSON", tokenWith("iss=acme"), kNotAToken},
      {"payload with trailing data", tokenWith(good + "x"), kNotAToken},
      {"other team", tokenWith(claims("https://other.example.com", kNow)),
       "the token is from another team (https://other.example.com)"},
      {"team differs in letter case", tokenWith(claims("https://ACME.example.com", kNow)),
       "the token is from another team (https://ACME.example.com)"},
      {"issuer with trailing slash", tokenWith(claims("https://acme.example.com/", kNow)),
       "the token is from another team (https://acme.example.com/)"},
      // Padding is not allowed in this encoding, even where it would be correct.
      {"padded payload",
       padded.substr(0, padded.rfind('.')) + "==" + padded.substr(padded.rfind('.')), kNotAToken},
      {"standard alphabet", standardAlphabet, kNotAToken},
      {"two parts", "eyJhbGciOiJIUzI1NiJ9." + base::base64UrlEncodeRaw(good), kNotAToken},
      {"four parts", tokenWith(good) + ".more", kNotAToken},
      {"empty", "", kNotAToken},
      {"empty payload", "a..c", kNotAToken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Status st = enroll::checkTokenAt(c.token, kOrigin, kNow);
    if (c.want.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().message();
    } else {
      // Asserted, because the next line reads an error that is there only after a refusal.
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

TEST(CheckToken, UsesTheTeamOriginAndTheClock) {
  runtime::Settings settings;
  settings.team = "acme";
  settings.build.accessDomainSuffix = ".cloudflareaccess.com";
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // An hour either way keeps the result independent of the moments that pass between reading the
  // clock and the check.
  EXPECT_TRUE(enroll::checkToken(tokenWith(claims(settings.teamOrigin(), now + 3600)), settings));

  const base::Status stale =
      enroll::checkToken(tokenWith(claims(settings.teamOrigin(), now - 3600)), settings);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().message(), kExpired);

  // The same settings object now names another team, so a token from acme must be refused: the
  // expected origin follows the current team.
  settings.team = "other";
  const base::Status foreign =
      enroll::checkToken(tokenWith(claims("https://acme.cloudflareaccess.com", now)), settings);
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().message(),
            "the token is from another team (https://acme.cloudflareaccess.com)");
}

}  // namespace
