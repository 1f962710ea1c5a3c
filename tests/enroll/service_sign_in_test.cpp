/*
 * Checks how a service token is traded for a sign-in token at the team's access host, and then
 * used to enroll. Each test loads a JSON script of answers into the shared AccessHostFixture, runs
 * the fetch against it over TLS, and compares both the result and the requests the host recorded.
 * The recorded requests show which hops were followed and which of them carried the credential.
 * The last tests go through enrollWithServiceToken, where a FakeRegistrar shows whether a token
 * got as far as registration.
 */
#include "access_host_fixture.h"
#include "enroll/enroll.h"
#include "fake_registrar.h"
#include "pexil/config/config.h"
#include "support.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using enroll_test::AccessHostFixture;
using enroll_test::jsonQuote;

// Two different tokens, so that a case offering both can tell which source was used.
constexpr char kTokenA[] = "eyJhbGciOiJFUzI1NiJ9.eyJzdWIiOiJhIn0.c2lnQQ";
constexpr char kTokenB[] = "eyJhbGciOiJFUzI1NiJ9.eyJzdWIiOiJiIn0.c2lnQg";

enroll::ServiceToken goodServiceToken() {
  return {AccessHostFixture::kClientId, AccessHostFixture::kClientSecret};
}

class ServiceSignIn : public ::testing::Test {
 protected:
  // The host is shared between tests, so each test loads its own script before fetching. The
  // settings are a fresh copy for each test and may be changed freely.
  AccessHostFixture& host = AccessHostFixture::get();
  runtime::Settings settings = enroll_test::testSettings();

  base::Result<std::string> fetch(const enroll::ServiceToken& token = goodServiceToken()) {
    // The explicit URL takes the place of the one otherwise built from the team name, and the CA
    // file lets the client accept the fixture's certificate.
    return enroll::fetchServiceSignInToken(token, settings, {host.url("/warp"), host.caFile()});
  }
};

struct Case {
  const char* name;
  std::string script;
  std::optional<std::string> token;  // nullopt: the error below
  std::string error;
  std::size_t requests;  // how many requests the host saw
};

TEST_F(ServiceSignIn, AnswersAndRedirects) {
  const std::string a = kTokenA, b = kTokenB;
  const std::string link = "com.cloudflare.warp://acme/auth?token=";
  // Only https redirects are followed. Any other Location is itself searched for the token, before
  // the body, and the status plays no part in the search. The plain http case points at port 1 and
  // still succeeds after one request, which shows that the address was read and not visited. Once
  // a redirect is followed, its Location no longer counts: only the final answer is searched.
  const Case cases[] = {
      {"token in a 200 body",
       R"({"/warp": {"body": "<a href='x?token=)" + a + R"('>sign in</a>"}})", a, "", 1},
      {"token in a redirect to a sign-in link",
       R"({"/warp": {"status": 302, "location": ")" + link + a + R"("}})", a, "", 1},
      {"Location wins over the body",
       R"({"/warp": {"status": 302, "location": ")" + link + a + R"(", "body": "token=)" + b +
           R"("}})",
       a, "", 1},
      {"a plain http redirect is not followed",
       R"({"/warp": {"status": 301, "location": "http://127.0.0.1:1/x?token=)" + a + R"("}})", a,
       "", 1},
      {"https redirects are followed, also to another host and relative ones",
       R"({"/warp": {"status": 302, "location": "https://127.0.0.1:{port1}/hop"},
           "/hop": {"status": 307, "location": "/last"},
           "/last": {"success_page": ")" +
           a + R"("}})",
       a, "", 3},
      {"a followed redirect's Location is not searched",
       R"({"/warp": {"status": 303, "location": "/done?token=)" + a + R"("},
           "/done": {"body": "nothing here"}})",
       std::nullopt, "no token in the answer (HTTP 200)", 2},
      {"no token", R"({"/warp": {"body": "<p>Sign in with e-mail</p>"}})", std::nullopt,
       "no token in the answer (HTTP 200)", 1},
      {"a redirect without Location is the final answer",
       R"({"/warp": {"status": 302, "body": "token=)" + a + R"("}})", a, "", 1},
      {"an error page is searched too",
       R"({"/warp": {"status": 500, "body": "token=)" + a + R"("}})", a, "", 1},
  };
  for (const Case& c : cases) {
    host.script(c.script);
    auto got = fetch();
    // ASSERT rather than EXPECT, because the next line reads the value or the error, and each
    // exists only in its own outcome.
    if (c.token) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, *c.token) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name << ": " << *got;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
    // The expected counts are per case, so they rely on script() starting a new record of
    // requests.
    const auto seen = host.requests();
    EXPECT_EQ(seen.size(), c.requests) << c.name;
    // Every hop carries the service token, including those on another host.
    for (const auto& r : seen) {
      EXPECT_EQ(r.clientId, AccessHostFixture::kClientId) << c.name << ": " << r.path;
      EXPECT_EQ(r.clientSecret, AccessHostFixture::kClientSecret) << c.name << ": " << r.path;
    }
  }
}

