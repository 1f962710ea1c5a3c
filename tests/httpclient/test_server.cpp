/*
 * Starts the Python fixture server once per process, takes its ports and CA files from what it
 * reports when ready, and turns its request log into Seen values. The control calls behind reset()
 * and requests() go over the plain HTTP listener. query() and pattern() need no server.
 */
#include "test_server.h"

#include "support/fixture_process.h"

#include <curl/curl.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace httpclient_test {
namespace {

std::string unescape(const std::string& text) {
  int n = 0;
  char* raw = curl_easy_unescape(nullptr, text.c_str(), static_cast<int>(text.size()), &n);
  if (raw == nullptr) throw std::runtime_error("test server: bad escape in " + text);
  // Built with the length curl reports, so a decoded %00 does not cut the text short.
  std::string out(raw, static_cast<std::size_t>(n));
  curl_free(raw);
  return out;
}

}  // namespace

bool Seen::has(std::string_view name) const {
  return testsupport::hasHeader(headers, name);
}

std::string Seen::header(std::string_view name) const {
  return testsupport::headerValue(headers, name);
}

TestServer& TestServer::get() {
  static TestServer server;
  return server;
}

// folder_ must be declared before process_: its path is passed to the child, and it is destroyed
// after it. The fields below read from process_, so they follow it.
TestServer::TestServer()
    : process_(std::make_unique<testsupport::FixtureProcess>(testsupport::FixtureProcess::python(
          (std::filesystem::path(__FILE__).parent_path() / "http_server.py").string(),
          {folder_.path()}))),
      ca_(process_->readyString("ca")),
      otherCa_(process_->readyString("other_ca")),
      https_(process_->readyInts("https")),
      http_(process_->readyInt("http")),
      silent_(process_->readyInt("silent")) {
  if (https_.size() != 2) {
    throw std::runtime_error("test server: bad ready line " + process_->readyLine());
  }
}

TestServer::~TestServer() = default;

std::string TestServer::control(const std::string& method, const std::string& path) const {
  return testsupport::fixtureRequest(method, "http://127.0.0.1:" + std::to_string(http_) + path);
}

void TestServer::reset() {
  control("POST", "/_fixture/reset");
}

std::vector<Seen> TestServer::requests() const {
  std::vector<Seen> out;
  std::istringstream lines(control("GET", "/_fixture/requests"));
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> f;
    std::size_t start = 0;
    for (;;) {
      // Splitting comes before unescaping, so an encoded tab (%09) stays inside its field.
      const std::size_t tab = line.find('\t', start);
      f.push_back(unescape(line.substr(start, tab - start)));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    // Five fixed fields plus name and value pairs give an odd count: two headers make 9.
    if (f.size() < 5 || f.size() % 2 != 1) {
      throw std::runtime_error("test server: bad request line " + line);
    }
    Seen s{std::stoi(f[0]), std::stoi(f[1]), f[2], f[3], f[4], {}};
    for (std::size_t i = 5; i + 1 < f.size(); i += 2) s.headers.emplace_back(f[i], f[i + 1]);
    out.push_back(std::move(s));
  }
  return out;
}

std::string query(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    char* escaped = curl_easy_escape(nullptr, v.c_str(), static_cast<int>(v.size()));
    out += (out.empty() ? "?" : "&") + k + "=" + (escaped != nullptr ? escaped : "");
    curl_free(escaped);
  }
  return out;
}

std::string pattern(std::size_t n) {
  std::string out(n, '\0');
  // The period does not divide 256: byte 250 is 250, byte 251 is 0 and byte 256 is 5, so shifted
  // blocks differ.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i % 251);
  return out;
}

}  // namespace httpclient_test
