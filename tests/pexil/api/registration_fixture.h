// Runs tests/fixtures/registration_api.py as a child process for one test
// suite and talks to its control interface.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {
class FixtureProcess;
}

namespace testfixture {

struct Request {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::int64_t connection = 0;

  // The value of the named header (case-insensitive); empty when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

class RegistrationApi {
 public:
  // Starts the stand-in with extra command-line arguments and waits (with a
  // generous bound) for its ready line. Throws on failure.
  explicit RegistrationApi(const std::vector<std::string>& args = {});
  ~RegistrationApi();
  RegistrationApi(const RegistrationApi&) = delete;
  RegistrationApi& operator=(const RegistrationApi&) = delete;

  std::string baseUrl(const std::string& host = "127.0.0.1") const;
  const std::string& caFile() const { return ca_; }
  const std::string& peerPublicKey() const { return peerKey_; }
  int port() const { return port_; }

  void reset();
  // Queues answers: a JSON list in the stand-in's answer format.
  void script(const std::string& answersJson);
  std::vector<Request> requests();
  boost::json::value devices();

 private:
  std::string control(const std::string& method, const std::string& path,
                      const std::string& body = {});

  std::unique_ptr<testsupport::FixtureProcess> process_;
  int port_ = 0;
  int controlPort_ = 0;
  std::string ca_;
  std::string peerKey_;
};

}  // namespace testfixture