TEST_F(ServiceSignIn, RedirectChainVisitsBothHosts) {
  // The host fills in {port0}, {port1} and {token} itself. The chain goes from the first port to
  // the second and back, and ends at a link that is read for its token and not visited, hence
  // three requests.
  host.script(R"({"/warp": {"status": 302, "location": "https://127.0.0.1:{port1}/hop"},
                  "/hop": {"status": 308, "location": "https://127.0.0.1:{port0}/end"},
                  "/end": {"status": 302, "location": "com.cloudflare.warp://acme/auth?token={token}"}})");
  auto got = fetch();
  ASSERT_TRUE(got) << got.error().message();
  const auto seen = host.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].port, host.port(0));
  EXPECT_EQ(seen[1].port, host.port(1));
  EXPECT_EQ(seen[1].path, "/hop");
  EXPECT_EQ(seen[2].port, host.port(0));
  // The token is issued per request, so comparing with the third one shows that the result came
  // from the last hop.
  EXPECT_EQ(*got, seen[2].token);
}

// The service token is a credential of the team: a redirect may take it to
// another host of the access domain, never out of it. (The access domain is
// ".localhost" here, whose names libcurl takes for this computer.)
TEST_F(ServiceSignIn, ServiceTokenStaysInTheAccessDomain) {
  settings.build.accessDomainSuffix = ".localhost";
  struct Case {
    const char* name;
    std::string hop;  // where /warp redirects
    bool sentThere;
  };
  // "localhost" has no label in front of ".localhost", so it lies outside the domain although it
  // reaches the same machine and port as the other two.
  const Case cases[] = {
      {"another host of the access domain", "https://other.localhost:{port1}/hop", true},
      {"the same, in capitals", "https://OTHER.Localhost:{port1}/hop", true},
      {"a host outside it", "https://localhost:{port1}/hop", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.script(R"({"/warp": {"status": 302, "location": ")" + c.hop + R"("},
                    "/hop": {"body": "token={token}"}})");
    auto got = fetch();
    const auto seen = host.requests();
    // The redirect is followed in every case; what changes is whether the credential goes along.
    // Without it the host answers 403, which is the error expected below.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].clientSecret, AccessHostFixture::kClientSecret);
    EXPECT_EQ(seen[1].path, "/hop");
    EXPECT_EQ(seen[1].clientId, c.sentThere ? AccessHostFixture::kClientId : "");
    EXPECT_EQ(seen[1].clientSecret, c.sentThere ? AccessHostFixture::kClientSecret : "");
    if (c.sentThere) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, seen[1].token);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "no token in the answer (HTTP 403)");
    }
  }
}

// A team name that turns "https://TEAM.SUFFIX/warp" into a URL of another
// host would send that host the service token: nothing is sent.
TEST_F(ServiceSignIn, TeamThatLeavesTheAccessDomainGetsNoRequest) {
  settings.build.accessDomainSuffix = ".localhost";
  host.script(R"({"/warp": {"body": "token={token}"}})");
  const std::string elsewhere = "127.0.0.1:" + std::to_string(host.port(0)) + "/warp";
  for (const std::string& team : {elsewhere + "?", elsewhere + "/", "u@" + elsewhere + "/"}) {
    SCOPED_TRACE(team);
    settings.team = team;
    // The empty URL makes the fetch build the address from settings.team, which is the step under
    // test.
    auto got = enroll::fetchServiceSignInToken(goodServiceToken(), settings, {"", host.caFile()});
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().message(), "parse \"https://" + team + ".localhost/warp\": team \"" +
                                         team + "\" is not a host name in .localhost");
    EXPECT_TRUE(host.requests().empty());
  }
  // The team's own host is asked (and being none here, cannot answer).
  settings.team = "acme";
  auto own = enroll::fetchServiceSignInToken(goodServiceToken(), settings, {"", host.caFile()});
  ASSERT_FALSE(own);
  // A "Get" error instead of a "parse" error shows that the name passed the domain check and that
  // the request was tried.
  EXPECT_EQ(own.error().message().rfind("Get \"https://acme.localhost/warp\": ", 0), 0u)
      << own.error().message();
}

