// Text forms that the log lines and error messages share with the service's
// other clients: Go's %q quoting and Go's short duration form.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace base {

// Double-quoted with backslash escapes: printable UTF-8 stays as it is,
// \a \b \f \n \r \t \v \\ \" by name, other control bytes and invalid UTF-8
// as \xHH, other non-printable code points as \uHHHH or \UHHHHHHHH.
std::string quote(std::string_view text);

// "2s", "300ms", "1m30s", "1h0m0s", "1.5s", "0s", "1µs".
std::string formatDuration(std::chrono::nanoseconds d);

// The C escape that names c: "\\a" "\\b" "\\f" "\\n" "\\r" "\\t" "\\v"; empty
// for any other character.
std::string_view namedEscape(char32_t c);

// Decodes one UTF-8 sequence at text[pos]; returns the code point and sets
// size (1 for an invalid byte, which yields U+FFFD).
char32_t decodeUtf8(std::string_view text, std::size_t pos, std::size_t& size);

}  // namespace base
