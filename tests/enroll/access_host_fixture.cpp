#include "access_host_fixture.h"

#include "base/json_writer.h"
#include "support/fixture_process.h"

#include <sstream>
#include <stdexcept>

namespace enroll_test {

std::string jsonQuote(const std::string& text) {
  return base::jsonString(text);
}

// The function-local static is built on the first call and shared by later ones, so a script set
// by one test can still be in force in the next.
AccessHostFixture& AccessHostFixture::get() {
  static AccessHostFixture fixture;
  return fixture;
}

// The ready line: {"ca": "...", "ports": [p0, p1], "origin": "..."}
AccessHostFixture::AccessHostFixture()
    : process_(std::make_unique<testsupport::FixtureProcess>(testsupport::FixtureProcess::python(
          "access_host.py",
          {folder_.path(), "--client-id", kClientId, "--client-secret", kClientSecret, "--iss",
           kIssuer, "--dns", "other.localhost", "--exit-on-stdin-eof"}))),
      caFile_(process_->readyString("ca")),
      ports_(process_->readyInts("ports")) {
  if (ports_.size() < 2)
    throw std::runtime_error("fixture: bad ready line " + process_->readyLine());
}

AccessHostFixture::~AccessHostFixture() = default;

std::string AccessHostFixture::url(const std::string& path, int listener) const {
  return "https://127.0.0.1:" + std::to_string(port(listener)) + path;
}

// Control traffic goes to the first port, since url is left at its default listener 0.
std::string AccessHostFixture::control(const std::string& method, const std::string& path,
                                       const std::string& body) const {
  return testsupport::fixtureRequest(method, url(path), body, caFile_);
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
    // An empty field has to arrive as "-", because getline yields no item after a final tab: a
    // blank token would leave six fields instead of seven.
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
