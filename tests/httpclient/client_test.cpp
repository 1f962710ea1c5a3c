/*
 * Runs the HTTP client against a shared local TestServer and checks both ends: the answer or error
 * that fetch and stream return, and the requests the server recorded. The request URL itself
 * decides what the server does, since its path and query set status, redirect target, body, size
 * and delay. The record is shared by the whole binary, so SetUp clears it before each test, and
 * loops that count requests per case clear it again. Expected errors are compared with their text,
 * as callers see it.
 */
#include "httpclient/client.h"

#include "base/quote.h"
#include "test_server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace {

using httpclient::BodyHandlers;
using httpclient::Next;
using httpclient::Options;
using httpclient::Request;
using httpclient_test::pattern;
using httpclient_test::query;
using httpclient_test::Seen;
using httpclient_test::TestServer;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Far above any time limit a test sets: proof that a call ended, not a speed.
constexpr auto kEnded = 20s;

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { server().reset(); }

  static TestServer& server() { return TestServer::get(); }

  // Trusts the test CA; every call is bounded.
  static Options options() {
    Options o;
    o.caFile = server().caFile();
    o.timeLimit = 30s;
    return o;
  }

  // listener picks one of the server's HTTPS ports, so a redirect can lead to another port on the
  // same host.
  static std::string https(const std::string& target, int listener = 0) {
    return "https://127.0.0.1:" + std::to_string(server().httpsPort(listener)) + target;
  }

  static std::string http(const std::string& target) {
    return "http://127.0.0.1:" + std::to_string(server().httpPort()) + target;
  }

  // "{p0}", "{p1}" and "{http}" replaced by the listeners' ports.
  static std::string expand(std::string text) {
    // The ports are known only at run time, so the case tables carry placeholders that are filled
    // in just before use.
    const std::pair<std::string, int> ports[] = {{"{p0}", server().httpsPort(0)},
                                                 {"{p1}", server().httpsPort(1)},
                                                 {"{http}", server().httpPort()}};
    for (const auto& [key, port] : ports) {
      // Searching from the start each time still ends: a port number contains no brace, so each
      // pass leaves one placeholder fewer.
      for (std::size_t at; (at = text.find(key)) != std::string::npos;) {
        text.replace(at, key.size(), std::to_string(port));
      }
    }
    return text;
  }
};

// Leaves the method at Request's default, which the error texts below name as Get.
Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

// A port on 127.0.0.1 where nothing listens.
int closedPort() {
  // addr keeps port 0, so the kernel picks a free one. The socket never listens and is closed
  // again, so a connect to that number is refused as long as nobody else takes it.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // getsockname reads len as the size of the buffer before it writes the chosen address over addr.
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Sets environment variables for one test and restores them after.
class EnvGuard {
 public:
  // A null value unsets the variable. One name may be set several times, as each call saves the
  // value it replaces.
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    // Copied into a string, because the pointer from getenv may no longer be valid after the
    // setenv below.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvGuard() {
    // Undone backwards, so that for a name set twice the value from before the first call is
    // written last.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(HttpClientTest, SendsMethodBodyAndHeadersAsGiven) {
  // Above libcurl's threshold for "Expect: 100-continue", so that the option
  // shows, and the interim 100 answer is passed over.
  const std::string body(2 << 20, 'j');
  for (const bool omit : {false, true}) {
    SCOPED_TRACE(omit ? "Accept and Expect left out" : "libcurl's own headers");
    server().reset();
    // libcurl leaves out a header that is given as a name and a colon with nothing behind them, so
    // X-Empty checks that an empty value still goes out.
    Request request{"PATCH",
                    https("/reg/1"),
                    {{"Content-Type", "application/json"},
                     {"Authorization", "Bearer t0k", true},
                     {"X-Empty", ""}},
                    body};
    Options o = options();
    o.omitAcceptExpect = omit;
    const auto answer = httpclient::fetch(request, o);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "/reg/1");
    EXPECT_FALSE(answer->truncated);
    EXPECT_FALSE(answer->bodyError);

    const auto seen = server().requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "PATCH");
    EXPECT_EQ(seen[0].body, body);
    EXPECT_EQ(seen[0].header("Content-Length"), std::to_string(body.size()));
    // Only the headers the caller gave are compared, because libcurl adds others such as Host.
    // Their order counts.
    std::vector<std::pair<std::string, std::string>> ours;
    for (const auto& h : seen[0].headers) {
      if (h.first.rfind("X-", 0) == 0 || h.first == "Content-Type" || h.first == "Authorization") {
        ours.push_back(h);
      }
    }
    const std::vector<std::pair<std::string, std::string>> sent = {
        {"Content-Type", "application/json"}, {"Authorization", "Bearer t0k"}, {"X-Empty", ""}};
    EXPECT_EQ(ours, sent);
    EXPECT_EQ(seen[0].has("Accept"), !omit);
    EXPECT_EQ(seen[0].has("Expect"), !omit);
  }
}

