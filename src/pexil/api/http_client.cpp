/*
 * Sends one HTTPS request with libcurl, blocking, and returns the final status and body. exchange
 * checks the header values, then runs one transfer per hop and follows redirects itself, so that
 * scheme, credentials, method and remaining time are settled anew before each hop. An HTTP error
 * status is still an answer; only transport failures, refused redirects and exceeded limits become
 * errors. All calls share connections, DNS entries and TLS sessions through SharedPool, which
 * locks them for use from several threads.
 */
#include "pexil/api/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>

namespace pexil::api {
namespace {

constexpr int kMaxRedirects = 10;

// Connections (and TLS sessions) are shared between calls so EnrollKey can
// reuse the connection Register opened, as a pooling HTTP client would.
class SharedPool {
 public:
  static CURLSH* get() {
    // Built on the first call; C++ makes that initialisation safe when several threads arrive
    // together, so curl_global_init runs once here.
    static SharedPool pool;
    return pool.share_;
  }

 private:
  SharedPool() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    // libcurl does no locking of its own on a share, so both callbacks are needed before threads
    // can use it together.
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SharedPool::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SharedPool::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<SharedPool*>(self)->mutexes_[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<SharedPool*>(self)->mutexes_[index(data)].unlock();
  }
  static std::size_t index(curl_lock_data data) {
    const auto i = static_cast<std::size_t>(data);
    // lock and unlock map a kind through the same function, so they always meet on the same mutex.
    return i < CURL_LOCK_DATA_LAST ? i : 0;
  }

  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
};

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

struct Body {
  std::string bytes;
  std::size_t limit = 0;
  bool tooLarge = false;
};

std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* out) {
  auto* body = static_cast<Body*>(out);
  // bytes never grows past limit, so the subtraction cannot wrap. With a limit of 10 and 8 bytes
  // held, a chunk of 3 is refused whole.
  if (size * count > body->limit - body->bytes.size()) {
    body->tooLarge = true;
    return 0;  // stops the transfer
  }
  body->bytes.append(data, size * count);
  return size * count;
}

// "Post", "Patch": how the failing request is named in transport errors.
std::string methodName(const std::string& method) {
  std::string out;
  for (std::size_t i = 0; i < method.size(); ++i) {
    const char c = method[i];
    out += i == 0 ? c : static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return out;
}

struct UrlParts {
  std::string scheme;
  std::string host;
};

UrlParts urlParts(const std::string& url) {
  UrlParts out;
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  // A URL that does not parse leaves both parts empty, and an empty scheme then fails the https
  // check in exchange.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return out;
  for (auto [part, field] :
       {std::pair{CURLUPART_SCHEME, &out.scheme}, std::pair{CURLUPART_HOST, &out.host}}) {
    char* text = nullptr;
    if (curl_url_get(u.get(), part, &text, 0) == CURLUE_OK && text != nullptr) {
      *field = text;
      // curl_url_get hands out its own allocation, which the caller must free.
      curl_free(text);
    }
  }
  return out;
}

// Compares without regard to ASCII case and independently of the locale; isCredential uses it for
// header names too.
bool sameHost(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool isCredential(const std::string& name) {
  return sameHost(name, "Authorization") || sameHost(name, "CF-Access-Jwt-Assertion");
}

// What a stock client refuses to put into a header value: control bytes
// other than tab, which could end the line and start another header.
bool validHeaderValue(std::string_view value) {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

std::string escapePathSegment(std::string_view text) {
  // A length of 0 would make libcurl measure the text with strlen.
  if (text.empty()) return {};
  // Escapes "/" as well, so "a/b" becomes "a%2Fb" and stays one path segment.
  char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  if (escaped == nullptr) return {};
  std::string out(escaped);
  curl_free(escaped);
  return out;
}

base::Result<HttpAnswer> exchange(const HttpRequest& request) {
  // Names the first URL, even when a later hop fails.
  const std::string label = fmt::format("{} \"{}\"", methodName(request.method), request.url);
  auto sendFailure = [&](const std::string& why, const base::ErrorKind* kind = nullptr) {
    return base::Error::wrap("failed to send request: ", base::Error(label + ": " + why, kind));
  };

  for (const auto& [name, value] : request.headers) {
    if (!validHeaderValue(value)) {
      return sendFailure(fmt::format("invalid header field value for \"{}\"", name));
    }
  }

  CURLSH* share = SharedPool::get();
  std::unique_ptr<CURL, EasyFree> curl(curl_easy_init());
  if (!curl) return sendFailure("cannot start the HTTP client");
  CURL* c = curl.get();

  // A working copy: credentials removed on one hop stay removed, even if a later redirect returns
  // to the first host.
  HttpRequest hop = request;
  const std::string firstHost = urlParts(request.url).host;
  using Clock = std::chrono::steady_clock;
  // Fixed once for all hops: with a 60 s limit, a first hop of 45 s leaves 15 s for the rest.
  const Clock::time_point deadline = Clock::now() + request.timeLimit;
  for (int redirects = 0;; ++redirects) {
    // The header list is rebuilt per hop: a redirect may drop the body or
    // the credentials.
    std::unique_ptr<curl_slist, SlistFree> headers;
    auto add = [&](const std::string& line) {
      // The append returns the head of the same list, so ownership is released first; otherwise
      // reset would free the list it is about to keep.
      headers.reset(curl_slist_append(headers.release(), line.c_str()));
    };
    for (const auto& [name, value] : hop.headers) add(name + ": " + value);
    // libcurl's own extras that the service's other clients do not send.
    add("Accept:");
    // A name with nothing after the colon makes libcurl leave that header out.
    add("Expect:");
    if (!headers) return sendFailure("cannot build the request headers");

    Body body;
    body.limit = request.maxBody;
    char errorText[CURL_ERROR_SIZE] = {0};
    // Drops the last hop's options, whose pointers to its body, headers and error buffer are no
    // longer valid, but keeps the open connections.
    curl_easy_reset(c);
    curl_easy_setopt(c, CURLOPT_SHARE, share);
    curl_easy_setopt(c, CURLOPT_URL, hop.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    // Keeps libcurl from using signals for timeouts, which does not work in a program with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &appendBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    if (request.timeLimit.count() > 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // Must return here: libcurl reads a timeout of 0 as no limit at all.
      if (left <= 0) return sendFailure("no complete answer within the time limit", &base::kTimeout);
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
    }
    if (!request.caFile.empty()) {
      curl_easy_setopt(c, CURLOPT_CAINFO, request.caFile.c_str());
      // Clears the default certificate directory, so that only caFile is trusted.
      curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    }
    if (hop.method == "GET") {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      // libcurl does not copy the body; hop.body must stay unchanged until the transfer ends.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, hop.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
      // Changes only the method word, so a PATCH still sends its body the way a POST does.
      if (hop.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }

    const CURLcode rc = curl_easy_perform(c);
    // Tested before rc, because the stop from appendBody also shows up there, as a plain write
    // error.
    if (body.tooLarge) {
      return base::Error::wrap(
          "failed to read response body: ",
          base::Error(fmt::format("the answer is larger than {} bytes", request.maxBody)));
    }
    if (rc != CURLE_OK) {
      const std::string why = errorText[0] != '\0' ? errorText : curl_easy_strerror(rc);
      const base::ErrorKind* kind = rc == CURLE_OPERATION_TIMEDOUT ? &base::kTimeout : nullptr;
      // A status line means the answer arrived and broke off in its body.
      long status = 0;
      curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
      if (status != 0) {
        return base::Error::wrap("failed to read response body: ", base::Error(why, kind));
      }
      return sendFailure(why, kind);
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);

    // Redirects as a stock client follows them: 301/302/303 turn into a
    // GET without body, 307/308 repeat the request; a 3xx without Location
    // is the answer.
    const char* location = nullptr;
    // libcurl has already resolved a relative Location against the current URL. The text belongs
    // to the handle, so it is copied into hop.url before the next reset.
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
    const bool redirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (!redirect || location == nullptr || *location == '\0') {
      return HttpAnswer{status, std::move(body.bytes)};
    }
    // Ten redirects are followed; the eleventh is refused.
    if (redirects + 1 > kMaxRedirects) {
      return sendFailure(fmt::format("stopped after {} redirects", kMaxRedirects));
    }
    const UrlParts next = urlParts(location);
    // The body carries no secret, but the headers do: never send them in
    // the clear, nor to another host.
    if (next.scheme != "https") {
      return sendFailure(fmt::format("redirect to {} refused: not https", location));
    }
    if (!sameHost(next.host, firstHost)) {
      std::erase_if(hop.headers, [](const auto& h) { return isCredential(h.first); });
    }
    // Of the redirect codes that get this far, <= 303 means 301, 302 and 303.
    if (status <= 303 && hop.method != "GET" && hop.method != "HEAD") {
      hop.method = "GET";
      hop.body.clear();
    }
    hop.url = location;
  }
}

}  // namespace pexil::api
