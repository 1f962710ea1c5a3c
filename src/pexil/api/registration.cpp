// Register and EnrollKey.
#include "pexil/api/api.h"

#include "base/encoding.h"
#include "httpclient/client.h"

#include <fmt/format.h>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <chrono>

namespace pexil::api {
namespace {

// The headers of every call, as the service's Android client sends them.
std::vector<httpclient::Header> commonHeaders() {
  return {
      {"User-Agent", "WARP for Android"},
      {"CF-Client-Version", "a-6.35-4471"},
      {"Content-Type", "application/json; charset=UTF-8"},
      {"Connection", "Keep-Alive"},
  };
}

// The text as one path segment: everything but unreserved characters
// percent-encoded, so an identifier from outside cannot add path segments,
// a query or a fragment.
std::string pathSegment(std::string_view text) {
  // With the identifier "a/b?c" the result is "a%2Fb%3Fc": the slash and the question mark lose
  // their meaning in the URL that EnrollKey builds.
  return boost::urls::encode(text, boost::urls::unreserved_chars);
}

// Sends one request and turns its outcome into a decoded record or an Error; Register and
// EnrollKey differ only in the method, URL, body and extra headers they pass. The checks run in
// order: no answer, a body that broke off, a body over the limit, then the status. Hence neither
// decoder is given a partial body.
base::Result<models::AccountData> call(const ApiOptions& options, std::string method,
                                       std::string url, std::string body,
                                       std::vector<httpclient::Header> extra) {
  httpclient::Request request{std::move(method), std::move(url), commonHeaders(), std::move(body)};
  for (auto& h : extra) request.headers.push_back(std::move(h));
  httpclient::Options client;
  client.caFile = options.caFile;
  client.timeLimit = options.timeLimit;
  client.maxBody = options.maxAnswer;
  client.omitAcceptExpect = true;  // libcurl's extras; the service's clients send neither

  auto answer = httpclient::fetch(request, client);
  if (!answer) return base::Error::wrap("failed to send request: ", answer.error());
  if (answer->bodyError) {
    return base::Error::wrap("failed to read response body: ", *answer->bodyError);
  }
  // Tested apart from bodyError so that the message can name the limit. Without it the cut-off
  // text would go on to a decoder and look like malformed data.
  if (answer->truncated) {
    return base::Error::wrap(
        "failed to read response body: ",
        base::Error(fmt::format("the answer is larger than {} bytes", options.maxAnswer)));
  }
  // Only 200 carries the record; any other status, 2xx included, is a refusal.
  if (answer->status == 200) {
    auto data = models::DecodeAccountData(answer->body);
    if (!data) return base::Error::wrap("failed to decode response: ", data.error());
    return data;
  }
  // The status is not passed on, so the caller learns the reason from the body alone; a body that
  // does not decode gives the parse error instead.
  auto refusal = models::DecodeAPIError(answer->body);
  if (!refusal) return base::Error::wrap("failed to parse error response: ", refusal.error());
  return refusal->toError();
}

}  // namespace

// Each call draws a new key and serial, and neither is handed back separately or stored here. Both
// are drawn before anything is sent, so a failing generator leaves no half-made registration.
base::Result<models::AccountData> Register(const ApiOptions& options, std::string_view model,
                                           std::string_view locale, std::string_view accessJwt) {
  auto key = GenerateRandomWgPubkey();
  if (!key) return base::Error::wrap("failed to generate wg key: ", key.error());
  auto serial = GenerateRandomAndroidSerial();
  if (!serial) return base::Error::wrap("failed to generate serial: ", serial.error());

  // FormatTos wants milliseconds since 1970 and splits them itself: 1700000000123 becomes second
  // 1700000000 and ".123".
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  models::Registration r;
  r.Key = std::move(*key);
  r.Tos = FormatTos(now.count());
  r.Model = std::string(model);
  r.Serial = std::move(*serial);
  r.KeyType = "curve25519";
  r.TunType = "wireguard";
  r.Locale = std::string(locale);

  // Credentials: never sent again once a redirect leaves the API's host.
  std::vector<httpclient::Header> extra;
  // An empty token leaves the header out altogether, rather than sending it with an empty value.
  if (!accessJwt.empty())
    extra.push_back({"CF-Access-Jwt-Assertion", std::string(accessJwt), true});
  return call(options, "POST", options.baseUrl + "/v0a4471/reg", models::EncodeRegistration(r),
              std::move(extra));
}

// Updates an existing registration with the caller's own key. publicKeyDer is raw DER, since the
// base64 step happens here; text that is already encoded would be encoded twice.
base::Result<models::AccountData> EnrollKey(const ApiOptions& options, std::string_view deviceId,
                                            std::string_view accessToken,
                                            std::string_view publicKeyDer,
                                            std::string_view deviceName) {
  models::DeviceUpdate u;
  u.Key = base::base64Encode(publicKeyDer);
  u.KeyType = "secp256r1";
  u.TunType = "masque";
  u.Name = std::string(deviceName);

  // The true marks the token as a credential, as in Register.
  std::vector<httpclient::Header> extra{
      {"Authorization", "Bearer " + std::string(accessToken), true}};
  return call(options, "PATCH", options.baseUrl + "/v0a4471/reg/" + pathSegment(deviceId),
              models::EncodeDeviceUpdate(u), std::move(extra));
}

}  // namespace pexil::api