// The first URL is https://127.0.0.1:{p0}/dir/first; it answers with code
// and location. The fixture answers with the path as the body.
TEST_F(HttpClientTest, FollowsHttpsRedirectsLikeAStockClient) {
  struct Case {
    const char* name;
    std::string method, body;
    int code;
    std::string location;
    // Expected of the second request:
    std::string method2, path2;
    int listener2;
  };
  // Relative locations are resolved against the first URL: f beside /dir/first becomes /dir/f,
  // while /f starts at the root. A 303 or 302 turns the other methods here into GET, whereas 307
  // and 308 keep both method and body.
  const Case cases[] = {
      {"to another port", "GET", "", 302, "https://127.0.0.1:{p1}/f", "GET", "/f", 1},
      {"relative", "GET", "", 301, "/f?x=1", "GET", "/f", 0},
      {"relative to the path", "GET", "", 302, "f", "GET", "/dir/f", 0},
      {"303 turns POST into GET", "POST", "{\"a\":1}", 303, "/f", "GET", "/f", 0},
      {"302 turns PATCH into GET", "PATCH", "{\"a\":1}", 302, "/f", "GET", "/f", 0},
      {"307 repeats POST", "POST", "{\"a\":1}", 307, "https://127.0.0.1:{p1}/f", "POST", "/f", 1},
      {"308 repeats PATCH", "PATCH", "{\"b\":2}", 308, "/f", "PATCH", "/f", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server().reset();
    const std::string first = https("/dir/first" + query({{"status", std::to_string(c.code)},
                                                          {"location", expand(c.location)}}));
    const auto answer = httpclient::fetch({c.method, first, {}, c.body}, options());
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, c.path2);
    // location is filled only when a redirect is itself the answer; once it has been followed, the
    // field is empty.
    EXPECT_EQ(answer->location, "");

    const auto seen = server().requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].body, c.body);
    EXPECT_EQ(seen[1].method, c.method2);
    // The query is cut off, since path2 names the path alone: /f?x=1 has to match /f.
    EXPECT_EQ(seen[1].target.substr(0, seen[1].target.find('?')), c.path2);
    EXPECT_EQ(seen[1].port, server().httpsPort(c.listener2));
    // The body goes again exactly when the method does.
    const bool repeated = c.method2 == c.method && c.method != "GET";
    EXPECT_EQ(seen[1].body, repeated ? c.body : "");
    // After POST has become GET, not even a Content-Length of zero may go out.
    EXPECT_EQ(seen[1].has("Content-Length"), repeated);
  }
}

