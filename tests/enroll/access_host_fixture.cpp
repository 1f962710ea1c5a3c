#include "access_host_fixture.h"

#include "base/json_writer.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace enroll_test {

namespace {

std::string fixtureScript() {
  return (std::filesystem::path(__FILE__).parent_path().parent_path() / "fixtures" /
          "access_host.py")
      .string();
}

std::string field(const std::string& json, const std::string& key) {
  const std::string marker = "\"" + key + "\": ";
  const std::size_t at = json.find(marker);
  if (at == std::string::npos) throw std::runtime_error("fixture: no " + key + " in " + json);
  return json.substr(at + marker.size());
}

std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

std::string jsonQuote(const std::string& text) {
  return base::jsonString(text);
}

AccessHostFixture& AccessHostFixture::get() {
  static AccessHostFixture fixture;
  return fixture;
}

AccessHostFixture::AccessHostFixture() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "tessaline-access-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("fixture: mkdtemp");
  folder_ = pattern;

  int out[2], in[2];
  if (::pipe(out) != 0 || ::pipe(in) != 0) throw std::runtime_error("fixture: pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  const std::string script = fixtureScript();
  std::vector<std::string> args = {
      "/usr/bin/python3", script,        folder_, "--client-id", kClientId,
      "--client-secret",  kClientSecret, "--iss", kIssuer,       "--exit-on-stdin-eof"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(in[0]);
  stdinFd_ = in[1];
  if (rc != 0) throw std::runtime_error("fixture: cannot start python3");

  // The ready line: {"ca": "...", "ports": [p0, p1], "origin": "..."}
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  if (line.empty()) throw std::runtime_error("fixture: access host did not start");
  const std::string ca = field(line, "ca");
  caFile_ = ca.substr(1, ca.find('"', 1) - 1);
  std::istringstream ports(field(line, "ports").substr(1));
  int port;
  while (ports >> port) {
    ports_.push_back(port);
    ports.ignore(1);  // the comma
  }
  if (ports_.size() < 2) throw std::runtime_error("fixture: bad ready line " + line);
}

AccessHostFixture::~AccessHostFixture() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  if (stdinFd_ >= 0) ::close(stdinFd_);
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

std::string AccessHostFixture::url(const std::string& path, int listener) const {
  return "https://127.0.0.1:" + std::to_string(port(listener)) + path;
}

std::string AccessHostFixture::control(const std::string& method, const std::string& path,
                                       const std::string& body) const {
  CURL* h = curl_easy_init();
  std::string answer;
  const std::string target = url(path);
  curl_easy_setopt(h, CURLOPT_URL, target.c_str());
  curl_easy_setopt(h, CURLOPT_CAINFO, caFile_.c_str());
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method != "GET") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  if (rc != CURLE_OK || status != 200) {
    throw std::runtime_error("fixture control " + path + " failed: " + curl_easy_strerror(rc));
  }
  return answer;
}

void AccessHostFixture::script(const std::string& json) {
  control("PUT", "/_fixture/script", json);
  control("POST", "/_fixture/reset", "");
}

std::vector<RecordedRequest> AccessHostFixture::requests() const {
  std::vector<RecordedRequest> out;
  std::istringstream lines(control("GET", "/_fixture/requests.txt", ""));
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    std::string item;
    while (std::getline(fields, item, '\t')) f.push_back(item == "-" ? "" : item);
    if (f.size() != 7) throw std::runtime_error("fixture: bad request line " + line);
    out.push_back({std::stoi(f[0]), f[1], f[2], f[3], f[4], std::stoi(f[5]), f[6]});
  }
  return out;
}

}  // namespace enroll_test
