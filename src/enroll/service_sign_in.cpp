// The unattended sign-in: asks the team's access host for a sign-in token
// with an Access service token.
#include "base/quote.h"
#include "base/text.h"
#include "enroll/enroll.h"
#include "enroll/token_text.h"
#include "httpclient/client.h"

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <chrono>

namespace enroll {

namespace {

constexpr std::chrono::seconds kTimeLimit{20};
constexpr std::size_t kMaxBody = 1 << 20;

// A redirect that cannot be followed is reported with its address, and the
// access host may already have put the sign-in token there: a credential
// for its minute, so the error, which is logged, says "[token]" instead.
base::Error withoutToken(const base::Error& err) {
  std::string text = err.message();
  bool changed = false;
  while (const auto token = findToken(text)) {
    const std::size_t at = static_cast<std::size_t>(token->data() - text.data());
    text.replace(at, token->size(), "[token]");
    changed = true;
  }
  if (!changed) return err;
  const base::Error* withKind = &err;
  while (withKind->kind() == nullptr && withKind->cause() != nullptr) withKind = withKind->cause();
  return base::Error(std::move(text), withKind->kind());
}

}  // namespace

bool inAccessDomain(std::string_view host, std::string_view suffix) {
  if (suffix.empty() || suffix.front() != '.' || host.size() <= suffix.size()) return false;
  const auto nameChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.';
  };
  if (!std::all_of(host.begin(), host.end(), nameChar)) return false;
  return base::equalsIgnoreCase(host.substr(host.size() - suffix.size()), suffix) &&
         host[host.size() - suffix.size() - 1] != '.';
}

base::Result<std::string> fetchServiceSignInToken(const ServiceToken& serviceToken,
                                                  const runtime::Settings& settings,
                                                  const AccessHostOptions& access) {
  const std::string start = access.url.empty() ? settings.teamOrigin() + "/warp" : access.url;
  // A team name that does not fit into a URL is not worth a request.
  auto parsed = boost::urls::parse_absolute_uri(start);
  if (!parsed) {
    return base::Error(fmt::format("parse {}: {}", base::quote(start), parsed.error().message()));
  }
  // Nor is one that moves the host out of the access domain ("evil.example/"
  // or "evil.example#" make a URL of another host): the service token would
  // go there.
  const std::string suffix = settings.build.accessDomainSuffix;
  if (access.url.empty() && !inAccessDomain(parsed->encoded_host(), suffix)) {
    return base::Error(fmt::format("parse {}: team {} is not a host name in {}", base::quote(start),
                                   base::quote(settings.team), suffix));
  }

  // The service token goes to the access host and to every https address
  // in the access domain that it redirects to; never to another host.
  httpclient::Request request{"GET",
                              start,
                              {{"CF-Access-Client-Id", serviceToken.clientId, true},
                               {"CF-Access-Client-Secret", serviceToken.clientSecret, true}},
                              {}};
  httpclient::Options options;
  options.caFile = access.caFile;
  options.timeLimit = kTimeLimit;
  options.maxBody = kMaxBody;
  // A redirect to a sign-in link (another scheme) ends the exchange: that
  // answer is the final one, and its Location holds the token.
  options.foreignRedirectIsAnswer = true;
  options.compressed = true;
  options.credentialHost = [&suffix](std::string_view host) {
    return inAccessDomain(host, suffix);
  };
  auto answer = httpclient::fetch(request, options);
  if (!answer) return withoutToken(answer.error());
  // A body cut short (by the cap, or broken off) is searched as far as it
  // was read.
  const std::string text = answer->location + "\n" + answer->body;
  const auto token = findToken(text);
  if (!token) return base::Error(fmt::format("no token in the answer (HTTP {})", answer->status));
  return std::string(*token);
}

base::Status enrollWithServiceToken(const std::string& configPath,
                                    pexil::config::Config& deviceConfig,
                                    const ServiceToken& serviceToken,
                                    const runtime::Settings& settings, Registrar& registrar,
                                    const AccessHostOptions& access) {
  auto token = fetchServiceSignInToken(serviceToken, settings, access);
  if (!token) return token.error();
  return enroll(*token, configPath, deviceConfig, settings, registrar);
}

}  // namespace enroll
