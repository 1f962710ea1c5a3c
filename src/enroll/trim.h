// Trimming white space the way the service's other clients do (Unicode white
// space, not only ASCII).
#pragma once

#include <string_view>

namespace enroll {

// text without the Unicode white space at both ends.
std::string_view trimSpace(std::string_view text);

}  // namespace enroll
