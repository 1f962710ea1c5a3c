/*
 * Starts a helper process, waits for the JSON line it prints when ready, and ends it again; a
 * small HTTP client talks to it meanwhile. The constructor either leaves a running child with its
 * parsed ready object or cleans up and throws once the child has failed to become ready. The ready
 * accessors then read ports and other values from that object, and the destructor closes stdin
 * before it signals and reaps the child.
 */
#include "support/fixture_process.h"

#include "base/text.h"

#include <curl/curl.h>
#include <boost/json/parse.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace testsupport {
namespace {

// Longest silence before the ready line is given up; the wait starts anew for each byte.
constexpr int kReadyBoundMs = 60000;

// libcurl may call this several times for one body, and takes a return value other than the size
// offered as a failed transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The reference points into o and lives no longer than it; line serves only the error message.
const boost::json::value& member(const boost::json::object& o, std::string_view key,
                                 const std::string& line) {
  const auto* v = o.if_contains(key);
  if (v == nullptr) throw std::runtime_error("fixture: no " + std::string(key) + " in " + line);
  return *v;
}

}  // namespace

std::string fixtureScript(std::string_view name) {
  // Goes from this source file up to tests and down into fixtures, so moving this file changes the
  // result. The path is not checked for existence.
  return (std::filesystem::path(__FILE__).parent_path().parent_path() / "fixtures" / name)
      .lexically_normal()
      .string();
}

std::vector<std::string> FixtureProcess::python(std::string_view script,
                                                std::vector<std::string> args) {
  // A bare name is looked up in tests/fixtures; one with a slash is used as it stands. The
  // interpreter needs its full path because execv does not search PATH.
  std::vector<std::string> argv{"/usr/bin/python3", script.find('/') == std::string_view::npos
                                                        ? fixtureScript(script)
                                                        : std::string(script)};
  argv.insert(argv.end(), std::make_move_iterator(args.begin()),
              std::make_move_iterator(args.end()));
  return argv;
}

FixtureProcess::FixtureProcess(std::vector<std::string> argv) {
  int in[2], out[2];
  // Close-on-exec keeps these ends out of other children: a stray copy of the stdin writer would
  // stop the fixture from seeing end of file. The dup2 copies made in the child do not carry the
  // flag.
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("fixture: pipe");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw std::runtime_error("fixture: pipe");
  }
  // Built before the fork because allocating is not allowed in the child. The pointers refer to
  // argv's own strings, so argv must stay unchanged until exec.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls until exec: the test binary has threads.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // it goes with the test binary
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  stdinFd_ = in[1];
  if (pid_ < 0) {
    ::close(out[0]);
    throw std::runtime_error("fixture: fork");
  }
  std::string failure;
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, kReadyBoundMs) <= 0) {
      failure = "no ready line";
      break;
    }
    char c;
    // End of file shows up here when the child exits, also with 127 after a failed exec. That
    // works only because the parent has closed its own copy of the write end.
    if (::read(out[0], &c, 1) != 1) {
      failure = "exited before its ready line";
      break;
    }
    // Stdout is closed after this line, so a fixture cannot count on printing anything later.
    if (c == '\n') break;
    readyLine_ += c;
  }
  ::close(out[0]);
  boost::system::error_code ec;
  // The error code form does not throw, so a bad line still reaches the cleanup below. An earlier
  // failure keeps its own message.
  auto parsed = boost::json::parse(readyLine_, ec);
  if (failure.empty() && (ec || !parsed.is_object())) failure = "bad ready line " + readyLine_;
  // A throwing constructor gets no destructor call, so the child is killed and reaped and the pipe
  // closed here.
  if (!failure.empty()) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    ::close(stdinFd_);
    stdinFd_ = -1;
    throw std::runtime_error(argv.back() + ": " + failure);
  }
  ready_ = std::move(parsed.as_object());
}

FixtureProcess::~FixtureProcess() {
  if (stdinFd_ >= 0) ::close(stdinFd_);
  // kill with 0 or -1 would reach a whole process group or every process permitted, so only a real
  // pid passes.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // 100 polls of 50 ms give the child about 5 seconds; a successful waitpid also reaps it.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

void FixtureProcess::signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

std::string FixtureProcess::readyString(std::string_view key) const {
  const auto& v = member(ready_, key, readyLine_);
  if (!v.is_string()) throw std::runtime_error("fixture: " + std::string(key) + " is no string");
  return std::string(v.get_string());
}

int FixtureProcess::readyInt(std::string_view key) const {
  // to_number throws for a value that is no number or has a fraction.
  return static_cast<int>(member(ready_, key, readyLine_).to_number<std::int64_t>());
}

std::vector<int> FixtureProcess::readyInts(std::string_view key) const {
  std::vector<int> out;
  for (const auto& v : member(ready_, key, readyLine_).as_array()) {
    out.push_back(static_cast<int>(v.to_number<std::int64_t>()));
  }
  return out;
}

std::string fixtureRequest(const std::string& method, const std::string& url,
                           const std::string& body, const std::string& caFile) {
  CURL* h = curl_easy_init();
  if (h == nullptr) throw std::runtime_error("fixture control: curl_easy_init");
  std::string answer;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Overrides any proxy set in the environment.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  // Keeps libcurl from using signals for timeouts, which matters in a process with threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
  if (!caFile.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
    // Without a directory of certificates, caFile alone decides which authorities count.
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method != "GET") {
    // libcurl does not copy the body, which has to live until the transfer ends. The explicit size
    // lets it contain NUL bytes. For GET the body is ignored.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  // libcurl reports success for a 404 or 500 too, so the status needs its own check; it stays 0
  // when no response came.
  if (rc != CURLE_OK || status != 200) {
    throw std::runtime_error("fixture control " + method + " " + url + " failed (" +
                             curl_easy_strerror(rc) + ", " + std::to_string(status) +
                             "): " + answer);
  }
  return answer;
}

std::string headerValue(const std::vector<std::pair<std::string, std::string>>& headers,
                        std::string_view name) {
  // The first match wins. An empty value looks the same as a missing header; hasHeader tells them
  // apart.
  for (const auto& [k, v] : headers) {
    if (base::equalsIgnoreCase(k, name)) return v;
  }
  return {};
}

bool hasHeader(const std::vector<std::pair<std::string, std::string>>& headers,
               std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (base::equalsIgnoreCase(k, name)) return true;
  }
  return false;
}

}  // namespace testsupport
