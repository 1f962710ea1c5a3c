/*
 * Starts a Python server as a child process and steers it over a second port. The constructor
 * takes both ports, the CA and the peer key from the child's ready line, so a constructed object
 * can be used at once. Clients under test connect to the HTTPS port, while the methods that reset,
 * script or inspect the server go through one plain HTTP helper on the loopback control port.
 */
#include "pexil/api/registration_fixture.h"

#include "support/fixture_process.h"

#include <boost/json/parse.hpp>

namespace testfixture {

std::string Request::header(std::string_view name) const {
  return testsupport::headerValue(headers, name);
}

bool Request::hasHeader(std::string_view name) const {
  return testsupport::hasHeader(headers, name);
}

RegistrationApi::RegistrationApi(const std::vector<std::string>& args)
    : process_(std::make_unique<testsupport::FixtureProcess>(
          testsupport::FixtureProcess::python("registration_api.py", args))) {
  port_ = process_->readyInt("port");
  controlPort_ = process_->readyInt("control_port");
  ca_ = process_->readyString("ca");
  peerKey_ = process_->readyString("peer_public_key");
}

// Defined here because the header only forward-declares FixtureProcess, and unique_ptr needs the
// complete type to delete it.
RegistrationApi::~RegistrationApi() = default;

// Another host name changes the URL but not the server, which lets redirect tests cross hosts.
std::string RegistrationApi::baseUrl(const std::string& host) const {
  return "https://" + host + ":" + std::to_string(port_);
}

std::string RegistrationApi::control(const std::string& method, const std::string& path,
                                     const std::string& body) {
  return testsupport::fixtureRequest(
      method, "http://127.0.0.1:" + std::to_string(controlPort_) + path, body);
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
    // Kept as a list of pairs, so order and repeated names survive.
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
