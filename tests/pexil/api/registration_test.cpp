/*
 * Exercises registration and key enrolment end to end against a local HTTPS server. A typical test
 * resets the server, optionally queues scripted answers, makes a call, then checks both the
 * returned record or error and the requests the server logged. One server and one key pair serve
 * the whole suite, so the reset before each test, and inside loops, is what makes request counts
 * and list positions meaningful. The tests also fix the wording of errors by stage: sending,
 * reading the body, decoding a success, or decoding a refusal.
 */
#include "pexil/api/api.h"

#include "base/encoding.h"
#include "pexil/api/registration_fixture.h"
#include "pexil/config/test_keys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json/value.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <regex>
#include <set>

namespace pexil::api {
namespace {

using testfixture::Request;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

class RegistrationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    api_ = new testfixture::RegistrationApi();
    key_ = new testkeys::KeyPair(testkeys::ecKey());
  }
  static void TearDownTestSuite() {
    delete api_;
    delete key_;
  }
  // Clears what the previous test left on the shared server, such as logged requests or unused
  // scripted answers, which would otherwise be counted or served here.
  void SetUp() override { api_->reset(); }

  // Passes the test CA, without which the TLS handshake with the local server fails. The time
  // limit and the answer cap keep their defaults, and tests that need others change the returned
  // copy.
  ApiOptions options() const { return {api_->baseUrl(), api_->caFile()}; }

  // Uses ADD_FAILURE because the fatal ASSERT macros can't be used in a function that returns a
  // value. After a failure the caller goes on with an empty record. The call also leaves one
  // request in the server's log, so later requests in the same test start at index 1.
  models::AccountData registerDevice() {
    auto r = Register(options(), "PC", "en_US", "");
    if (!r.ok()) ADD_FAILURE() << r.error().message();
    return r.ok() ? *r : models::AccountData{};
  }

  static void expectCommonHeaders(const Request& r) {
    EXPECT_EQ(r.header("User-Agent"), "WARP for Android");
    EXPECT_EQ(r.header("CF-Client-Version"), "a-6.35-4471");
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=UTF-8");
    EXPECT_EQ(r.header("Connection"), "Keep-Alive");
    // Compares with the body's size in bytes, which is what the header counts.
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  }

  // Static because GoogleTest builds a new fixture object for each test, while the child process
  // should start once per suite.
  static testfixture::RegistrationApi* api_;
  static testkeys::KeyPair* key_;
};
testfixture::RegistrationApi* RegistrationTest::api_ = nullptr;
testkeys::KeyPair* RegistrationTest::key_ = nullptr;

// The key pattern is the base64 form of 32 bytes: 43 characters and one "=". The serial number is
// 16 lowercase hex digits. Literal braces are escaped, as a bare { would start a repeat count.
const char* kRegisterBody =
    R"(\{"key":"[A-Za-z0-9+/]{43}=","install_id":"","fcm_token":"",)"
    R"("tos":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}[+-][0-9]{2}:[0-9]{2}",)"
    R"("model":"PC","serial_number":"[0-9a-f]{16}","os_version":"",)"
    R"("key_type":"curve25519","tunnel_type":"wireguard","locale":"en_US"\})";

TEST_F(RegistrationTest, RegisterPostsTheAndroidClientsBody) {
  struct Case {
    const char* jwt;
    bool headerSent;
  };
  for (const Case c : {Case{"eyJhbGciOi.eyJzdWIi.sig", true}, Case{"", false}}) {
    SCOPED_TRACE(c.jwt);
    api_->reset();
    auto r = Register(options(), "PC", "en_US", c.jwt);
    ASSERT_TRUE(r.ok()) << r.error().message();

    const auto reqs = api_->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/v0a4471/reg");
    expectCommonHeaders(reqs[0]);
    // An empty token must leave the header out, not send it empty. The comparison after this one
    // holds in both cases, because header() gives an empty string for an absent header; this line
    // is the one that tells them apart.
    EXPECT_EQ(reqs[0].hasHeader("CF-Access-Jwt-Assertion"), c.headerSent);
    EXPECT_EQ(reqs[0].header("CF-Access-Jwt-Assertion"), c.jwt);
    EXPECT_FALSE(reqs[0].hasHeader("Authorization"));
    // regex_match has to cover the entire body, so an extra or reordered key fails the test.
    EXPECT_TRUE(std::regex_match(reqs[0].body, std::regex(kRegisterBody))) << reqs[0].body;

    // The answer is the stand-in's: the id and token it handed out.
    const auto devices = api_->devices().as_object();
    ASSERT_TRUE(devices.contains(r->ID)) << r->ID;
    EXPECT_EQ(r->Token, devices.at(r->ID).at("token").as_string().c_str());
    EXPECT_EQ(r->Model, "PC");
    EXPECT_EQ(r->Locale, "en_US");
  }
}