TEST(AccessDomain, NamesUnderTheSuffixOnly) {
  const std::string_view suffix = ".cloudflareaccess.com";
  struct Case {
    std::string_view host;
    bool in;
  };
  // A host needs at least one label before the suffix, no empty labels and no trailing dot, and
  // case does not matter. The suffix has to match at the end and at a dot, so
  // "evilcloudflareaccess.com" fails. Names with "%" or "/" are refused even when they end in the
  // suffix.
  const Case cases[] = {
      {"acme.cloudflareaccess.com", true},
      {"ACME.CloudflareAccess.COM", true},
      {"a.b-c.cloudflareaccess.com", true},
      {"cloudflareaccess.com", false},
      {".cloudflareaccess.com", false},
      {"evilcloudflareaccess.com", false},
      {"acme..cloudflareaccess.com", false},
      {"acme.cloudflareaccess.com.", false},
      {"acme.cloudflareaccess.com.evil.example", false},
      {"%61cme.cloudflareaccess.com", false},
      {"evil.example/.cloudflareaccess.com", false},
      {"[::1]", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(enroll::inAccessDomain(c.host, suffix), c.in) << c.host;
  }
  // An empty suffix, or one without its leading dot, matches nothing, so an incomplete setting
  // shuts every host out instead of letting every host in.
  EXPECT_FALSE(enroll::inAccessDomain("acme.cloudflareaccess.com", ""));
  EXPECT_FALSE(enroll::inAccessDomain("acme.cloudflareaccess.com", "cloudflareaccess.com"));
}

TEST_F(ServiceSignIn, WrongOrMissingServiceTokenIsRefused) {
  host.script(R"({"/warp": {"body": "token={token}"}})");
  // One wrong half at a time, so the host is seen to check both the id and the secret.
  const enroll::ServiceToken cases[] = {
      {AccessHostFixture::kClientId, "secretWRONG"},
      {"other.access", AccessHostFixture::kClientSecret},
  };
  for (const auto& token : cases) {
    auto got = fetch(token);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "no token in the answer (HTTP 403)");
  }
}

TEST_F(ServiceSignIn, ReadsAtMostOneMebibyte) {
  // "token=" and the 43 characters of kTokenA make 49 bytes. The limit is 1048576, so 1048527
  // filler bytes put the token's last character exactly on the last byte that is read.
  const std::string token = std::string("token=") + kTokenA;
  const std::size_t limit = 1 << 20;
  host.script(R"({"/warp": {"body": ")" + std::string(limit - token.size(), 'x') + token +
              R"("}})");
  auto within = fetch();
  ASSERT_TRUE(within) << within.error().message();
  EXPECT_EQ(*within, kTokenA);

  // With a full limit of filler the token starts at the first byte past it. The fetch reports no
  // token rather than an oversized answer.
  host.script(R"({"/warp": {"body": ")" + std::string(limit, 'x') + token + R"("}})");
  auto beyond = fetch();
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().message(), "no token in the answer (HTTP 200)");
}

