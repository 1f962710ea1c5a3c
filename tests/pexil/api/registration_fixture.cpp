#include "pexil/api/registration_fixture.h"

#include <curl/curl.h>
#include <boost/json/parse.hpp>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace testfixture {
namespace {

std::string fixtureScript() {
  return (std::filesystem::path(__FILE__).parent_path() / "../../fixtures/registration_api.py")
      .lexically_normal()
      .string();
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

std::string Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return {};
}

bool Request::hasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return true;
  }
  return false;
}

RegistrationApi::RegistrationApi(const std::vector<std::string>& args) {
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> argv{"/usr/bin/python3", fixtureScript()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const int rc = posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot start the registration stand-in");
  }
  // The ready line: one JSON object. Waits for it up to a generous bound.
  std::string line;
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) break;
    char c;
    if (::read(out[0], &c, 1) != 1 || c == '\n') break;
    line += c;
  }
  ::close(out[0]);
  boost::system::error_code ec;
  auto ready = boost::json::parse(line, ec);
  if (ec || !ready.is_object()) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("the registration stand-in did not start: " + line);
  }
  port_ = static_cast<int>(ready.at("port").as_int64());
  controlPort_ = static_cast<int>(ready.at("control_port").as_int64());
  ca_ = std::string(ready.at("ca").as_string());
  peerKey_ = std::string(ready.at("peer_public_key").as_string());
}

RegistrationApi::~RegistrationApi() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string RegistrationApi::baseUrl(const std::string& host) const {
  return "https://" + host + ":" + std::to_string(port_);
}

std::string RegistrationApi::control(const std::string& method, const std::string& path,
                                     const std::string& body) {
  CURL* c = curl_easy_init();
  std::string answer;
  const std::string url = "http://127.0.0.1:" + std::to_string(controlPort_) + path;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK || status != 200) {
    throw std::runtime_error("control " + path + " failed: " + answer);
  }
  return answer;
}

void RegistrationApi::reset() {
  control("POST", "/reset");
}

void RegistrationApi::script(const std::string& answersJson) {
  control("POST", "/script", answersJson);
}

std::vector<Request> RegistrationApi::requests() {
  const auto list = boost::json::parse(control("GET", "/requests")).as_array();
  std::vector<Request> out;
  for (const auto& v : list) {
    const auto& o = v.as_object();
    Request r;
    r.method = o.at("method").as_string().c_str();
    r.path = o.at("path").as_string().c_str();
    r.body = o.at("body").as_string().c_str();
    r.connection = o.at("connection").as_int64();
    for (const auto& h : o.at("headers").as_array()) {
      r.headers.emplace_back(h.as_array().at(0).as_string().c_str(),
                             h.as_array().at(1).as_string().c_str());
    }
    out.push_back(std::move(r));
  }
  return out;
}

boost::json::value RegistrationApi::devices() {
  return boost::json::parse(control("GET", "/devices"));
}

}  // namespace testfixture
