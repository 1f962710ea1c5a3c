// The two registration calls the sign-in makes, behind an interface so the
// flow can be exercised without the service.
#pragma once

#include "base/result.h"
#include "pexil/api/api.h"
#include "pexil/models/models.h"

#include <string_view>

namespace enroll {

// The calls depend on each other: enroll runs Register first and passes the ID and Token from its
// answer to EnrollKey. An error from either ends the attempt before any configuration is replaced
// or written.
class Registrar {
 public:
  virtual ~Registrar() = default;
  // accessJwt is the sign-in token, which enroll has already trimmed and checked for team and
  // expiry.
  virtual base::Result<pexil::models::AccountData> Register(std::string_view model,
                                                            std::string_view locale,
                                                            std::string_view accessJwt) = 0;
  // accessToken is the Token from Register's answer, not the sign-in token. publicKeyDer is the
  // SubjectPublicKeyInfo encoding; the private half is not part of the call. The endpoint and
  // tunnel addresses that enroll saves come from this answer.
  virtual base::Result<pexil::models::AccountData> EnrollKey(std::string_view deviceId,
                                                             std::string_view accessToken,
                                                             std::string_view publicKeyDer,
                                                             std::string_view deviceName) = 0;
};

// The registration API (pexil::api) at the address options name.
class ApiRegistrar final : public Registrar {
 public:
  // Keeps its own options for both calls; explicit stops an ApiOptions from silently converting to
  // a registrar.
  explicit ApiRegistrar(pexil::api::ApiOptions options) : options_(std::move(options)) {}

  base::Result<pexil::models::AccountData> Register(std::string_view model, std::string_view locale,
                                                    std::string_view accessJwt) override {
    return pexil::api::Register(options_, model, locale, accessJwt);
  }
  base::Result<pexil::models::AccountData> EnrollKey(std::string_view deviceId,
                                                     std::string_view accessToken,
                                                     std::string_view publicKeyDer,
                                                     std::string_view deviceName) override {
    return pexil::api::EnrollKey(options_, deviceId, accessToken, publicKeyDer, deviceName);
  }

 private:
  pexil::api::ApiOptions options_;
};

}  // namespace enroll
