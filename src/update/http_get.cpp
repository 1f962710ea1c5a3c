/*
 * Runs one blocking curl transfer and passes its final status and body to the caller's handlers. A
 * Transfer on httpGet's stack is the state shared with the two curl callbacks, which note there
 * whether the status was delivered and why they stopped. A callback stops curl by returning 0
 * instead of the byte count. Once curl returns, httpGet combines those notes with curl's own
 * result.
 */
#include "update/http_get.h"

#include "base/gofmt.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <optional>

namespace update {
namespace {

void initCurlOnce() {
  // Global initialisation is not thread-safe in every libcurl build, so concurrent first calls
  // wait here for a single one.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  CURL* curl = nullptr;
  GetHandlers* handlers = nullptr;
  bool statusSeen = false;
  bool locationSeen = false;  // in the response whose headers are arriving
  bool stoppedQuietly = false;
  std::optional<base::Error> handlerError;

  long responseCode() const {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }

  // False stops the transfer.
  bool deliverStatus() {
    // Set before the handler runs, so onStatus is called at most once even when it fails.
    statusSeen = true;
    if (auto st = handlers->onStatus(responseCode()); !st) {
      handlerError = st.error();
      return false;
    }
    return true;
  }
};

// prefix must already be lower case, since only text is folded: "HTTP/1.1 200" matches "http/".
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The final response is the first one that curl will not follow: not 1xx,
// and not a 3xx that names a Location.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (startsWithNoCase(line, "http/")) {
    // Each response in a redirect chain opens with its own status line, and a Location from an
    // earlier hop must not count for this one.
    t->locationSeen = false;
  } else if (startsWithNoCase(line, "location:")) {
    t->locationSeen = true;
  } else if (line == "\r\n" || line == "\n") {
    // The blank line ends a header block, so the code and any Location are now known. A 302 with a
    // Location is passed over; a 304 without one is delivered as final.
    const long code = t->responseCode();
    const bool interim = code >= 100 && code < 200;
    const bool followed = code >= 300 && code < 400 && t->locationSeen;
    if (!interim && !followed && !t->statusSeen && !t->deliverStatus()) return 0;
  }
  return line.size();
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t offered = size * count;
  // Keeps onStatus ahead of the first onData even if no header block has counted as final.
  if (!t->statusSeen && !t->deliverStatus()) return 0;
  auto kept = t->handlers->onData(std::string_view(data, offered));
  if (!kept) {
    t->handlerError = kept.error();
    return 0;
  }
  // Keeping 10 of 16 offered bytes, say, is a deliberate stop: curl reports it as a write error,
  // and this flag lets httpGet turn that into success.
  if (*kept < offered) {
    t->stoppedQuietly = true;
    return 0;
  }
  return offered;
}

}  // namespace

base::Status httpGet(const std::string& url, const GetOptions& options, GetHandlers& handlers) {
  initCurlOnce();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return base::Error("http: cannot start a transfer");
  Transfer t;
  t.curl = curl.get();
  t.handlers = &handlers;
  char errbuf[CURL_ERROR_SIZE] = {};

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // Keeps curl from using signals for timeouts, which do not mix with a multithreaded program.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  if (!options.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.caFile.c_str());

  const CURLcode rc = curl_easy_perform(c);
  // Checked before rc, because curl would describe a handler's refusal as a mere write error.
  if (t.handlerError) return *t.handlerError;
  if (rc == CURLE_WRITE_ERROR && t.stoppedQuietly) return {};
  if (rc != CURLE_OK) {
    // curl does not fill errbuf for every failure; the general text for rc then stands in.
    const std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    const base::ErrorKind* kind = rc == CURLE_OPERATION_TIMEDOUT ? &base::kTimeout : nullptr;
    return base::Error(fmt::format("Get {}: {}", base::quote(url), detail), kind);
  }
  // A final response without a body: the status has not been seen yet.
  if (!t.statusSeen && !t.deliverStatus()) return *t.handlerError;
  return {};
}

}  // namespace update
