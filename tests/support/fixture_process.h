// The local stand-ins of outside services (Python scripts in tests/fixtures
// and next to some tests) run as child processes, and their control
// interfaces. One way to start them, read their ready line and stop them.
#pragma once

#include <boost/json/object.hpp>

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

// The path of a script in tests/fixtures.
std::string fixtureScript(std::string_view name);

// A fixture run as a child process. Its first line on stdout is its ready
// line, one JSON object, waited for up to a generous bound (Python start-up
// and key generation on a busy machine). Its stdin is a pipe that closes
// when the object goes or the test binary dies, and it is killed when the
// test binary dies however that happens.
class FixtureProcess {
 public:
  // argv[0] is the program's full path. Throws std::runtime_error when the
  // process cannot start or gives no ready object.
  explicit FixtureProcess(std::vector<std::string> argv);
  // Runs fixtureScript(script) with python3 and the given arguments.
  static std::vector<std::string> python(std::string_view script,
                                         std::vector<std::string> args = {});
  // Ends the process: stdin closed, SIGTERM, SIGKILL if it lingers.
  ~FixtureProcess();
  FixtureProcess(const FixtureProcess&) = delete;
  FixtureProcess& operator=(const FixtureProcess&) = delete;

  // Sends the process a signal (a fixture's "tell me your counters").
  void signal(int sig) const;

  const boost::json::object& ready() const { return ready_; }
  const std::string& readyLine() const { return readyLine_; }
  // Members of the ready object; throw when absent or of another kind.
  std::string readyString(std::string_view key) const;
  int readyInt(std::string_view key) const;
  std::vector<int> readyInts(std::string_view key) const;

 private:
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  std::string readyLine_;
  boost::json::object ready_;
};

// One exchange with a fixture's control interface (no proxy, a 30 s bound);
// caFile for an https URL. Returns the body; throws unless the answer is 200.
std::string fixtureRequest(const std::string& method, const std::string& url,
                           const std::string& body = {}, const std::string& caFile = {});

// A header's value by name regardless of case; empty when absent.
std::string headerValue(const std::vector<std::pair<std::string, std::string>>& headers,
                        std::string_view name);
bool hasHeader(const std::vector<std::pair<std::string, std::string>>& headers,
               std::string_view name);

}  // namespace testsupport
