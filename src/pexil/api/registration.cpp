// Register and EnrollKey.
#include "pexil/api/api.h"

#include "base/encoding.h"
#include "base/settings.h"
#include "pexil/api/http_client.h"

#include <chrono>

namespace pexil::api {
namespace {

// The headers of every call, as the service's Android client sends them.
const Headers& commonHeaders() {
  static const Headers kHeaders{
      {"User-Agent", "WARP for Android"},
      {"CF-Client-Version", "a-6.35-4471"},
      {"Content-Type", "application/json; charset=UTF-8"},
      {"Connection", "Keep-Alive"},
  };
  return kHeaders;
}

std::string baseUrl(const ApiOptions& options) {
  if (!options.baseUrl.empty()) return options.baseUrl;
  return "https://" + std::string(base::buildSettings().registrationHost);
}

base::Result<models::AccountData> call(const ApiOptions& options, std::string method,
                                       std::string url, std::string body, Headers extra) {
  HttpRequest request{std::move(method), std::move(url),     std::move(body),  commonHeaders(),
                      options.caFile,    options.timeLimit, options.maxAnswer};
  for (auto& h : extra) request.headers.push_back(std::move(h));

  auto answer = exchange(request);
  if (!answer) return answer.error();
  // Only 200 carries the record; any other status, 2xx included, is a refusal.
  if (answer->status == 200) {
    auto data = models::DecodeAccountData(answer->body);
    if (!data) return base::Error::wrap("failed to decode response: ", data.error());
    return data;
  }
  auto refusal = models::DecodeAPIError(answer->body);
  if (!refusal) return base::Error::wrap("failed to parse error response: ", refusal.error());
  return refusal->toError();
}

}  // namespace

base::Result<models::AccountData> Register(std::string_view model, std::string_view locale,
                                           std::string_view accessJwt) {
  return Register(ApiOptions{}, model, locale, accessJwt);
}

base::Result<models::AccountData> Register(const ApiOptions& options, std::string_view model,
                                           std::string_view locale, std::string_view accessJwt) {
  auto key = GenerateRandomWgPubkey();
  if (!key) return base::Error::wrap("failed to generate wg key: ", key.error());
  auto serial = GenerateRandomAndroidSerial();
  if (!serial) return base::Error::wrap("failed to generate serial: ", serial.error());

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

  Headers extra;
  if (!accessJwt.empty()) extra.emplace_back("CF-Access-Jwt-Assertion", std::string(accessJwt));
  return call(options, "POST", baseUrl(options) + "/v0a4471/reg", models::EncodeRegistration(r),
              std::move(extra));
}

base::Result<models::AccountData> EnrollKey(std::string_view deviceId, std::string_view accessToken,
                                            std::string_view publicKeyDer,
                                            std::string_view deviceName) {
  return EnrollKey(ApiOptions{}, deviceId, accessToken, publicKeyDer, deviceName);
}

base::Result<models::AccountData> EnrollKey(const ApiOptions& options, std::string_view deviceId,
                                            std::string_view accessToken,
                                            std::string_view publicKeyDer,
                                            std::string_view deviceName) {
  models::DeviceUpdate u;
  u.Key = base::base64Encode(publicKeyDer);
  u.KeyType = "secp256r1";
  u.TunType = "masque";
  u.Name = std::string(deviceName);

  Headers extra{{"Authorization", "Bearer " + std::string(accessToken)}};
  return call(options, "PATCH", baseUrl(options) + "/v0a4471/reg/" + escapePathSegment(deviceId),
              models::EncodeDeviceUpdate(u), std::move(extra));
}

}  // namespace pexil::api
