// tests/httpclient/http_server.py run as a child process for the whole test
// binary: two HTTPS listeners, one plain HTTP listener and one that never
// answers, with every request recorded.
#pragma once

#include "support/fixture_process.h"
#include "support/temp_dir.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace httpclient_test {

// A request as the server received it.
struct Seen {
  int port = 0;
  int connection = 0;  // numbered per TCP connection, so reuse shows
  std::string method;
  std::string target;  // path and query
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  bool has(std::string_view name) const;
  std::string header(std::string_view name) const;  // empty when absent
};

class TestServer {
 public:
  // Started on first use; stopped when the test binary ends.
  static TestServer& get();

  const std::string& caFile() const { return ca_; }
  // A CA that signed nothing the server uses.
  const std::string& otherCaFile() const { return otherCa_; }
  int httpsPort(int i) const { return https_.at(static_cast<std::size_t>(i)); }
  int httpPort() const { return http_; }
  int silentPort() const { return silent_; }

  void reset();
  std::vector<Seen> requests() const;

 private:
  TestServer();
  ~TestServer();
  std::string control(const std::string& method, const std::string& path) const;

  testsupport::TempDir folder_;
  std::unique_ptr<testsupport::FixtureProcess> process_;
  std::string ca_, otherCa_;
  std::vector<int> https_;
  int http_ = 0;
  int silent_ = 0;
};

// "?k1=v1&k2=v2" with every value percent-encoded.
std::string query(const std::vector<std::pair<std::string, std::string>>& fields);

// Bytes 0..n-1 of the server's generated bodies (byte i is i % 251).
std::string pattern(std::size_t n);

}  // namespace httpclient_test
