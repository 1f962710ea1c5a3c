/*
 * Connects the Registrar interface to the registration API: a stateless adapter passes each call's
 * arguments and result straight through to pexil::api, and apiRegistrar gives out one shared
 * instance of it.
 */
#include "enroll/registrar.h"

#include "pexil/api/api.h"

namespace enroll {

namespace {

class ApiRegistrar final : public Registrar {
 public:
  base::Result<pexil::models::AccountData> Register(std::string_view model, std::string_view locale,
                                                    std::string_view accessJwt) override {
    return pexil::api::Register(model, locale, accessJwt);
  }
  base::Result<pexil::models::AccountData> EnrollKey(std::string_view deviceId,
                                                     std::string_view accessToken,
                                                     std::string_view publicKeyDer,
                                                     std::string_view deviceName) override {
    return pexil::api::EnrollKey(deviceId, accessToken, publicKeyDer, deviceName);
  }
};

}  // namespace

Registrar& apiRegistrar() {
  // Built on first use, even with concurrent callers; they get a reference and must not delete it.
  static ApiRegistrar registrar;
  return registrar;
}

}  // namespace enroll
