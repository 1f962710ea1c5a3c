// URL-encoded form data (a POST body of "a=1&b=2"), decoded with the rules
// the browser-side tools of this service expect.
#pragma once

#include "base/result.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ui {

using FormValues = std::vector<std::pair<std::string, std::string>>;

// Decodes text as form data: pieces split at "&", each "key=value" with "+"
// for space and %XX escapes. Fails when any piece holds a bad escape or a
// ";"; empty pieces are skipped. Pure.
base::Result<FormValues> parseForm(std::string_view text);

// The first value given for key, or nothing.
const std::string* firstFormValue(const FormValues& values, std::string_view key);

}  // namespace ui
