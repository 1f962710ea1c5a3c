/*
 * Sends real HTTP requests to a status server and checks the answers together with what they leave
 * behind. The fixture runs the server on its own thread; a test then talks through TestClient and
 * looks at the shared token queue, UI state, runtime status and recording shell. The queue holds
 * one token, so tests that post several must take each out before the next. The last test works
 * without the fixture, because it needs a port that is already taken and runs the event loop
 * itself.
 */
#include "base/log.h"
#include "server_fixture.h"
#include "test_client.h"
#include "ui/handlers.h"

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>

#include <future>

namespace {

using uitest::kHost;
using uitest::Reply;
using uitest::ServerTest;
using uitest::TestClient;

// The marker for a missing header differs from an empty string, so a header sent with an empty
// value is not mistaken for an absent one.
std::string header(const Reply& r, std::string_view name) {
  const auto it = r.find(name);
  return it == r.end() ? std::string("<none>") : std::string(it->value());
}

// The error answers share one form: plain text with sniffing turned off, so a browser does not
// read the body as HTML.
void expectPlainError(const Reply& r, unsigned status, std::string_view body) {
  EXPECT_EQ(r.result_int(), status);
  EXPECT_EQ(r.body(), body);
  EXPECT_EQ(header(r, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff");
}

TEST_F(ServerTest, OnlyTheTwoLocalHostNamesWithThePortAreServed) {
  struct Case {
    const char* host;  // nullptr: no Host header at all
    bool allowed;
  };
  // The server listens on whatever port was free, yet the accepted names carry 45880: the
  // comparison is with fixed text, not with the bound port. It is exact, so other letter case, a
  // leading zero or a missing port is refused.
  const Case cases[] = {
      {"127.0.0.1:45880", true},
      {"localhost:45880", true},
      {"LOCALHOST:45880", false},
      {"Localhost:45880", false},
      {"[::1]:45880", false},
      {"127.0.0.1", false},
      {"localhost", false},
      {"127.0.0.1:45881", false},
      {"127.0.0.1:045880", false},
      {"evil.example:45880", false},
      {"", false},
      {nullptr, false},
  };
  TestClient client(port);
  for (const Case& c : cases) {
    for (const char* path : {"/", "/status", "/nowhere"}) {
      SCOPED_TRACE(std::string(c.host ? c.host : "(none)") + " " + path);
      const Reply r = client.request("GET", path, c.host);
      ASSERT_FALSE(client.lastError) << client.lastError.message();
      if (!c.allowed) {
        // Even "/nowhere" gives 403 here and not 404, so the host is checked before the route is
        // looked up.
        expectPlainError(r, 403, "forbidden\n");
      } else {
        EXPECT_EQ(r.result_int(), std::string_view(path) == "/nowhere" ? 404u : 200u);
      }
    }
  }
  // Also for the routes that change things.
  const Reply quit = client.request("POST", "/quit", "[::1]:45880", {{"X-Tessaline", "quit"}});
  // The quit header is right and the token below is good, so the Host header alone can be the
  // reason for these refusals.
  expectPlainError(quit, 403, "forbidden\n");
  const Reply token = client.request("POST", "/token", "127.0.0.1", {}, goodToken());
  expectPlainError(token, 403, "forbidden\n");
  // The status code alone would not show that the token was dropped; the empty queue does.
  EXPECT_EQ(tokens.tryReceive(), std::nullopt);
}

// The Host header is what a page that rebinds a name of its own to this
// address cannot choose; a request target in absolute form is checked
// through the Host header all the same.
TEST_F(ServerTest, AbsoluteFormTargetsAreCheckedByTheirHostHeader) {
  struct Case {
    const char* target;
    const char* host;  // nullptr: no Host header at all
    unsigned status;
  };
  // The authority inside the target counts neither for nor against a request: a local one does not
  // rescue a foreign Host, and a foreign one with a local Host is served. Only the path of the
  // target picks the route.
  const Case cases[] = {
      {"http://127.0.0.1:45880/status", "evil.example:45880", 403},
      {"http://localhost:45880/status", "evil.example", 403},
      {"http://127.0.0.1:45880/status", nullptr, 403},
      {"http://127.0.0.1:45880/status", "127.0.0.1:45880", 200},
      {"http://evil.example/status", "localhost:45880", 200},
      {"http://127.0.0.1:45880/nowhere", "127.0.0.1:45880", 404},
  };
  TestClient client(port);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " Host: " + (c.host ? c.host : "(none)"));
    const Reply r = client.request("GET", c.target, c.host);
    ASSERT_FALSE(client.lastError) << client.lastError.message();
    EXPECT_EQ(r.result_int(), c.status);
    if (c.status == 403) expectPlainError(r, 403, "forbidden\n");
  }
  const Reply quit = client.request("POST", "http://127.0.0.1:45880/quit", "evil.example:45880",
                                    {{"X-Tessaline", "quit"}});
  expectPlainError(quit, 403, "forbidden\n");
  const Reply token =
      client.request("POST", "http://localhost:45880/token", "evil.example", {}, goodToken());
  expectPlainError(token, 403, "forbidden\n");
  EXPECT_EQ(tokens.tryReceive(), std::nullopt);
}

TEST_F(ServerTest, RoutesAnswerOnOneKeptAliveConnection) {
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    const char* allow;  // nullptr: no Allow header expected
    const char* body;   // nullptr: not compared
  };
  // The query is ignored and escapes are decoded before matching, so "/st%61tus" is "/status";
  // letter case and a trailing slash do count. A known path with the wrong method gives 405 with
  // its methods in Allow, an unknown path 404 without that header.
  const Case cases[] = {
      {"GET", "/", 200, nullptr, nullptr},
      {"GET", "/?from=tray", 200, nullptr, nullptr},
      {"GET", "/status", 200, nullptr, nullptr},
      {"GET", "/st%61tus", 200, nullptr, nullptr},
      {"HEAD", "/status", 200, nullptr, nullptr},
      {"GET", "/index.html", 404, nullptr, "404 page not found\n"},
      {"GET", "/status/", 404, nullptr, "404 page not found\n"},
      {"GET", "/STATUS", 404, nullptr, "404 page not found\n"},
      {"POST", "/", 405, "GET, HEAD", "Method Not Allowed\n"},
      {"POST", "/status", 405, "GET, HEAD", "Method Not Allowed\n"},
      {"GET", "/token", 405, "OPTIONS, POST", "Method Not Allowed\n"},
      {"PUT", "/token", 405, "OPTIONS, POST", "Method Not Allowed\n"},
      {"GET", "/quit", 405, "POST", "Method Not Allowed\n"},
      {"OPTIONS", "/quit", 405, "POST", "Method Not Allowed\n"},
  };
  TestClient client(port);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const Reply r = client.request(c.method, c.target, kHost);
    ASSERT_FALSE(client.lastError) << client.lastError.message();
    EXPECT_EQ(r.result_int(), c.status);
    EXPECT_EQ(header(r, "Allow"), c.allow ? c.allow : "<none>");
    if (c.body) expectPlainError(r, c.status, c.body);
    // Errors must leave the connection usable too, since the next case follows on the same client.
    EXPECT_TRUE(r.keep_alive());
  }
}

