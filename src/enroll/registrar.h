// The two registration calls the sign-in makes, behind an interface so the
// flow can be exercised without the service.
#pragma once

#include "base/result.h"
#include "pexil/models/models.h"

#include <memory>
#include <string>
#include <string_view>

namespace enroll {

class Registrar {
 public:
  virtual ~Registrar() = default;
  virtual base::Result<pexil::models::AccountData> Register(std::string_view model,
                                                            std::string_view locale,
                                                            std::string_view accessJwt) = 0;
  virtual base::Result<pexil::models::AccountData> EnrollKey(std::string_view deviceId,
                                                             std::string_view accessToken,
                                                             std::string_view publicKeyDer,
                                                             std::string_view deviceName) = 0;
};

// The registration API (pexil::api) at its production address.
Registrar& apiRegistrar();

}  // namespace enroll
