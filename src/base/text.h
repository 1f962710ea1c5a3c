// Small text helpers used across the program, written once.
#pragma once

#include <string>
#include <string_view>

namespace base {

// ASCII letters to lower case; every other byte as it is.
char asciiLower(char c);
std::string asciiLower(std::string_view text);

// Equal, or a prefix, regardless of ASCII letter case.
bool equalsIgnoreCase(std::string_view a, std::string_view b);
bool startsWithIgnoreCase(std::string_view text, std::string_view prefix);

// text without the Unicode white space at both ends, as the service's other
// clients trim (Go's strings.TrimSpace); invalid UTF-8 is kept.
std::string_view trimSpace(std::string_view text);

}  // namespace base