TEST_F(ServerTest, HeadOfThePageIsTheHeaderOfGet) {
  TestClient client(port);
  const Reply get = client.request("GET", "/", kHost);
  const Reply head = client.request("HEAD", "/", kHost);
  ASSERT_FALSE(client.lastError) << client.lastError.message();
  EXPECT_EQ(head.result_int(), 200u);
  EXPECT_EQ(header(head, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(header(head, "Cache-Control"), "no-store");
  // The length announced is that of the body GET would send, though HEAD sends none.
  EXPECT_EQ(header(head, "Content-Length"), std::to_string(get.body().size()));
  // The connection still lines up: a HEAD answer carried no body.
  const Reply after = client.request("GET", "/status", kHost);
  ASSERT_FALSE(client.lastError);
  EXPECT_EQ(after.result_int(), 200u);
}

TEST_F(ServerTest, PageIsFilledAndLoadsNothingFromElsewhere) {
  TestClient client(port);
  const Reply r = client.request("GET", "/", "localhost:45880");
  ASSERT_FALSE(client.lastError);
  EXPECT_EQ(r.result_int(), 200u);
  EXPECT_EQ(header(r, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(header(r, "Cache-Control"), "no-store");
  const std::string& page = r.body();
  EXPECT_NE(page.find("версия " + settings.version() + " · живёт в трее"), std::string::npos);
  EXPECT_NE(page.find("href=\"" + settings.teamOrigin() + "/warp\""), std::string::npos);
  // A leftover opening brace pair would mean a placeholder was not filled.
  EXPECT_EQ(page.find("{{"), std::string::npos);
  // These are the forms in which HTML and CSS pull in further resources; the page must work
  // without fetching anything.
  for (const char* load : {"src=", "<link", "@import", "url("}) {
    EXPECT_EQ(page.find(load), std::string::npos) << load;
  }
}

TEST_F(ServerTest, StatusObjectBeforeAndAfterChanges) {
  TestClient client(port);
  Reply r = client.request("GET", "/status", kHost);
  ASSERT_FALSE(client.lastError);
  EXPECT_EQ(header(r, "Content-Type"), "application/json");
  EXPECT_EQ(header(r, "Cache-Control"), "no-store");
  // The comparison is byte for byte, so key order and the final line feed count. There is no
  // "update" key until a version has been stored.
  EXPECT_EQ(r.body(),
            "{\"connected\":false,\"enrollError\":\"\",\"enrolled\":false,\"error\":\"\","
            "\"paused\":false,\"rttMs\":0,\"version\":\"" +
                settings.version() + "\"}\n");

  // Taking the signal also clears it. Finding none here shows that the one seen after setEnrolled
  // comes from that call.
  EXPECT_FALSE(status.statusChanged.tryTake());
  state->setEnrolled(true);
  EXPECT_TRUE(status.statusChanged.tryTake());
  state->setEnrollErr("token \"x\" <refused> & more");
  status.connected = true;
  status.paused = true;
  status.rttMs = 42;
  status.lastError.store("dial <daemon> & fail");
  status.availableUpdate.store("0.4.0");
  r = client.request("GET", "/status", kHost);
  ASSERT_FALSE(client.lastError);
  EXPECT_EQ(r.body(),
            "{\"connected\":true,"
            "\"enrollError\":\"token \\\"x\\\" \\u003crefused\\u003e \\u0026 more\","
            "\"enrolled\":true,\"error\":\"dial \\u003cdaemon\\u003e \\u0026 fail\","
            "\"paused\":true,\"rttMs\":42,\"update\":\"0.4.0\",\"version\":\"" +
                settings.version() + "\"}\n");
}

struct TokenCase {
  const char* name;
  std::string contentType;  // empty: none sent
  std::string body;
  unsigned status;
  std::string answer;    // body of the answer
  std::string location;  // "<none>" when no redirect
  std::string queued;    // the token that reached the queue; empty: none
};

TEST_F(ServerTest, TokenIntake) {
  const std::string tok = goodToken();
  const std::string form = "application/x-www-form-urlencoded";
  const std::string notAToken = "this is not a sign-in token";
  // Fills the body up to the limit exactly: the padding and the token together make
  // kTokenBodyLimit bytes. The token must be shorter than the limit, or the unsigned subtraction
  // would wrap around.
  const std::string spaces(ui::kTokenBodyLimit - tok.size(), ' ');
  // Only the exact form type is answered with a redirect; with a charset or in capitals the form
  // is still decoded, but the answer is a plain "ok". White space around a token is dropped after
  // decoding: "+%20" becomes two spaces and "%0A" a line feed. When the padding alone fills the
  // limit, the token behind it is not seen and the body counts as no token.
  const TokenCase cases[] = {
      {"form", form, "t=" + tok, 303, "", "/", tok},
      {"form with spaces around the value", form, "t=+%20" + tok + "%0A&x=1", 303, "", "/", tok},
      {"first of two values", form, "t=" + tok + "&t=second", 303, "", "/", tok},
      {"plain text", "text/plain", tok, 200, "ok", "<none>", tok},
      {"plain text with line end", "text/plain", "  " + tok + "\r\n", 200, "ok", "<none>", tok},
      {"no content type", "", tok, 200, "ok", "<none>", tok},
      {"form type with a charset", form + "; charset=UTF-8", "t=" + tok, 200, "ok", "<none>", tok},
      {"form type in capitals", "Application/X-WWW-Form-Urlencoded", "t=" + tok, 200, "ok",
       "<none>", tok},
      {"body of exactly the limit", "text/plain", spaces + tok, 200, "ok", "<none>", tok},
      {"token beyond the limit", "text/plain", std::string(ui::kTokenBodyLimit, ' ') + tok, 400,
       notAToken + "\n", "<none>", ""},
      {"bad escape in the form", form, "t=%zz" + tok, 400, notAToken + "\n", "<none>", ""},
      {"semicolon in the form", form, "t=" + tok + ";a=1", 400, notAToken + "\n", "<none>", ""},
      {"empty t", form, "t=", 400, notAToken + "\n", "<none>", ""},
      {"empty body", "text/plain", "", 400, notAToken + "\n", "<none>", ""},
      {"only white space", "text/plain", " \n\t ", 400, notAToken + "\n", "<none>", ""},
      {"other team", "text/plain",
       "eyJhbGciOiJSUzI1NiJ9." +
           base::base64UrlEncodeRaw("{\"iss\":\"https://other.example\",\"exp\":0}") + ".c2ln",
       400, "the token is from another team (https://other.example)\n", "<none>", ""},
      {"expired", "text/plain",
       "eyJhbGciOiJSUzI1NiJ9." +
           base::base64UrlEncodeRaw("{\"iss\":\"" + settings.teamOrigin() + "\",\"exp\":1}") +
           ".c2ln",
       400, "the token has expired (it lives one minute): get a new one\n", "<none>", ""},
  };
  TestClient client(port);
  for (const TokenCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the message of the case before, so that what is read below was set by this request.
    state->setEnrollErr("");
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.contentType.empty()) headers.emplace_back("Content-Type", c.contentType);
    const Reply r = client.request("POST", "/token", kHost, headers, c.body);
    ASSERT_FALSE(client.lastError) << client.lastError.message();
    EXPECT_EQ(r.result_int(), c.status);
    EXPECT_EQ(r.body(), c.answer);
    EXPECT_EQ(header(r, "Location"), c.location);
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "<none>");
    // This does not wait, so an accepted token has to be queued before its answer arrives. It also
    // empties the one-place queue for the next case.
    const auto queued = tokens.tryReceive();
    EXPECT_EQ(queued.value_or(""), c.queued);
    if (c.status == 400) {
      // The stored message is the answer without its line feed, so the page and the sender get the
      // same reason.
      EXPECT_EQ(state->enrollErr() + "\n", c.answer);
      EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff");
    } else {
      EXPECT_EQ(state->enrollErr(), "");  // a good token leaves the message to the sign-in
    }
    if (c.status == 200) {
      EXPECT_EQ(header(r, "Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST_F(ServerTest, SecondTokenIsRefusedWhileOneWaits) {
  TestClient client(port);
  const std::string first = goodToken("first");
  // The subjects differ so that the two tokens do, and the queue shows which one was kept.
  const std::string second = goodToken("second");
  const Reply r1 = client.request("POST", "/token", kHost, {{"Content-Type", "text/plain"}}, first);
  ASSERT_FALSE(client.lastError);
  EXPECT_EQ(r1.result_int(), 200u);
  EXPECT_EQ(r1.body(), "ok");
  // The sender learns that its token was not taken, instead of an "ok" for a
  // token that is dropped.
  const Reply r2 =
      client.request("POST", "/token", kHost, {{"Content-Type", "text/plain"}}, second);
  ASSERT_FALSE(client.lastError);
  expectPlainError(r2, 503, "a sign-in is already under way: try again in a minute\n");
  EXPECT_EQ(state->enrollErr(), "");
  EXPECT_EQ(tokens.tryReceive(), first);
  // The refused token was not held back for later either: after the first, nothing follows.
  EXPECT_EQ(tokens.tryReceive(), std::nullopt);
}

// A cross-site "simple" POST needs no preflight: only the team's pages and
// the status page itself may hand a token over; a request without Origin
// (the link hand-over, curl) still may.
TEST_F(ServerTest, TokensFromOtherPagesAreRefusedBeforeTheyAreLookedAt) {
  struct Case {
    std::string origin;  // "<none>": no Origin header
    unsigned status;
  };
  // Origins are compared as whole strings. A trailing slash, a capital scheme, another port or the
  // team's name as a mere prefix is refused, and so is an Origin header that is present but empty.
  const Case cases[] = {
      {"<none>", 200},
      {settings.teamOrigin(), 200},
      {"http://127.0.0.1:45880", 200},
      {"http://localhost:45880", 200},
      {"null", 403},
      {"", 403},
      {"https://evil.example", 403},
      {"http://127.0.0.1:8080", 403},
      {"http://127.0.0.1:45880/", 403},
      {settings.teamOrigin() + ".evil.example", 403},
      {"HTTP://127.0.0.1:45880", 403},
  };
  TestClient client(port);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    state->setEnrollErr("");
    std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "text/plain"}};
    if (c.origin != "<none>") headers.emplace_back("Origin", c.origin);
    // A token of another team shows whether the token was looked at: it
    // would put the other site's text on the status page.
    const std::string foreign =
        "eyJhbGciOiJSUzI1NiJ9." +
        base::base64UrlEncodeRaw("{\"iss\":\"https://evil.example\",\"exp\":0}") + ".c2ln";
    const Reply refusedOrChecked = client.request("POST", "/token", kHost, headers, foreign);
    ASSERT_FALSE(client.lastError);
    if (c.status == 403) {
      expectPlainError(refusedOrChecked, 403, "forbidden\n");
      // Had the token been read, its foreign issuer would be in the message now; still empty, it
      // shows the refusal came first.
      EXPECT_EQ(state->enrollErr(), "");
    } else {
      EXPECT_EQ(refusedOrChecked.result_int(), 400u);
      // For an allowed origin the same token is read, which proves that the probe works.
      EXPECT_EQ(state->enrollErr(), "the token is from another team (https://evil.example)");
    }
    const std::string tok = goodToken();
    // A good token with the same headers separates the two checks: now the origin alone decides
    // between 200 and 403.
    const Reply r = client.request("POST", "/token", kHost, headers, tok);
    ASSERT_FALSE(client.lastError);
    EXPECT_EQ(r.result_int(), c.status);
    EXPECT_EQ(tokens.tryReceive(),
              c.status == 200 ? std::optional<std::string>(tok) : std::nullopt);
  }
}

TEST_F(ServerTest, CorsHeadersOnlyForTheTeamOrigin) {
  const std::string team = settings.teamOrigin();
  struct Case {
    const char* method;
    std::string origin;  // empty: none sent
    bool cors;
    unsigned status;
  };
  // The status is 200 in every case; only the headers tell the browser whether the page may go on.
  // The team origin with a slash added does not match and gets none.
  const Case cases[] = {
      {"OPTIONS", team, true, 200},        {"OPTIONS", "https://other.example.com", false, 200},
      {"OPTIONS", team + "/", false, 200}, {"OPTIONS", "", false, 200},
      {"POST", team, true, 200},
  };
  const std::string tok = goodToken();
  TestClient client(port);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.origin);
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.origin.empty()) headers.emplace_back("Origin", c.origin);
    // These two headers are what a browser sends to ask for permission ahead of the real request.
    headers.emplace_back("Access-Control-Request-Method", "POST");
    headers.emplace_back("Access-Control-Request-Headers", "content-type");
    const std::string body = std::string(c.method) == "POST" ? tok : "";
    const Reply r = client.request(c.method, "/token", kHost, headers, body);
    ASSERT_FALSE(client.lastError);
    EXPECT_EQ(r.result_int(), c.status);
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), c.cors ? team : "<none>");
    EXPECT_EQ(header(r, "Access-Control-Allow-Methods"), c.cors ? "POST" : "<none>");
    EXPECT_EQ(header(r, "Access-Control-Allow-Private-Network"), c.cors ? "true" : "<none>");
    // The request asked for content-type, but no header is granted. A page can therefore send only
    // the content types that need no such grant, and text/plain is one of them.
    EXPECT_EQ(header(r, "Access-Control-Allow-Headers"), "<none>");
    if (std::string(c.method) == "OPTIONS") {
      EXPECT_EQ(r.body(), "");
      // A preflight only asks, so it must not put anything in the queue.
      EXPECT_EQ(tokens.tryReceive(), std::nullopt);
    } else {
      EXPECT_EQ(tokens.tryReceive(), tok);
    }
  }
  // A refused token from the team's page still lets its script read why.
  const Reply bad = client.request("POST", "/token", kHost, {{"Origin", team}}, "nonsense");
  EXPECT_EQ(bad.result_int(), 400u);
  // Without this header the browser would hide the answer's text from the page.
  EXPECT_EQ(header(bad, "Access-Control-Allow-Origin"), team);
}