TEST_F(RegistrationTest, EachRegisterSendsAFreshKeyAndSerial) {
  // Sets drop duplicates, so three entries after three calls mean that no value was repeated.
  std::set<std::string> keys, serials;
  for (int i = 0; i < 3; ++i) {
    auto r = Register(options(), "PC", "en_US", "");
    ASSERT_TRUE(r.ok()) << r.error().message();
    keys.insert(r->Key);
    serials.insert(r->SerialNumber);  // the stand-in echoes both
    auto raw = base::base64Decode(r->Key);
    ASSERT_TRUE(raw.ok());
    EXPECT_EQ(raw->size(), 32u);
  }
  EXPECT_EQ(keys.size(), 3u);
  EXPECT_EQ(serials.size(), 3u);
}

TEST_F(RegistrationTest, TosCarriesTheLocalOffsetOfTheCall) {
  // POSIX TZ strings count hours west of Greenwich as positive, the reverse of the offset in a
  // timestamp: "NST+3:30" must appear as -03:30 and "IST-5:30" as +05:30. The half hours catch
  // code that handles whole hours only, and UTC must be written as +00:00, not as Z.
  struct Case {
    const char* tz;
    const char* offset;
  };
  const char* old = std::getenv("TZ");
  // Copied before the loop, since setenv may invalidate the pointer that getenv returned.
  const std::string saved = old ? old : "";
  for (const Case c :
       {Case{"UTC0", "+00:00"}, Case{"NST+3:30", "-03:30"}, Case{"IST-5:30", "+05:30"}}) {
    SCOPED_TRACE(c.tz);
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    api_->reset();
    auto r = Register(options(), "PC", "en_US", "");
    ASSERT_TRUE(r.ok()) << r.error().message();
    const std::string tos = r->Tos;  // echoed by the stand-in
    EXPECT_THAT(tos,
                MatchesRegex(R"(^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\.[0-9]{3}[-+][0-9:]{5}$)"));
    // The offset is the last six characters: a sign, two digits, a colon and two digits.
    EXPECT_EQ(tos.substr(tos.size() - 6), c.offset);
    EXPECT_THAT(api_->requests().at(0).body, HasSubstr("\"tos\":\"" + tos + "\""));
  }
  // The time zone belongs to the whole process, so it is put back for later tests. A variable that
  // was not set before is removed, because an empty TZ is not the same as none.
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST_F(RegistrationTest, EnrollKeyPatchesTheDeviceAndReturnsThePeer) {
  struct Case {
    const char* name;
    const char* bodyTail;
  };
  const std::string key64 = base::base64Encode(key_->spkiDer);
  // Each tail completes the expected body: with a name it adds the escaped name and the closing
  // brace, without one just the brace.
  for (const Case c : {Case{"My <PC>", R"(,"name":"My \u003cPC\u003e"})"}, Case{"", "}"}}) {
    SCOPED_TRACE(c.name);
    api_->reset();
    const auto device = registerDevice();
    auto r = EnrollKey(options(), device.ID, device.Token, key_->spkiDer, c.name);
    ASSERT_TRUE(r.ok()) << r.error().message();

    const auto reqs = api_->requests();
    ASSERT_EQ(reqs.size(), 2u);
    // Index 0 is the registration made by registerDevice().
    const Request& patch = reqs[1];
    EXPECT_EQ(patch.method, "PATCH");
    EXPECT_EQ(patch.path, "/v0a4471/reg/" + device.ID);
    expectCommonHeaders(patch);
    EXPECT_EQ(patch.header("Authorization"), "Bearer " + device.Token);
    EXPECT_FALSE(patch.hasHeader("CF-Access-Jwt-Assertion"));
    // The key travels as the base64 form of the DER bytes that were passed in, and its type and
    // tunnel type differ from those sent at registration.
    EXPECT_EQ(patch.body, R"({"key":")" + key64 +
                              R"(","key_type":"secp256r1","tunnel_type":"masque")" + c.bodyTail);
    // Register's connection carries EnrollKey too.
    EXPECT_EQ(patch.connection, reqs[0].connection);

    EXPECT_EQ(r->ID, device.ID);
    ASSERT_FALSE(r->Config.Peers.empty());
    EXPECT_EQ(r->Config.Peers[0].PublicKey, api_->peerPublicKey());
    EXPECT_EQ(r->Config.Peers[0].Endpoint.V4, "162.159.198.1:0");
    EXPECT_EQ(r->Config.Peers[0].Endpoint.V6, "[2606:4700:103::1]:0");
    EXPECT_EQ(r->Config.Interface.Addresses.V4, "100.96.0.7");
    EXPECT_EQ(r->Config.Interface.Addresses.V6, "2606:4700:cf1:1000::7");
    EXPECT_EQ(r->Name, c.name);
  }
}