TEST_F(HttpClientTest, OtherRedirectsEndTheExchange) {
  struct Case {
    const char* name;
    std::string method;
    int code;
    std::string location;  // empty: none
    bool foreignIsAnswer;
    const char* refusedAs;  // the method as the error names it; empty: an answer
  };
  const std::string link = "com.cloudflare.warp://team/auth?token=abc";
  // The last two rows are answers although the option is off: without a Location there is nowhere
  // to go, and a 300 is handed back even though its target is on the same https host.
  const Case cases[] = {
      {"plain http refused", "POST", 302, "http://127.0.0.1:{http}/f", false, "Post"},
      {"other scheme refused", "GET", 302, link, false, "Get"},
      {"other scheme as the answer", "GET", 302, link, true, ""},
      {"plain http as the answer", "GET", 301, "http://127.0.0.1:{http}/f", true, ""},
      {"3xx without Location", "GET", 302, "", false, ""},
      {"300 is not followed", "GET", 300, "/f", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server().reset();
    const std::string location = expand(c.location);
    std::vector<std::pair<std::string, std::string>> fields = {{"status", std::to_string(c.code)}};
    if (!location.empty()) fields.emplace_back("location", location);
    const std::string first = https("/dir/first" + query(fields));
    Options o = options();
    // The option turns a redirect that leaves https from an error into the answer, and the caller
    // finds the target in location.
    o.foreignRedirectIsAnswer = c.foreignIsAnswer;
    const auto answer = httpclient::fetch({c.method, first, {}, ""}, o);

    if (*c.refusedAs != '\0') {
      ASSERT_FALSE(answer);
      // The error shows the method with only its first letter in upper case, so POST appears as
      // Post.
      EXPECT_EQ(answer.error().message(), std::string(c.refusedAs) + " " + base::quote(first) +
                                              ": redirect to " + base::quote(location) +
                                              " refused: not https");
    } else {
      ASSERT_TRUE(answer) << answer.error().message();
      EXPECT_EQ(answer->status, c.code);
      EXPECT_EQ(answer->location, location);
      EXPECT_EQ(answer->body, "/dir/first");
    }
    // The target must not be contacted in any case. The plain http rows point at a listener of
    // this same server, so a request sent there would be counted.
    EXPECT_EQ(server().requests().size(), 1u);
  }
}

TEST_F(HttpClientTest, CredentialsStayOnTheFirstHostName) {
  struct Case {
    const char* name;
    std::vector<std::string> hops;  // the first URL, then where each answer redirects
    // One entry for each request, the first included: whether it has to carry both credential
    // headers.
    std::vector<bool> credentialSeen;
    const char* alsoHost = nullptr;  // a host the caller names as its own too
  };
  // The host name decides, without regard to port or case. Once a redirect has led to a host that
  // is neither the first one nor named by the caller, the credentials are gone for the rest of the
  // chain, even when it returns to the first host.
  const Case cases[] = {
      {"same host name, another port",
       {"https://127.0.0.1:{p0}", "https://127.0.0.1:{p1}"},
       {true, true}},
      {"another host name", {"https://127.0.0.1:{p0}", "https://localhost:{p0}"}, {true, false}},
      {"host names compared without case",
       {"https://localhost:{p0}", "https://LocalHost:{p1}"},
       {true, true}},
      {"away and back",
       {"https://127.0.0.1:{p0}", "https://localhost:{p1}", "https://127.0.0.1:{p0}"},
       {true, false, false}},
      {"another host the caller names",
       {"https://127.0.0.1:{p0}", "https://localhost:{p1}"},
       {true, true},
       "localhost"},
      {"the caller's host after one it does not name",
       {"https://localhost:{p0}", "https://127.0.0.1:{p1}", "https://localhost:{p0}",
        "https://other.localhost:{p1}"},
       {true, false, false, false},
       "other.localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server().reset();
    // Built from the last hop back: each URL's answer redirects to the next.
    std::string url = expand(c.hops.back()) + "/end";
    // For hops A, B and C the innermost URL is C/end. B/go redirects to that and A/go to B/go, so
    // url ends up as the A address, with the others nested in its query.
    for (auto it = c.hops.rbegin() + 1; it != c.hops.rend(); ++it) {
      url = expand(*it) + "/go" + query({{"status", "302"}, {"location", url}});
    }
    // The true marks a header as a credential. X-Trace has no mark and must arrive at each hop.
    Request request{"POST",
                    url,
                    {{"Authorization", "Bearer secret", true},
                     {"CF-Access-Client-Secret", "s3", true},
                     {"X-Trace", "t1"}},
                    "{}"};
    httpclient::Options o = options();
    // Without alsoHost the callback stays unset, and only the first host may see the credentials.
    if (c.alsoHost) {
      o.credentialHost = [&c](std::string_view host) { return host == c.alsoHost; };
    }
    const auto answer = httpclient::fetch(request, o);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->status, 200);

    const auto seen = server().requests();
    // The lengths must agree before the loop, because i indexes both lists.
    ASSERT_EQ(seen.size(), c.credentialSeen.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
      SCOPED_TRACE(i);
      // An empty string here means that the header did not arrive.
      EXPECT_EQ(seen[i].header("Authorization"), c.credentialSeen[i] ? "Bearer secret" : "");
      EXPECT_EQ(seen[i].header("CF-Access-Client-Secret"), c.credentialSeen[i] ? "s3" : "");
      EXPECT_EQ(seen[i].header("X-Trace"), "t1");
    }
  }
}

TEST_F(HttpClientTest, FollowsTenRedirectsAndRefusesTheEleventh) {
  // Ten redirects make eleven requests, /hop/10 down to /hop/0, and the last one gives the body.
  const auto ten = httpclient::fetch(get(https("/hop/10?body=end")), options());
  ASSERT_TRUE(ten) << ten.error().message();
  EXPECT_EQ(ten->status, 200);
  EXPECT_EQ(ten->body, "end");
  EXPECT_EQ(server().requests().size(), 11u);

  server().reset();
  const auto eleven = httpclient::fetch(get(https("/hop/11?body=end")), options());
  ASSERT_FALSE(eleven);
  // The requests /hop/11 to /hop/1 are all sent, eleven in all. The answer to /hop/1 is the
  // eleventh redirect, so the error names that URL, and /hop/0 is not asked for.
  EXPECT_EQ(eleven.error().message(),
            "Get " + base::quote(https("/hop/1?body=end")) + ": stopped after 10 redirects");
  EXPECT_EQ(server().requests().size(), 11u);
}

TEST_F(HttpClientTest, RefusesHeadersThatCouldStartAnotherLineBeforeSending) {
  struct Case {
    std::string name, value, error;
  };
  // The zero byte needs its length of 3 spelled out, because a string made from the literal alone
  // would end at it.
  const Case cases[] = {
      {"X-Test", "a\r\nX-Injected: 1", "invalid header field value for \"X-Test\""},
      {"X-Test", "a\nb", "invalid header field value for \"X-Test\""},
      {"X-Test", "a\rb", "invalid header field value for \"X-Test\""},
      {"X-Test", std::string("a\0b", 3), "invalid header field value for \"X-Test\""},
      {"X-Test", "a\x01", "invalid header field value for \"X-Test\""},
      {"X-Test", "a\x7f", "invalid header field value for \"X-Test\""},
      {"X-Test\r\nX-Injected", "1", "invalid header field name \"X-Test\\r\\nX-Injected\""},
      {"X Test", "1", "invalid header field name \"X Test\""},
      {"X-Test:", "1", "invalid header field name \"X-Test:\""},
      {"", "1", "invalid header field name \"\""},
  };
  const std::string url = https("/x");
  for (const Case& c : cases) {
    SCOPED_TRACE(base::quote(c.name) + " " + base::quote(c.value));
    const auto answer =
        httpclient::fetch({"POST", url, {{c.name, c.value, true}}, "{}"}, options());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), "Post " + base::quote(url) + ": " + c.error);
  }
  // The headers are checked before anything is sent, so no request may have arrived, not even one
  // without the bad header.
  EXPECT_TRUE(server().requests().empty());

  // A tab inside a value is allowed and arrives as it was.
  const auto tab = httpclient::fetch({"GET", url, {{"X-Test", "a\tb"}}, ""}, options());
  ASSERT_TRUE(tab) << tab.error().message();
  const auto seen = server().requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("X-Test"), "a\tb");
}

