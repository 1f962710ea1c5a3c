// The local plausibility check of a sign-in token, with the clock passed in
// so it can be checked against any moment.
#pragma once

#include "base/result.h"

#include <cstdint>
#include <string_view>

namespace enroll {

// The checks of checkToken against teamOrigin ("https://" + team + suffix)
// at the Unix second nowUnix. Pure: reads nothing else.
base::Status checkTokenAt(std::string_view token, std::string_view teamOrigin,
                          std::int64_t nowUnix);

}  // namespace enroll