TEST_F(ServerTest, QuitNeedsTheHeaderAndAnswersBeforeQuitting) {
  TestClient client(port);
  expectPlainError(client.request("POST", "/quit", kHost), 403, "forbidden\n");
  // The value must be exactly "quit", while the header name matches in any case, as the accepted
  // request below shows. A page of another origin needs a preflight to send this header, and
  // OPTIONS on this route is answered with 405.
  expectPlainError(client.request("POST", "/quit", kHost, {{"X-Tessaline", "Quit"}}), 403,
                   "forbidden\n");
  expectPlainError(client.request("POST", "/quit", kHost, {{"X-Tessaline", "quit now"}}), 403,
                   "forbidden\n");
  const Reply r = client.request("POST", "/quit", kHost, {{"x-tessaline", "quit"}});
  ASSERT_FALSE(client.lastError);
  EXPECT_EQ(r.result_int(), 200u);
  EXPECT_EQ(r.body(), "bye");
  // Exactly one quit: the refused requests started none.
  EXPECT_EQ(shell.waitForQuit(), 1);
}

TEST_F(ServerTest, ClientThatStallsInTheHeaderIsCut) {
  TestClient client(port);
  // The blank line that ends a header is missing, so the server is left waiting. The fixture's
  // default limits apply, and the test lasts as long as that wait.
  ASSERT_FALSE(client.send("GET /status HTTP/1.1\r\nHost: 127.0.0.1:45880\r\n"));
  EXPECT_TRUE(client.waitForClose()) << client.lastError.message();
}

