// Placeholder until the token check lands.
#include "enroll/enroll.h"

namespace enroll {

base::Status checkToken(std::string_view, const base::Settings&) {
  return base::Error("sign-in is not built yet");
}

}  // namespace enroll