TEST_F(HttpClientTest, TimeLimitCoversTheWholeExchange) {
  struct Case {
    const char* name;
    std::string url;
    std::chrono::milliseconds limit;
    // The limit as the error spells it: 1500ms becomes 1.5s.
    const char* within;
  };
  // In the redirect chain /hop/5 takes six requests. At 0.4 s each they need 2.4 s, which is past
  // the limit of 1.5 s, so a limit that began anew with each hop would not be hit.
  const Case cases[] = {
      // Accepts the connection and never says a word.
      {"silent server", "https://127.0.0.1:" + std::to_string(server().silentPort()) + "/", 1s,
       "1s"},
      {"slow headers", https("/x?delay=5"), 1s, "1s"},
      // Each hop well within the limit, all of them together not.
      {"slow redirect chain", https("/hop/5?delay=0.4"), 1500ms, "1.5s"},
      {"body trickling after the headers", https("/x?bytes=100&trickle=0.1"), 1s, "1s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = options();
    o.timeLimit = c.limit;
    const auto start = std::chrono::steady_clock::now();
    const auto answer = httpclient::fetch(get(c.url), o);
    const auto took = std::chrono::steady_clock::now() - start;
    // Running out of time is an error even when the status and part of the body have arrived, as
    // in the trickling case. It does not become an answer with bodyError.
    ASSERT_FALSE(answer);
    // Callers can recognise a timeout by its kind and need not read the text.
    EXPECT_TRUE(answer.error().is(base::kTimeout)) << answer.error().message();
    EXPECT_THAT(answer.error().message(), StartsWith("Get \"https://127.0.0.1:"));
    EXPECT_THAT(answer.error().message(),
                HasSubstr(std::string("\": no complete answer within ") + c.within));
    EXPECT_LT(took, c.limit + kEnded);
  }
}

TEST_F(HttpClientTest, KeepsAtMostTheCapAndSaysWhenCut) {
  struct Case {
    std::size_t size, cap, kept;
    bool truncated;
  };
  // truncated means that something was dropped: 1000 bytes under a cap of 1000 are complete, and
  // one byte more is not. A cap of 0 keeps nothing and still gives an answer.
  const Case cases[] = {
      {1000, 1000, 1000, false},
      {1001, 1000, 1000, true},
      {300000, 100000, 100000, true},
      {5, 0, 0, true},
      {300000, httpclient::kNoCap, 300000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, cap " + std::to_string(c.cap));
    Options o = options();
    o.maxBody = c.cap;
    const auto answer =
        httpclient::fetch(get(https("/x" + query({{"bytes", std::to_string(c.size)}}))), o);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->status, 200);
    // Compares the content as well as the length, so the bytes kept have to be the first ones.
    EXPECT_EQ(answer->body, pattern(c.kept));
    EXPECT_EQ(answer->truncated, c.truncated);
    // Stopping at the cap is the client's own doing and must not look like a broken transfer.
    EXPECT_FALSE(answer->bodyError);
  }
}

// Records what the handlers were given, in order.
struct Recorder {
  std::vector<long> statuses;
  std::string body;
  int chunks = 0;
  bool chunkBeforeStatus = false;

  // The handlers hold a pointer to this Recorder, so it has to live until the call that uses them
  // has returned.
  BodyHandlers handlers() {
    BodyHandlers h;
    h.onStatus = [this](long status) -> base::Status {
      statuses.push_back(status);
      return {};
    };
    h.onChunk = [this](std::string_view chunk) -> base::Result<Next> {
      // Stays true once a chunk has come before the first status, whatever follows.
      chunkBeforeStatus = chunkBeforeStatus || statuses.empty();
      ++chunks;
      body.append(chunk);
      return Next::more;
    };
    return h;
  }
};

TEST_F(HttpClientTest, StreamsTheFinalAnswerStatusFirstThenChunks) {
  for (const std::size_t cap : {httpclient::kNoCap, std::size_t{100000}}) {
    SCOPED_TRACE(cap);
    Options o = options();
    o.maxBody = cap;
    Recorder r;
    // Two redirects first: their status and bodies are not handed over.
    const auto answer = httpclient::stream(get(https("/hop/2?bytes=300000")), o, r.handlers());
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->status, 200);
    // With stream the body goes to the handler alone, so the returned answer has none.
    EXPECT_TRUE(answer->body.empty());
    EXPECT_EQ(r.statuses, std::vector<long>{200});
    EXPECT_FALSE(r.chunkBeforeStatus);
    // The cap also limits what the handler is given: with 100000 it gets the first 100000 of the
    // 300000 bytes and truncated is set, while with kNoCap it gets them all.
    EXPECT_EQ(r.body, pattern(std::min<std::size_t>(cap, 300000)));
    EXPECT_EQ(answer->truncated, cap < 300000);
  }
}

