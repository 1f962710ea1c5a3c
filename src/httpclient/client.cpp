#include "httpclient/client.h"

#include "base/quote.h"
#include "base/text.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <utility>

namespace httpclient {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;
// A followed redirect's body is not used; reading a little of it lets the
// connection serve the next hop, more is not worth waiting for.
constexpr std::size_t kRedirectBodyRead = 64 * 1024;
// Idle handles kept with their open connections; more calls than this at
// once simply open more connections.
constexpr std::size_t kIdleHandles = 4;

// Process-wide libcurl state: the one curl_global_init, DNS answers and TLS
// sessions shared by every call, and idle easy handles that keep their open
// connections for the next call. Connections are reused through the handles
// and not put in the share: libcurl does not support a shared connection
// cache used from several threads at once.
class Pool {
 public:
  static Pool& get() {
    static Pool pool;
    return pool;
  }

  // A handle for one call (null when libcurl cannot make one).
  CURL* take() {
    {
      const std::lock_guard lock(idleMutex_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    CURL* h = curl_easy_init();
    // The share stays attached through curl_easy_reset.
    if (h != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, share_);
    return h;
  }

  void give(CURL* h) {
    // Forgets every pointer into the finished call; keeps the connections.
    curl_easy_reset(h);
    {
      const std::lock_guard lock(idleMutex_);
      if (idle_.size() < kIdleHandles) {
        idle_.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

 private:
  Pool() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Pool::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Pool() {
    for (CURL* h : idle_) curl_easy_cleanup(h);
    curl_share_cleanup(share_);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Pool*>(self)->mutexes_[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Pool*>(self)->mutexes_[index(data)].unlock();
  }
  static std::size_t index(curl_lock_data data) {
    const auto i = static_cast<std::size_t>(data);
    return i < CURL_LOCK_DATA_LAST ? i : 0;
  }

  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
  std::mutex idleMutex_;
  std::vector<CURL*> idle_;
};

class Lease {
 public:
  Lease() : h_(Pool::get().take()) {}
  ~Lease() {
    if (h_ != nullptr) Pool::get().give(h_);
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  CURL* get() const { return h_; }

 private:
  CURL* h_;
};

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlFree>;

struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using List = std::unique_ptr<curl_slist, ListFree>;

std::string urlPart(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

// "Get", "Post", "Patch": how a failed request is named in errors.
std::string methodLabel(std::string_view method) {
  std::string out(method);
  for (std::size_t i = 1; i < out.size(); ++i) out[i] = base::asciiLower(out[i]);
  return out;
}

base::Error hopError(std::string_view method, std::string_view url, std::string_view why,
                     const base::ErrorKind* kind = nullptr) {
  return base::Error(fmt::format("{} {}: {}", methodLabel(method), base::quote(url), why), kind);
}

// RFC 9110 token characters: what a method or a header name may hold.
bool isToken(std::string_view text) {
  constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kSpecials.find(c) != std::string_view::npos;
  });
}

// Tab is allowed: RFC 9110 permits HTAB inside a field value and it cannot
// end the line; every other control byte is refused.
bool validHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One request and its answer; the callbacks below fill it in.
struct Hop {
  CURL* curl = nullptr;
  const Options* options = nullptr;
  const BodyHandlers* handlers = nullptr;
  std::string method;
  std::string url;
  CURLU* parsedUrl = nullptr;
  int redirectsSoFar = 0;

  char errorText[CURL_ERROR_SIZE] = {};
  long status = 0;
  bool headersDone = false;  // of the answer that is not an interim 1xx
  bool isFinal = false;      // this answer goes to the caller
  std::string location;
  Url next;  // the https URL a followed redirect leads to
  std::size_t bodyBytes = 0;
  bool truncated = false;
  bool stoppedByHandler = false;
  std::optional<base::Error> failure;  // ours; ends the exchange

  base::Error error(std::string_view why, const base::ErrorKind* kind = nullptr) const {
    return hopError(method, url, why, kind);
  }

  std::string headerValue(const char* name) const {
    curl_header* h = nullptr;
    // -1: the latest request on this handle, which is this hop.
    if (curl_easy_header(curl, name, 0, CURLH_HEADER, -1, &h) != CURLHE_OK) return {};
    return h->value;
  }

  // At the end of the answer's headers: follow, refuse or hand it over.
  // False stops the transfer.
  bool headersArrived() {
    headersDone = true;
    location = headerValue("Location");
    if (isRedirect(status) && !location.empty()) {
      Url target(curl_url_dup(parsedUrl));
      if (!target) {
        failure = error("out of memory");
        return false;
      }
      // Setting a reference on a handle that holds a URL resolves it.
      if (CURLUcode rc =
              curl_url_set(target.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME);
          rc != CURLUE_OK) {
        failure = error(fmt::format("bad redirect location {}: {}", base::quote(location),
                                    curl_url_strerror(rc)));
        return false;
      }
      if (base::equalsIgnoreCase(urlPart(target.get(), CURLUPART_SCHEME), "https")) {
        if (redirectsSoFar == kMaxRedirects) {
          failure = error(fmt::format("stopped after {} redirects", kMaxRedirects));
          return false;
        }
        next = std::move(target);
        return true;
      }
      if (!options->foreignRedirectIsAnswer) {
        failure = error(fmt::format("redirect to {} refused: not https", base::quote(location)));
        return false;
      }
    }
    isFinal = true;
    if (handlers->onStatus) {
      if (auto st = handlers->onStatus(status); !st) {
        failure = st.error();
        return false;
      }
    }
    return true;
  }
};

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const std::size_t len = size * count;
  const std::string_view line(data, len);
  // Only the empty line that ends a header block matters; trailers come
  // after the final one and change nothing.
  if (hop->headersDone || (line != "\r\n" && line != "\n")) return len;
  curl_easy_getinfo(hop->curl, CURLINFO_RESPONSE_CODE, &hop->status);
  if (hop->status < 200) return len;  // an interim answer; the real one follows
  return hop->headersArrived() ? len : 0;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const std::size_t len = size * count;
  if (!hop->isFinal) {
    hop->bodyBytes += len;
    return hop->bodyBytes <= kRedirectBodyRead ? len : 0;
  }
  std::string_view chunk(data, len);
  if (const std::size_t room = hop->options->maxBody - hop->bodyBytes; len > room) {
    chunk = chunk.substr(0, room);
    hop->truncated = true;
  }
  if (!chunk.empty()) {
    auto next = hop->handlers->onChunk(chunk);
    if (!next) {
      hop->failure = next.error();
      return 0;
    }
    hop->bodyBytes += chunk.size();
    if (*next == Next::stop) {
      hop->stoppedByHandler = true;
      return 0;
    }
  }
  // Returning less than offered is how libcurl is told to stop.
  return hop->truncated ? 0 : len;
}

base::Status checkRequest(const Request& request) {
  if (!isToken(request.method)) {
    return base::Error(fmt::format("invalid method {}", base::quote(request.method)));
  }
  const auto fail = [&](std::string_view why) {
    return hopError(request.method, request.url, why);
  };
  if ((request.method == "GET" || request.method == "HEAD") && !request.body.empty()) {
    return fail(fmt::format("a {} request carries no body", request.method));
  }
  for (const Header& h : request.headers) {
    if (!isToken(h.name)) {
      return fail(fmt::format("invalid header field name {}", base::quote(h.name)));
    }
    if (!validHeaderValue(h.value)) {
      return fail(fmt::format("invalid header field value for {}", base::quote(h.name)));
    }
  }
  return {};
}

}  // namespace

base::Result<Answer> stream(const Request& request, const Options& options,
                            const BodyHandlers& handlers) {
  if (auto st = checkRequest(request); !st) return st.error();
  const auto fail = [&](std::string_view why) {
    return hopError(request.method, request.url, why);
  };
  // First: taking a handle is what initialises libcurl.
  const Lease lease;
  CURL* curl = lease.get();
  if (curl == nullptr) return fail("cannot start an HTTP transfer");

  Url url(curl_url());
  if (!url) return fail("out of memory");
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0);
      rc != CURLUE_OK) {
    return fail(curl_url_strerror(rc));
  }
  const std::string scheme = urlPart(url.get(), CURLUPART_SCHEME);
  if (std::none_of(options.schemes.begin(), options.schemes.end(),
                   [&](const std::string& s) { return base::equalsIgnoreCase(s, scheme); })) {
    return fail(fmt::format("unsupported protocol scheme {}", base::quote(scheme)));
  }
  std::string firstSchemes;
  for (const std::string& s : options.schemes) {
    firstSchemes += (firstSchemes.empty() ? "" : ",") + s;
  }
  const std::string firstHost = urlPart(url.get(), CURLUPART_HOST);

  const bool timed = options.timeLimit.count() > 0;
  const Clock::time_point deadline = Clock::now() + options.timeLimit;
  std::string method = request.method;
  const std::string* body = &request.body;
  const std::string noBody;
  std::string hopUrl = request.url;
  bool sendCredentials = true;

  for (int redirects = 0;; ++redirects) {
    Hop hop;
    hop.curl = curl;
    hop.options = &options;
    hop.handlers = &handlers;
    hop.method = method;
    hop.url = hopUrl;
    hop.parsedUrl = url.get();
    hop.redirectsSoFar = redirects;

    const auto timedOut = [&] {
      return hop.error(
          fmt::format("no complete answer within {}", base::formatDuration(options.timeLimit)),
          &base::kTimeout);
    };
    long leftMs = 0;
    if (timed) {
      leftMs = static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      if (leftMs <= 0) return timedOut();
    }

    // Rebuilt per hop: a redirect may drop the credentials.
    List headers;
    const auto add = [&](const std::string& line) {
      curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
      if (grown == nullptr) return false;
      headers.release();
      headers.reset(grown);
      return true;
    };
    bool built = true;
    for (const Header& h : request.headers) {
      if (h.credential && !sendCredentials) continue;
      // "Name;" is libcurl's way to send a header with an empty value.
      built = built && add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    }
    if (options.omitAcceptExpect) built = built && add("Accept:") && add("Expect:");
    if (!built) return hop.error("out of memory");

    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_URL, hopUrl.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, redirects == 0 ? firstSchemes.c_str() : "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);  // the redirect rules are ours
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, hop.errorText);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    // A proxy's "200 Connection established" is not the answer.
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &hop);
    if (timed) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, leftMs);
    if (!options.caFile.empty()) {
      curl_easy_setopt(curl, CURLOPT_CAINFO, options.caFile.c_str());
      curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    }
    if (options.noProxy) curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    if (options.compressed) curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    if (method == "GET") {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      if (method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    const CURLcode rc = curl_easy_perform(curl);
    if (hop.failure) return *hop.failure;
    if (rc == CURLE_OPERATION_TIMEDOUT) return timedOut();
    const std::string why = hop.errorText[0] != '\0' ? hop.errorText : curl_easy_strerror(rc);
    if (!hop.headersDone) return hop.error(rc != CURLE_OK ? why : "no answer");

    if (!hop.isFinal) {
      // A followed redirect: how a stock client turns it into the next request.
      if (hop.status <= 303 && method != "GET" && method != "HEAD") {
        method = "GET";
        body = &noBody;
      }
      const std::string nextHost = urlPart(hop.next.get(), CURLUPART_HOST);
      if (!base::equalsIgnoreCase(nextHost, firstHost) &&
          !(options.credentialHost && options.credentialHost(nextHost)))
        sendCredentials = false;
      hopUrl = urlPart(hop.next.get(), CURLUPART_URL);
      url = std::move(hop.next);
      continue;
    }

    Answer answer;
    answer.status = hop.status;
    answer.location = std::move(hop.location);
    answer.truncated = hop.truncated;
    if (rc != CURLE_OK && !hop.truncated && !hop.stoppedByHandler)
      answer.bodyError = base::Error(why);
    return answer;
  }
}

base::Result<Answer> fetch(const Request& request, const Options& options) {
  std::string body;
  BodyHandlers handlers;
  handlers.onChunk = [&](std::string_view chunk) -> base::Result<Next> {
    body.append(chunk);
    return Next::more;
  };
  auto answer = stream(request, options, handlers);
  if (answer) answer->body = std::move(body);
  return answer;
}

}  // namespace httpclient