TEST_F(ServerTest, RequestsTheParserRefusesGetABadRequest) {
  // In turn: a malformed request line, two Host headers where the first alone would pass, and a
  // broken escape in the target.
  const char* requests[] = {
      "NOT A REQUEST\r\n\r\n",
      "GET /status HTTP/1.1\r\nHost: 127.0.0.1:45880\r\nHost: evil:45880\r\n\r\n",
      "GET /st%zztus HTTP/1.1\r\nHost: 127.0.0.1:45880\r\n\r\n",
  };
  for (const char* raw : requests) {
    SCOPED_TRACE(raw);
    // Each case needs a new client, because the server closes the connection after a 400.
    TestClient client(port);
    ASSERT_FALSE(client.send(raw));
    Reply r;
    ASSERT_FALSE(client.read(r)) << client.lastError.message();
    EXPECT_EQ(r.result_int(), 400u);
    EXPECT_FALSE(r.keep_alive());
    EXPECT_TRUE(client.waitForClose()) << client.lastError.message();
  }
}

// Any page on localhost can make a browser send this much in cookies (they
// are not scoped by port): a header field of 64 KiB or more once made the
// HTTP parser throw and ended the program.
TEST_F(ServerTest, OversizedHeadersGet431AndTheServerKeepsServing) {
  std::string cookies;
  // Gives "c0=vvv; c1=vvv" and so on as one header value: 20 times 4000 bytes plus names and
  // separators, 80108 bytes in all.
  for (int i = 0; i < 20; ++i)
    cookies += (i ? "; c" : "c") + std::to_string(i) + "=" + std::string(4000, 'v');
  struct Case {
    const char* name;
    std::string field;
    std::string value;
    unsigned status;
  };
  // The first case shows that a large header is still served. 65534 bytes are just below 64 KiB,
  // but with the name "X-Big", the separator and the line end that field takes 65543 bytes.
  const Case cases[] = {
      {"ordinary cookies", "Cookie", "a=" + std::string(6000, 'v'), 200},
      {"twenty cookies of 4000 bytes", "Cookie", cookies, 431},
      {"one value of 65534 bytes", "X-Big", std::string(65534, 'v'), 431},
      {"one value of 70000 bytes", "X-Big", std::string(70000, 'v'), 431},
      {"one name of 65534 bytes", std::string(65534, 'n'), "v", 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient client(port);
    ASSERT_FALSE(client.send("GET /status HTTP/1.1\r\nHost: 127.0.0.1:45880\r\n" + c.field + ": " +
                             c.value + "\r\n\r\n"));
    Reply r;
    ASSERT_FALSE(client.read(r)) << client.lastError.message();
    EXPECT_EQ(r.result_int(), c.status);
    // The server is still there for the next client.
    TestClient next(port);
    // Asks on a second connection, since the first one may end with the refusal.
    const Reply after = next.request("GET", "/status", kHost);
    ASSERT_FALSE(next.lastError) << next.lastError.message();
    EXPECT_EQ(after.result_int(), 200u);
  }
}

TEST_F(ServerTest, LargeBodyIsAnsweredThenTheConnectionCloses) {
  TestClient client(port);
  // One MiB of a letter that makes no token. The answer must still reach the client, although the
  // body is far larger than a sign-in needs.
  const std::string big(1 << 20, 'a');
  const Reply r = client.request("POST", "/token", kHost, {{"Content-Type", "text/plain"}}, big);
  ASSERT_FALSE(client.lastError) << client.lastError.message();
  EXPECT_EQ(r.result_int(), 400u);
  EXPECT_EQ(r.body(), "this is not a sign-in token\n");
  // A connection can be reused only after its body has been read to the end, so the answer itself
  // has to announce the close.
  EXPECT_FALSE(r.keep_alive());
}

TEST_F(ServerTest, ExpectContinueGetsTheGoAheadBeforeTheBody) {
  TestClient client(port);
  const std::string tok = goodToken();
  ASSERT_FALSE(
      client.send("POST /token HTTP/1.1\r\nHost: 127.0.0.1:45880\r\n"
                  "Expect: 100-continue\r\nContent-Length: " +
                  std::to_string(tok.size()) + "\r\n\r\n"));
  // The body has not been sent yet, so this line can only be the interim answer. The exact
  // comparison also shows that no final answer came along with it.
  EXPECT_EQ(client.readSome(), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_FALSE(client.send(tok));
  uitest::Reply r;
  ASSERT_FALSE(client.read(r));
  EXPECT_EQ(r.body(), "ok");
  EXPECT_EQ(tokens.tryReceive(), tok);
}

TEST(ServerListen, PortInUseIsLogged) {
  namespace asio = boost::asio;
  asio::io_context io;
  // Port 0 lets the system choose a free port, and this acceptor then listens on it. It must stay
  // alive through the test, or the server could bind the port after all.
  asio::ip::tcp::acceptor taken(io,
                                asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t port = taken.local_endpoint().port();

  std::vector<std::string> lines;
  std::mutex mu;
  // The lines and the mutex are declared before the capture and so outlive it; the callback refers
  // to both.
  base::LogCapture capture([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  runtime::Settings settings;
  runtime::RuntimeStatus status;
  uitest::RecordingShell shell;
  base::BlockingPool ctxPool{2};
  runtime::Context ctx{settings, status, shell, ctxPool};
  base::Queue<std::string> tokens(1);
  const auto page = ui::parseStatusPage();
  ASSERT_TRUE(page.ok());
  auto state = std::make_shared<ui::UiState>(ctx, tokens, *page);
  std::promise<base::Result<std::uint16_t>> ready;
  ui::startServer(io.get_executor(), state, "127.0.0.1", port,
                  [&](base::Result<std::uint16_t> r) { ready.set_value(std::move(r)); });
  // Nothing else keeps this io_context busy: unlike the fixture it has no work guard, so the run
  // returns once the listening task ends. The 30 seconds are only an upper bound.
  io.run_for(std::chrono::seconds(30));  // ends as soon as the listening task gives up
  auto future = ready.get_future();
  // The callback must have run by now, as nothing runs the loop any more. Checking without waiting
  // keeps get() from blocking forever if it has not.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_FALSE(future.get().ok());
  std::lock_guard lock(mu);
  ASSERT_EQ(lines.size(), 1u);
  const std::string label = "127.0.0.1:" + std::to_string(port);
  // Only the part up to "bind: " is compared, because the reason after it comes from the system
  // and its wording varies.
  EXPECT_NE(lines[0].find(" local page " + label + ": listen tcp " + label + ": bind: "),
            std::string::npos)
      << lines[0];
}

}  // namespace