TEST_F(HttpClientTest, ChunkHandlerStopsTheTransferQuietly) {
  Recorder r;
  BodyHandlers h = r.handlers();
  // Replaces only the chunk handler; the status still goes to the Recorder.
  h.onChunk = [&](std::string_view chunk) -> base::Result<Next> {
    r.body.append(chunk);
    return Next::stop;
  };
  const auto answer = httpclient::stream(get(https("/x?bytes=3000000")), options(), h);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status, 200);
  // A stop that the handler asked for counts neither as cut at the cap nor as a failed body.
  EXPECT_FALSE(answer->truncated);
  EXPECT_FALSE(answer->bodyError);
  EXPECT_FALSE(r.body.empty());
  // Three million bytes do not come in a single chunk, so stopping at the first one has to leave
  // some of them out.
  EXPECT_LT(r.body.size(), 3000000u);
  EXPECT_EQ(r.body, pattern(r.body.size()));
}

TEST_F(HttpClientTest, HandlerErrorsEndTheExchangeAndAreReturned) {
  {
    SCOPED_TRACE("status refused");
    Recorder r;
    BodyHandlers h = r.handlers();
    h.onStatus = [](long status) -> base::Status {
      return base::Error("unexpected status " + std::to_string(status));
    };
    const auto answer = httpclient::stream(get(https("/x?status=404&body=nope")), options(), h);
    ASSERT_FALSE(answer);
    // A handler's error comes back unchanged, without the method and URL that the client puts in
    // front of its own errors.
    EXPECT_EQ(answer.error().message(), "unexpected status 404");
    EXPECT_EQ(r.chunks, 0);
  }
  {
    SCOPED_TRACE("chunk refused");
    // onStatus is left unset here, so a caller may give the chunk handler alone.
    BodyHandlers h;
    int chunks = 0;
    h.onChunk = [&](std::string_view) -> base::Result<Next> {
      ++chunks;
      return base::Error("disk full");
    };
    const auto answer = httpclient::stream(get(https("/x?bytes=3000000")), options(), h);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), "disk full");
    // After an error the handler must not be called again, although more data is on its way.
    EXPECT_EQ(chunks, 1);
  }
}

