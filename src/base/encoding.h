// base64 and hex with the exact acceptance rules of the service's other
// clients (Go's encoding/base64): hand-written because library decoders
// differ on padding, line ends and white space.
#pragma once

#include "base/result.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base {

using Bytes = std::vector<std::uint8_t>;

// Standard alphabet with padding (RFC 4648 section 4).
std::string base64Encode(std::string_view bytes);
inline std::string base64Encode(const Bytes& b) {
  return base64Encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}
// Padding required; \r and \n are skipped anywhere; anything else fails.
Result<std::string> base64Decode(std::string_view text);

// URL-safe alphabet without padding (RFC 4648 section 5); "=" fails.
std::string base64UrlEncodeRaw(std::string_view bytes);
Result<std::string> base64UrlDecodeRaw(std::string_view text);

inline constexpr char kHexLower[] = "0123456789abcdef";
inline constexpr char kHexUpper[] = "0123456789ABCDEF";

std::string hexEncode(std::string_view bytes);  // lower case

// The value of a hexadecimal digit (either case), or -1.
int hexDigitValue(char c);

// Appends byte as a percent-escape ("%2F"; upper case, as RFC 3986 advises).
void appendPercentEscape(std::string& out, unsigned char byte);

inline std::string_view asText(const Bytes& b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace base
