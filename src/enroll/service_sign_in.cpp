// The unattended sign-in: asks the team's access host for a sign-in token
// with an Access service token, following its https redirects ourselves.
#include "base/gofmt.h"
#include "enroll/curl_handle.h"
#include "enroll/enroll.h"
#include "enroll/token_text.h"

#include <fmt/format.h>

#include <chrono>

namespace enroll {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kTimeLimit{20};
constexpr std::size_t kMaxBody = 1 << 20;

// One answer of the exchange, as far as it was read.
struct Answer {
  long status = 0;
  bool headersDone = false;  // the final header block of this answer was read
  bool haveLocation = false;
  std::string location;
  std::string body;
};

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trimHeaderSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const std::size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* answer = static_cast<Answer*>(user);
  const std::string_view line(data, size * count);
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line starts a new answer (after a 1xx, for one).
    *answer = Answer{};
    const std::size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      long code = 0;
      for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        code = code * 10 + (line[i] - '0');
      }
      answer->status = code;
    }
  } else if (trimHeaderSpace(line).empty()) {
    if (answer->status >= 200) answer->headersDone = true;
  } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    if (!answer->haveLocation && equalsIgnoreCase(line.substr(0, colon), "location")) {
      answer->haveLocation = true;
      answer->location = std::string(trimHeaderSpace(line.substr(colon + 1)));
    }
  }
  return size * count;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* answer = static_cast<Answer*>(user);
  const std::size_t len = size * count;
  const std::size_t room = kMaxBody - answer->body.size();
  if (len > room) {
    // Enough read: stopping the transfer here is how the rest is skipped.
    answer->body.append(data, room);
    return 0;
  }
  answer->body.append(data, len);
  return len;
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The scheme a reference names, lower case; empty for a relative reference.
std::string schemeOf(std::string_view ref) {
  const auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (ref.empty() || !isAlpha(ref[0])) return {};
  for (std::size_t i = 1; i < ref.size(); ++i) {
    const char c = ref[i];
    if (c == ':') {
      std::string out(ref.substr(0, i));
      for (char& ch : out) {
        if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
      }
      return out;
    }
    if (!isAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return {};
  }
  return {};
}

// A header value must not be able to start another header.
bool headerSafe(std::string_view v) {
  for (char c : v) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::string urlText(CURLU* url) {
  char* text = nullptr;
  if (curl_url_get(url, CURLUPART_URL, &text, 0) != CURLUE_OK || text == nullptr) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

std::string urlScheme(CURLU* url) {
  char* text = nullptr;
  if (curl_url_get(url, CURLUPART_SCHEME, &text, 0) != CURLUE_OK || text == nullptr) return {};
  std::string out(text);
  curl_free(text);
  return schemeOf(out + ":");
}

}  // namespace

base::Result<std::string> fetchServiceSignInToken(const ServiceToken& serviceToken,
                                                  const base::Settings& settings,
                                                  const AccessHostOptions& access) {
  const Clock::time_point deadline = Clock::now() + kTimeLimit;
  const std::string start = access.url.empty() ? settings.teamOrigin() + "/warp" : access.url;

  CurlUrl url(curl_url());
  if (!url) return base::Error("out of memory");
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, start.c_str(), 0); rc != CURLUE_OK) {
    return base::Error(fmt::format("parse {}: {}", base::quote(start), curl_url_strerror(rc)));
  }
  if (!headerSafe(serviceToken.clientId) || !headerSafe(serviceToken.clientSecret)) {
    return base::Error("the service token holds characters that cannot be sent in a header");
  }
  curl_slist* list = nullptr;
  for (const std::string& h : {"CF-Access-Client-Id: " + serviceToken.clientId,
                               "CF-Access-Client-Secret: " + serviceToken.clientSecret}) {
    curl_slist* next = curl_slist_append(list, h.c_str());
    if (next == nullptr) {
      curl_slist_free_all(list);
      return base::Error("out of memory");
    }
    list = next;
  }
  const CurlList headers(list);

  CurlEasy curl = newCurlEasy();
  if (!curl) return base::Error("cannot start an HTTP client");
  Answer answer;
  char errorText[CURL_ERROR_SIZE];
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // the redirect rule is ours
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &answer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  if (!access.caFile.empty()) {
    // Only that file is trusted then, not the system store as well.
    curl_easy_setopt(h, CURLOPT_CAINFO, access.caFile.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }

  for (;;) {
    const std::string current = urlText(url.get());
    const auto timedOut = [&] {
      return base::Error(fmt::format("Get {}: no complete answer within {}", base::quote(current),
                                     base::formatDuration(kTimeLimit)),
                         &base::kTimeout);
    };
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return timedOut();

    answer = Answer{};
    errorText[0] = '\0';
    curl_easy_setopt(h, CURLOPT_URL, current.c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
    const CURLcode rc = curl_easy_perform(h);
    // Once an answer's headers are in, a failure while reading its body only
    // cuts the body short: what was read is used.
    if (rc != CURLE_OK && !answer.headersDone) {
      if (rc == CURLE_OPERATION_TIMEDOUT) return timedOut();
      return base::Error(fmt::format("Get {}: {}", base::quote(current),
                                     errorText[0] ? errorText : curl_easy_strerror(rc)));
    }

    if (isRedirect(answer.status) && !answer.location.empty()) {
      const std::string scheme = schemeOf(answer.location);
      if (scheme.empty() || scheme == "https") {
        CurlUrl next(curl_url_dup(url.get()));
        if (!next) return base::Error("out of memory");
        // Setting a reference on a handle that holds a URL resolves it.
        if (CURLUcode urc = curl_url_set(next.get(), CURLUPART_URL, answer.location.c_str(), 0);
            urc != CURLUE_OK) {
          return base::Error(fmt::format("Get {}: failed to parse Location header {}: {}",
                                         base::quote(current), base::quote(answer.location),
                                         curl_url_strerror(urc)));
        }
        if (urlScheme(next.get()) == "https") {
          url = std::move(next);
          continue;
        }
      }
      // Another scheme (a sign-in link, say) ends the exchange: this answer
      // is the final one.
    }
    break;
  }

  const std::string text = answer.location + "\n" + answer.body;
  const auto token = findToken(text);
  if (!token) return base::Error(fmt::format("no token in the answer (HTTP {})", answer.status));
  return std::string(*token);
}

base::Status enrollWithServiceToken(const std::string& configPath, const ServiceToken& serviceToken,
                                    const base::Settings& settings, Registrar& registrar,
                                    const AccessHostOptions& access) {
  auto token = fetchServiceSignInToken(serviceToken, settings, access);
  if (!token) return token.error();
  return enroll(*token, configPath, settings, registrar);
}

}  // namespace enroll
