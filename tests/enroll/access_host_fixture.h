// The stand-in access host (tests/fixtures/access_host.py) run as a child
// process for the whole test binary, scripted per test over its control
// paths.
#pragma once

#include "support/fixture_process.h"
#include "support/temp_dir.h"

#include <memory>
#include <string>
#include <vector>

namespace enroll_test {

struct RecordedRequest {
  int port = 0;
  std::string method, path, clientId, clientSecret;
  int status = 0;
  std::string token;  // the token the answer carried, if any
};

class AccessHostFixture {
 public:
  static constexpr char kClientId[] = "0123456789abcdef0123456789abcdef.access";
  static constexpr char kClientSecret[] = "secretA1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q7r8S9t0U1v2W3x4";
  // Tokens that the host makes carry this issuer.
  static constexpr char kIssuer[] = "https://acme.example.test";

  // Started on first use; stopped when the test binary ends.
  static AccessHostFixture& get();

  const std::string& caFile() const { return caFile_; }
  int port(int i) const { return ports_.at(static_cast<std::size_t>(i)); }
  std::string url(const std::string& path, int listener = 0) const;

  // Replaces the script (JSON text) and forgets earlier requests.
  void script(const std::string& json);
  std::vector<RecordedRequest> requests() const;

 private:
  AccessHostFixture();
  ~AccessHostFixture();
  std::string control(const std::string& method, const std::string& path,
                      const std::string& body) const;

  testsupport::TempDir folder_;
  std::unique_ptr<testsupport::FixtureProcess> process_;
  std::string caFile_;
  std::vector<int> ports_;
};

// The text as a JSON string literal.
std::string jsonQuote(const std::string& text);

}  // namespace enroll_test
