// The device registration API client: Register creates a WARP device,
// EnrollKey attaches the device's own ECDSA key and switches it to MASQUE.
//
// Both calls block (libcurl); run them on a base::BlockingPool. Nothing is
// logged here: every failure comes back as an error value. A refusal by the
// service is an error of kind models::kAPIError whose message is
// "API errors: " and the service's messages.
#pragma once

#include "base/result.h"
#include "pexil/models/models.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pexil::api {

// Where the calls go: the program aims at "https://" + registrationHost,
// checked against the system trust store; tests aim a client at a local
// stand-in with its own CA.
struct ApiOptions {
  std::string baseUrl{};  // scheme and authority, no trailing slash
  std::string caFile{};   // PEM bundle to trust instead of the system store; empty: system
  // A service that accepts and never answers, or answers without end, must
  // not hold the sign-in: each call has a total time limit (all redirects,
  // the whole answer) and keeps at most this much of an answer.
  std::chrono::milliseconds timeLimit = std::chrono::seconds(60);
  std::size_t maxAnswer = 1 << 20;
};

base::Result<models::AccountData> Register(const ApiOptions& options, std::string_view model,
                                           std::string_view locale, std::string_view accessJwt);

// publicKeyDer is the device key's DER SubjectPublicKeyInfo (raw bytes);
// an empty deviceName sends no "name".
base::Result<models::AccountData> EnrollKey(const ApiOptions& options, std::string_view deviceId,
                                            std::string_view accessToken,
                                            std::string_view publicKeyDer,
                                            std::string_view deviceName);

// 32 fresh random bytes, standard base64 with padding (44 characters).
base::Result<std::string> GenerateRandomWgPubkey();
// 8 fresh random bytes as 16 lowercase hex digits.
base::Result<std::string> GenerateRandomAndroidSerial();

// The "tos" text for a moment: local time with milliseconds and a numeric
// UTC offset ("+00:00" at UTC, never "Z").
std::string FormatTos(std::int64_t unixMillis);

}  // namespace pexil::api
