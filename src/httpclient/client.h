// The program's one HTTP client (libcurl underneath): the registration API,
// the team's sign-in host, the update server and the hand-over to the
// running instance all go through it, so they all follow one policy:
//
// - https only: the first URL must use a scheme the caller allows (https
//   unless it asks for more) and redirects are followed to https only, at
//   most 10, by our own loop so that the rules below hold on every hop;
// - credentials stay on their host: headers marked as credentials are not
//   sent again once a redirect has left the first URL's host name (and the
//   hosts the caller names as its own);
// - no header value can start another header: control bytes are refused
//   before anything is sent;
// - a time limit for the whole exchange and a cap on the body kept, so a
//   silent or endless answer cannot hold the caller.
//
// Calls block (run them on a base::BlockingPool); several may run at once on
// different threads. Connections and TLS sessions are reused between calls.
#pragma once

#include "base/error.h"
#include "base/result.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace httpclient {

struct Header {
  std::string name;
  std::string value;
  // Not sent again once a redirect leaves the first URL's host name (see
  // Options::credentialHost).
  bool credential = false;
};

struct Request {
  std::string method = "GET";  // upper case: "GET", "POST", "PATCH", ...
  std::string url;
  std::vector<Header> headers;  // sent in this order
  std::string body;             // sent with its length; GET and HEAD carry none
};

inline constexpr std::size_t kNoCap = std::numeric_limits<std::size_t>::max();

struct Options {
  // A PEM file: only the certificates in it are trusted. Empty: the system store.
  std::string caFile;
  // For the whole exchange: every hop, headers and body. Zero: no limit.
  std::chrono::milliseconds timeLimit{0};
  // Body bytes kept; once more arrives the transfer stops and the answer
  // says it was truncated.
  std::size_t maxBody = kNoCap;
  // Schemes the first URL may use. Redirects go to https only, whatever this says.
  std::vector<std::string> schemes{"https"};
  // Never through a proxy (the running instance is on this computer).
  bool noProxy = false;
  // A redirect to a scheme other than https is the final answer (the caller
  // wants its Location) instead of an error.
  bool foreignRedirectIsAnswer = false;
  // Ask for a compressed answer (every encoding libcurl can decode) and decode it.
  bool compressed = false;
  // Leave out libcurl's own "Accept: */*" and "Expect: 100-continue".
  bool omitAcceptExpect = false;
  // Host names besides the first URL's to which credentials still go when a
  // redirect leads there. Empty: none.
  std::function<bool(std::string_view host)> credentialHost;
};

struct Answer {
  long status = 0;
  std::string location;    // the final answer's Location header; empty when none
  std::string body;        // empty when streamed
  bool truncated = false;  // more body was on its way than maxBody allowed
  // Set when the body broke off after the final answer's headers arrived;
  // body holds what was read before. The caller decides what that means.
  std::optional<base::Error> bodyError;
};

// Transport failures before the final answer's headers arrived come back as
// an error `Get "URL": why` naming the method and the URL of the hop that
// failed. An exceeded time limit is always such an error, even once the body
// has begun: `Get "URL": no complete answer within 20s`, kind base::kTimeout.
base::Result<Answer> fetch(const Request& request, const Options& options = {});

enum class Next { more, stop };

struct BodyHandlers {
  // Called once with the final answer's status, before any chunk. An error
  // stops the transfer and is what stream returns. May be empty.
  std::function<base::Status(long status)> onStatus;
  // The body as it arrives, at most maxBody bytes in all. Next::stop ends
  // the transfer quietly; an error ends it and is what stream returns.
  std::function<base::Result<Next>(std::string_view chunk)> onChunk;
};

// As fetch, but the final answer's body goes to handlers instead of
// Answer::body, for bodies too large to hold.
base::Result<Answer> stream(const Request& request, const Options& options,
                            const BodyHandlers& handlers);

}  // namespace httpclient
