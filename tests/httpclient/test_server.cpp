#include "test_server.h"

#include <curl/curl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace httpclient_test {
namespace {

std::string serverScript() {
  return (std::filesystem::path(__FILE__).parent_path() / "http_server.py").string();
}

// The text after `"key": ` in the ready line.
std::string after(const std::string& json, const std::string& key) {
  const std::string marker = "\"" + key + "\": ";
  const std::size_t at = json.find(marker);
  if (at == std::string::npos) throw std::runtime_error("test server: no " + key + " in " + json);
  return json.substr(at + marker.size());
}

std::string stringField(const std::string& json, const std::string& key) {
  const std::string rest = after(json, key);
  return rest.substr(1, rest.find('"', 1) - 1);
}

int intField(const std::string& json, const std::string& key) {
  return std::stoi(after(json, key));
}

std::string unescape(const std::string& text) {
  int n = 0;
  char* raw = curl_easy_unescape(nullptr, text.c_str(), static_cast<int>(text.size()), &n);
  if (raw == nullptr) throw std::runtime_error("test server: bad escape in " + text);
  std::string out(raw, static_cast<std::size_t>(n));
  curl_free(raw);
  return out;
}

std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool Seen::has(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return true;
  }
  return false;
}

std::string Seen::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return {};
}

TestServer& TestServer::get() {
  static TestServer server;
  return server;
}

TestServer::TestServer() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "tessaline-httpclient-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("test server: mkdtemp");
  folder_ = pattern;

  int out[2], in[2];
  if (::pipe(out) != 0 || ::pipe(in) != 0) throw std::runtime_error("test server: pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  std::vector<std::string> args = {"/usr/bin/python3", serverScript(), folder_};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(in[0]);
  // The server ends when this end closes, even if the test binary dies.
  stdinFd_ = in[1];
  if (rc != 0) throw std::runtime_error("test server: cannot start python3");

  // The ready line, waited for up to a generous bound.
  std::string line;
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) break;
    char c;
    if (::read(out[0], &c, 1) != 1 || c == '\n') break;
    line += c;
  }
  ::close(out[0]);
  if (line.empty()) throw std::runtime_error("test server: did not start");
  ca_ = stringField(line, "ca");
  otherCa_ = stringField(line, "other_ca");
  std::istringstream ports(after(line, "https").substr(1));
  int port;
  while (ports >> port) {
    https_.push_back(port);
    ports.ignore(1);  // the comma
  }
  http_ = intField(line, "http");
  silent_ = intField(line, "silent");
  if (https_.size() != 2) throw std::runtime_error("test server: bad ready line " + line);
}

TestServer::~TestServer() {
  if (stdinFd_ >= 0) ::close(stdinFd_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

std::string TestServer::control(const std::string& method, const std::string& path) const {
  CURL* h = curl_easy_init();
  std::string answer;
  const std::string url = "http://127.0.0.1:" + std::to_string(http_) + path;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
  if (method == "POST") curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  if (rc != CURLE_OK || status != 200) {
    throw std::runtime_error("test server: " + path + " failed: " + curl_easy_strerror(rc));
  }
  return answer;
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
      const std::size_t tab = line.find('\t', start);
      f.push_back(unescape(line.substr(start, tab - start)));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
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
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i % 251);
  return out;
}

}  // namespace httpclient_test