TEST_F(RegistrationTest, AnswerHandling) {
  struct Case {
    const char* name;
    const char* script;  // answers queued before the call
    const char* want;    // exact message, or a prefix ending in ": "
    bool apiError;
  };
  // Grouped by how far the call gets. Without an answer it is a send error, and a body that ends
  // early is a read error. A complete 200 that can't be decoded is a decode error. Other statuses
  // have their body read as an error list, and this includes 201: its valid record has no "errors"
  // key, so the result is "API errors: " with nothing after it. The kAPIError mark is expected
  // just where such a list was decoded.
  const Case cases[] = {
      {"{} body", R"([{"scenario":"errors-empty"}])", "API errors: ", true},
      {"no entries", R"([{"scenario":"errors-0"}])", "API errors: ", true},
      {"one entry", R"([{"scenario":"errors-1"}])", "API errors: Device limit reached", true},
      {"two entries", R"([{"scenario":"errors-2"}])",
       "API errors: Invalid public key; Invalid tunnel type", true},
      {"HTML", R"([{"scenario":"html"}])", "failed to parse error response: ", false},
      {"empty body", R"([{"scenario":"empty"}])", "failed to parse error response: ", false},
      {"201 with a valid record", R"([{"scenario":"created"}])", "API errors: ", true},
      {"204", R"([{"status":204,"body":""}])", "failed to parse error response: ", false},
      {"wrong type in a 200", R"([{"scenario":"wrong-type"}])",
       "failed to decode response: ", false},
      {"200 not JSON", R"([{"status":200,"body":"<html>ok</html>"}])",
       "failed to decode response: ", false},
      {"body cut short", R"([{"scenario":"truncated"}])", "failed to read response body: ", false},
      {"no answer", R"([{"scenario":"no-answer"}])", "failed to send request: ", false},
      {"error list of the wrong type", R"([{"status":400,"json":{"errors":"bad"}}])",
       "failed to parse error response: ", false},
      {"3xx without Location is the answer",
       R"([{"status":302,"json":{"errors":[{"message":"moved"}]}}])", "API errors: moved", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_->reset();
    api_->script(c.script);
    auto r = Register(options(), "PC", "en_US", "");
    ASSERT_FALSE(r.ok());
    const std::string want = c.want;
    // A trailing space marks a prefix whose cause varies, so the rest need only be non-empty. "API
    // errors: " also ends in a space, but there it is the complete message of an empty list and
    // must match exactly.
    if (want.back() == ' ' && want != "API errors: ") {
      EXPECT_THAT(r.error().message(), StartsWith(want));
      EXPECT_GT(r.error().message().size(), want.size());  // the cause follows
    } else {
      EXPECT_EQ(r.error().message(), want);
    }
    EXPECT_EQ(r.error().is(models::kAPIError), c.apiError);
  }
}

TEST_F(RegistrationTest, RedirectsAreFollowedLikeAStockClient) {
  // The same server and port under another name, which the client must treat as a different host.
  const std::string there = api_->baseUrl("localhost");
  // 307 repeats the request with its body, 303 turns it into a GET without
  // body (which the stand-in answers with 404).
  api_->script(R"([{"status":307,"headers":{"Location":"/v0a4471/reg"}},{"default":true}])");
  auto r = Register(options(), "PC", "en_US", "jwt");
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto reqs = api_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].body, reqs[0].body);
  // The redirect stays on the same host, so the token is sent again.
  EXPECT_EQ(reqs[1].header("CF-Access-Jwt-Assertion"), "jwt");

  api_->reset();
  api_->script(R"([{"status":303,"headers":{"Location":"/elsewhere"}}])");
  r = Register(options(), "PC", "en_US", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "API errors: Not found");
  reqs = api_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].path, "/elsewhere");
  EXPECT_EQ(reqs[1].body, "");

  // To another host the credentials stay behind.
  api_->reset();
  // Reset and registration come before the script is queued, otherwise the registration would use
  // up the 308 answer.
  const auto device = registerDevice();
  api_->script(R"([{"status":308,"headers":{"Location":")" + there + "/v0a4471/reg/" + device.ID +
               R"("}}])");
  auto e = EnrollKey(options(), device.ID, device.Token, key_->spkiDer, "");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message(), "API errors: Unauthorized");
  reqs = api_->requests();
  // The registration, the PATCH that got the 308, and the repeated PATCH. A 308 keeps the method,
  // so the last one reaches the server as a PATCH without its Authorization header, and that is
  // why the answer is "Unauthorized".
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].method, "PATCH");
  EXPECT_EQ(reqs[2].header("Host"), "localhost:" + std::to_string(api_->port()));
  EXPECT_FALSE(reqs[2].hasHeader("Authorization"));
}

