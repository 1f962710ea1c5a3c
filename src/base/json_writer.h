// JSON output with the escaping the program's files and peers expect:
// standard escapes, plus "<", ">", "&", U+2028 and U+2029 as \u escapes,
// invalid UTF-8 as \ufffd.
#pragma once

#include <string>
#include <string_view>

namespace base {

// The quoted JSON string for text.
std::string jsonString(std::string_view text);

}  // namespace base