TEST_F(ServiceSignIn, UntrustedHostIsATransportFailure) {
  host.script(R"({"/warp": {"body": "token={token}"}})");
  // The CA file does not exist, so the TLS connection fails before any HTTP is sent. That is why
  // the host records no request and the service token does not leave the client.
  auto got = enroll::fetchServiceSignInToken(goodServiceToken(), settings,
                                             {host.url("/warp"), "/nonexistent-ca.pem"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message().rfind("Get \"" + host.url("/warp") + "\": ", 0), 0u)
      << got.error().message();
  EXPECT_TRUE(host.requests().empty());
}

// The token the access host issued is a credential while it lives; a hop
// that fails names its address in the error, which is logged.
TEST_F(ServiceSignIn, FailedHopDoesNotShowTheIssuedToken) {
  // Nothing is expected to listen on port 1, so the second hop fails and its address ends up in
  // the error. The token there has to read "[token]" while the rest of the address stays legible,
  // whether the token is in the query or in the fragment.
  const struct {
    const char* name;
    std::string location;
    std::string shown;
  } cases[] = {
      {"in the query", "https://127.0.0.1:1/cb?a=1&token={token}&b=2",
       "Get \"https://127.0.0.1:1/cb?a=1&token=[token]&b=2\": "},
      {"in the fragment", "https://127.0.0.1:1/cb#token={token}",
       "Get \"https://127.0.0.1:1/cb#token=[token]\": "},
  };
  for (const auto& c : cases) {
    host.script(R"({"/warp": {"status": 302, "location": ")" + c.location + R"("}})");
    auto got = fetch();
    ASSERT_FALSE(got) << c.name << ": " << *got;
    const auto seen = host.requests();
    // Only /warp was answered; the failed hop never reached the host.
    ASSERT_EQ(seen.size(), 1u) << c.name;
    // Searching for an empty string always succeeds at position 0, so without a real token the
    // check below would fail for the wrong reason.
    ASSERT_FALSE(seen[0].token.empty()) << c.name;
    const std::string& message = got.error().message();
    EXPECT_EQ(message.find(seen[0].token), std::string::npos) << c.name << ": " << message;
    EXPECT_EQ(message.rfind(c.shown, 0), 0u) << c.name << ": " << message;
  }
}

TEST_F(ServiceSignIn, TeamThatDoesNotFitAUrl) {
  settings.team = "bad team";
  // No access host is given, so the URL comes from the team name, and the space in it makes
  // parsing fail before any connection.
  auto got = enroll::fetchServiceSignInToken(goodServiceToken(), settings);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message().rfind("parse \"https://bad team", 0), 0u)
      << got.error().message();
}

// An endless chain of slow https redirects ends at the 20 s limit.
TEST_F(ServiceSignIn, SlowRedirectChainHitsTheTimeLimit) {
  // /slow redirects to itself on the second port, so the chain has no end of its own. The timeout
  // error shows that time stopped it and not a count of redirects. This test therefore runs for
  // about as long as the limit.
  host.script(R"({"/warp": {"status": 302, "location": "/slow"},
                  "/slow": {"status": 302, "delay": 3,
                            "location": "https://127.0.0.1:{port1}/slow"}})");
  auto got = fetch();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(base::kTimeout)) << got.error().message();
  EXPECT_GE(host.requests().size(), 3u) << "the chain was followed until the limit";
}

TEST_F(ServiceSignIn, EnrollsWithTheTokenFound) {
  enroll_test::TempDir dir;
  // Made for this program's settings, so that it passes the team check. The host's own {token}
  // would not, as the next test shows.
  const std::string token = enroll_test::teamToken(settings);
  host.script(R"({"/warp": {"status": 302, "location": "https://127.0.0.1:{port1}/next"},
                  "/next": {"body": "token=)" +
              token + R"("}})");
  enroll_test::FakeRegistrar registrar;
  const std::string configPath = dir.file("device.json");
  pexil::config::Config device;
  ASSERT_TRUE(enroll::enrollWithServiceToken(configPath, device, goodServiceToken(), settings,
                                             registrar, {host.url("/warp"), host.caFile()}));
  ASSERT_EQ(registrar.registerCalls().size(), 1u);
  EXPECT_EQ(registrar.registerCalls()[0].jwt, token);
  // Loading the file again shows that the enrollment was written to disk and not just kept in
  // memory.
  EXPECT_TRUE(device.LoadConfig(configPath));
}

TEST_F(ServiceSignIn, TokenOfAnotherTeamIsNotUsed) {
  enroll_test::TempDir dir;
  // The host's tokens are issued for kIssuer, not for this program's team.
  host.script(R"({"/warp": {"body": "token={token}"}})");
  enroll_test::FakeRegistrar registrar;
  pexil::config::Config device;
  auto st = enroll::enrollWithServiceToken(dir.file("device.json"), device, goodServiceToken(),
                                           settings, registrar, {host.url("/warp"), host.caFile()});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            std::string("the token is from another team (") + AccessHostFixture::kIssuer + ")");
  // The team is checked before registration, so a token from elsewhere never reaches the
  // registrar.
  EXPECT_TRUE(registrar.registerCalls().empty());
}

}  // namespace