TEST_F(RegistrationTest, RedirectLimitsAndRefusals) {
  // Eleven redirects in a row: the first answers the original request and the next ten answer the
  // hops that were followed. The eleventh redirect would need another hop and is refused, which
  // leaves 11 requests in the log.
  std::string eleven = "[";
  for (int i = 0; i < 11; ++i) {
    eleven += std::string(i ? "," : "") + R"({"status":302,"headers":{"Location":"/hop"}})";
  }
  eleven += "]";
  api_->script(eleven);
  auto r = Register(options(), "PC", "en_US", "");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), StartsWith("failed to send request: "));
  EXPECT_THAT(r.error().message(), HasSubstr("stopped after 10 redirects"));
  EXPECT_EQ(api_->requests().size(), 11u);

  // Ten redirects are still followed.
  api_->reset();
  std::string ten = "[";
  for (int i = 0; i < 10; ++i) {
    // 307 keeps the POST and its body on each hop, so the eleventh request is still a full
    // registration and the default answer can accept it. Each entry ends in a comma because the
    // default entry follows.
    ten += R"({"status":307,"headers":{"Location":"/v0a4471/reg"}},)";
  }
  ten += R"({"default":true}])";
  api_->script(ten);
  r = Register(options(), "PC", "en_US", "");
  EXPECT_TRUE(r.ok()) << r.error().message();

  // Never to plain http, where the token would travel in the clear.
  api_->reset();
  api_->script(R"([{"status":307,"headers":{"Location":"http://127.0.0.1:1/v0a4471/reg"}}])");
  r = Register(options(), "PC", "en_US", "secret-jwt");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), StartsWith("failed to send request: "));
  EXPECT_EQ(api_->requests().size(), 1u);
}