TEST_F(HttpClientTest, BodyBrokenOffAfterTheHeadersIsToldApart) {
  // The server announces 100 bytes more than it sends, then closes.
  const auto answer = httpclient::fetch(get(https("/x?bytes=5000&cut=1")), options());
  // The headers had arrived, so the call itself succeeds. The 5000 bytes received are kept, and
  // the failure is told in bodyError, where the caller can decide whether a partial body is of
  // use.
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, pattern(5000));
  EXPECT_FALSE(answer->truncated);
  ASSERT_TRUE(answer->bodyError);
  // This wording comes from libcurl, which counts what is missing from the announced length.
  EXPECT_THAT(answer->bodyError->message(), HasSubstr("100 bytes remaining"));
  EXPECT_FALSE(answer->bodyError->is(base::kTimeout));
}

TEST_F(HttpClientTest, TransportFailuresNameTheMethodAndUrl) {
  struct Case {
    const char* name;
    std::string method, url, caFile;
  };
  // An empty caFile leaves only the system's certificates, which do not include the test CA, so
  // the second row fails in the handshake just as the first does.
  const Case cases[] = {
      {"trust file without the server's CA", "GET", https("/x"), server().otherCaFile()},
      {"system store only", "GET", https("/x"), ""},
      {"nothing listening", "POST", "https://127.0.0.1:" + std::to_string(closedPort()) + "/x",
       server().caFile()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = options();
    o.caFile = c.caFile;
    const auto answer = httpclient::fetch({c.method, c.url, {}, c.method == "POST" ? "{}" : ""}, o);
    ASSERT_FALSE(answer);
    const std::string prefix = (c.method == "GET" ? "Get " : "Post ") + base::quote(c.url) + ": ";
    EXPECT_THAT(answer.error().message(), StartsWith(prefix));
    // The reason after the prefix is not fixed here; the check is only that there is one.
    EXPECT_GT(answer.error().message().size(), prefix.size());
    EXPECT_FALSE(answer.error().is(base::kTimeout));
  }
  // A failed handshake ends the call before the request is sent, so the server has recorded
  // nothing.
  EXPECT_TRUE(server().requests().empty());
}

TEST_F(HttpClientTest, PlainHttpOnlyWhenAskedAndNeverThroughTheProxyWhenAsked) {
  // Any proxy from the environment would be a dead end.
  EnvGuard env;
  const std::string deadProxy = "http://127.0.0.1:" + std::to_string(closedPort());
  // The lower-case name is needed: libcurl does not read HTTP_PROXY in upper case.
  env.set("http_proxy", deadProxy.c_str());
  env.set("no_proxy", nullptr);
  env.set("NO_PROXY", nullptr);
  const std::string url = http("/token");
  const Request request{"POST", url, {{"Content-Type", "text/plain"}}, "tok"};

  {
    SCOPED_TRACE("https only by default");
    Options o = options();
    // Rules out the dead proxy as the cause, so the scheme alone explains the error.
    o.noProxy = true;
    const auto answer = httpclient::fetch(request, o);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(),
              "Post " + base::quote(url) + ": unsupported protocol scheme \"http\"");
  }
  {
    SCOPED_TRACE("through the environment's proxy");
    Options o = options();
    o.schemes = {"http"};
    // This differs from the successful call below only in noProxy, which shows that the proxy is
    // what makes it fail.
    EXPECT_FALSE(httpclient::fetch(request, o));
  }
  EXPECT_TRUE(server().requests().empty());
  {
    SCOPED_TRACE("asked for, without a proxy");
    Options o = options();
    o.schemes = {"http"};
    o.noProxy = true;
    const auto answer = httpclient::fetch(request, o);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->status, 200);
    const auto seen = server().requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].port, server().httpPort());
    EXPECT_EQ(seen[0].body, "tok");
  }
  {
    SCOPED_TRACE("redirects still https only");
    Options o = options();
    // schemes applies to the first URL only. The redirect to /b is refused although it stays on
    // the same http server.
    o.schemes = {"http"};
    o.noProxy = true;
    const std::string start = http("/a" + query({{"status", "302"}, {"location", http("/b")}}));
    const auto answer = httpclient::fetch(get(start), o);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), "Get " + base::quote(start) + ": redirect to " +
                                            base::quote(http("/b")) + " refused: not https");
  }
}

