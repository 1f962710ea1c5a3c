// The hand-over run: a second copy started with a sign-in link posts the
// link's token to the running instance and ends.
#include "enroll/curl_handle.h"
#include "enroll/enroll.h"
#include "enroll/token_text.h"

namespace enroll {

namespace {

std::size_t discard(char*, std::size_t size, std::size_t count, void*) {
  return size * count;
}

}  // namespace

int passToken(const std::string& link, base::Shell& shell) {
  return passToken(link, shell, "http://127.0.0.1:45880/token");
}

int passToken(const std::string& link, base::Shell& shell, const std::string& tokenUrl) {
  const auto token = linkToken(link);
  if (!token) return 1;
  const std::string body(*token);

  bool answered = false;
  if (CurlEasy curl = newCurlEasy()) {
    CURL* h = curl.get();
    CurlList headers(curl_slist_append(nullptr, "Content-Type: text/plain"));
    curl_easy_setopt(h, CURLOPT_URL, tokenUrl.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // The running instance is on this computer: never through a proxy.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);
    // Any status counts: the running instance reports a rejection itself.
    answered = curl_easy_perform(h) == CURLE_OK;
  }
  if (!answered) shell.fatalBox("Tessaline is not running: start it first, then sign in again.");
  return 0;
}

}  // namespace enroll