TEST_F(RegistrationTest, TransportFailures) {
  // The system trust store does not know the test CA.
  auto r = Register(ApiOptions{api_->baseUrl(), ""}, "PC", "en_US", "");
  ASSERT_FALSE(r.ok());
  // The prefix names the method, capitalised as a word, and the quoted URL. What follows is the
  // TLS cause and is left unchecked because its wording depends on the library.
  EXPECT_THAT(r.error().message(),
              StartsWith("failed to send request: Post \"" + api_->baseUrl() + "/v0a4471/reg\": "));
  // Nothing listening at all.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and bind lets the kernel choose a free one; getsockname then reports
  // which. The socket never listens.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(s);  // a port nobody listens on
  const std::string closed = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  auto e = EnrollKey(ApiOptions{closed, api_->caFile()}, "id", "tok", key_->spkiDer, "");
  ASSERT_FALSE(e.ok());
  EXPECT_THAT(e.error().message(), StartsWith("failed to send request: Patch \"" + closed));
  // Neither failure may reach the server as a request: in the first the handshake fails before
  // anything is sent, in the second nothing is there to connect to.
  EXPECT_TRUE(api_->requests().empty());
}

// A service that accepts and never answers, or answers without end, must not
// hold the sign-in for ever.
TEST_F(RegistrationTest, EachCallHasATimeLimitAndAnAnswerCap) {
  // The server waits 5 seconds and the limit is 1, so the limit has to end the call. The error
  // keeps the usual send prefix but also carries kTimeout, so callers can recognise it without
  // reading the text.
  ApiOptions limited = options();
  limited.timeLimit = std::chrono::seconds(1);
  api_->script(R"([{"delay": 5, "default": true}])");
  auto r = Register(limited, "PC", "en_US", "");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(base::kTimeout)) << r.error().message();
  EXPECT_THAT(r.error().message(),
              StartsWith("failed to send request: Post \"" + api_->baseUrl() + "/v0a4471/reg\": "));

  api_->reset();
  ApiOptions capped = options();
  // The body below is 1001 bytes, one over the cap. Its status is 200, yet the error is about
  // reading, so the size is checked before any decoding.
  capped.maxAnswer = 1000;
  api_->script(R"([{"status": 200, "body": ")" + std::string(1001, 'x') + R"("}])");
  r = Register(capped, "PC", "en_US", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "failed to read response body: the answer is larger than 1000 bytes");
  // An answer of exactly the cap is read.
  api_->script(R"([{"status": 400, "body": "{\"errors\":[{\"message\":\")" +
               std::string(1000 - 27, 'y') + R"(\"}]}"}])");
  // The JSON around the message takes 27 bytes, 23 before the text and 4 after it, so 973 letters
  // make a body of exactly 1000. Status 400 brings the message back in the error, which shows that
  // the whole body was read.
  r = Register(capped, "PC", "en_US", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "API errors: " + std::string(1000 - 27, 'y'));
}

TEST_F(RegistrationTest, OutsideTextCannotReshapeTheRequest) {
  const auto device = registerDevice();
  // A token with a line end would start a header of its own.
  auto r = EnrollKey(options(), device.ID, device.Token + "\r\nX-Injected: 1", key_->spkiDer, "");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), StartsWith("failed to send request: "));
  // A lone line feed must be refused just like the CR LF pair above.
  r = Register(options(), "PC", "en_US", "jwt\nX-Injected: 1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(api_->requests().size(), 1u);  // only the registration above

  // An identifier stays one path segment.
  api_->reset();
  api_->script(R"([{"status":404,"json":{"errors":[{"message":"Not found"}]}}])");
  r = EnrollKey(options(), "../x?y#z /", "tok", key_->spkiDer, "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "API errors: Not found");
  // Dots stay as they are, while / ? # and the space become %2F, %3F, %23 and %20. With its
  // slashes encoded, ".." is part of a longer segment and can't climb out of /reg/, and nothing is
  // split off as a query or fragment.
  EXPECT_EQ(api_->requests().at(0).path, "/v0a4471/reg/..%2Fx%3Fy%23z%20%2F");
}

}  // namespace
}  // namespace pexil::api