TEST_F(HttpClientTest, AsksForCompressionOnlyWhenTold) {
  const std::string text(5000, 'z');
  for (const bool compressed : {false, true}) {
    SCOPED_TRACE(compressed);
    server().reset();
    Options o = options();
    o.compressed = compressed;
    const auto answer =
        httpclient::fetch(get(https("/x" + query({{"gzip", "1"}, {"body", text}}))), o);
    ASSERT_TRUE(answer) << answer.error().message();
    // The caller gets the plain text in both rounds, so a compressed answer has to be unpacked
    // before it is handed over.
    EXPECT_EQ(answer->body, text);
    const auto seen = server().requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("Accept-Encoding").find("gzip") != std::string::npos, compressed);
  }
}

TEST_F(HttpClientTest, ReusesConnectionsButNotAcrossTrustFiles) {
  ASSERT_TRUE(httpclient::fetch(get(https("/one")), options()));
  ASSERT_TRUE(httpclient::fetch(get(https("/two")), options()));
  auto seen = server().requests();
  ASSERT_EQ(seen.size(), 2u);
  // The same connection number for both requests shows that the second call used the connection
  // the first had left open.
  EXPECT_EQ(seen[0].connection, seen[1].connection);

  // The open connection was checked against the other trust file: it must
  // not carry a call that would not trust the server.
  Options other = options();
  other.caFile = server().otherCaFile();
  // A reused connection would let this call succeed and raise the count to three. It has to make a
  // new handshake instead, which fails because the other file does not contain the server's CA.
  EXPECT_FALSE(httpclient::fetch(get(https("/three")), other));
  EXPECT_EQ(server().requests().size(), 2u);
}

TEST_F(HttpClientTest, CallsRunAtOnceOnSeveralThreads) {
  std::vector<std::future<std::vector<std::string>>> runs;
  for (int t = 0; t < 4; ++t) {
    // launch::async forces a thread for each run; under the default policy the work could wait
    // until get() and then run one after the other.
    runs.push_back(std::async(std::launch::async, [this, t] {
      std::vector<std::string> bodies;
      for (int i = 0; i < 5; ++i) {
        // Differs for each call, so an answer that reached the wrong thread would show up in the
        // comparison.
        const std::string mine = std::to_string(t) + "-" + std::to_string(i);
        // One hop each, so redirects run side by side too.
        const auto answer = httpclient::fetch(
            get(https("/hop/1" + query({{"body", mine}, {"delay", "0.05"}}), t % 2)), options());
        // An error's text takes the place of the body, so a failed call appears in the comparison
        // below with its reason.
        bodies.push_back(answer ? answer->body : answer.error().message());
      }
      return bodies;
    }));
  }
  for (int t = 0; t < 4; ++t) {
    ASSERT_EQ(runs[t].wait_for(60s), std::future_status::ready);
    const auto bodies = runs[t].get();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(bodies[i], std::to_string(t) + "-" + std::to_string(i));
  }
  // Four threads make five calls each, and each call sends two requests, the redirect and its
  // target: 4 * 5 * 2 = 40.
  EXPECT_EQ(server().requests().size(), 40u);
}

}  // namespace
