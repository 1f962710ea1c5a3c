/*
 * Builds addresses from raw bytes and prints them as text. IPv6 text is made from eight 16-bit
 * groups, with one zero run shortened and IPv4-mapped addresses ending in dotted decimal.
 */
#include "pexil/internal/wire/ip_address.h"

#include <fmt/format.h>

#include <algorithm>

namespace pexil::internal {

IpAddress IpAddress::fromBytes(std::span<const std::uint8_t> raw) {
  IpAddress a;
  // A length other than 4 is taken as IPv6; at most 16 bytes are copied and missing ones stay 0.
  a.version = raw.size() == 4 ? 4 : 6;
  std::copy_n(raw.begin(), std::min<std::size_t>(raw.size(), 16), a.bytes.begin());
  return a;
}

std::string formatIp(const IpAddress& a) {
  if (a.version == 4) {
    return fmt::format("{}.{}.{}.{}", a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]);
  }
  std::array<unsigned, 8> groups{};
  for (int i = 0; i < 8; ++i) groups[i] = (a.bytes[2 * i] << 8) | a.bytes[2 * i + 1];

  // The longest run of two or more zero groups (the first on a tie) becomes "::".
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison keeps the first of two equal runs.
    if (j - i > bestLen && j - i >= 2) bestStart = i, bestLen = j - i;
    i = j;
  }

  // Dotted quad in the last 32 bits for IPv4-mapped addresses.
  const bool mapped = bestStart == 0 && bestLen == 5 && groups[5] == 0xffff;
  std::string out;
  for (int i = 0; i < (mapped ? 6 : 8); ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    // No separator follows "::", which already ends in a colon: 2001:db8:0:0:0:0:0:1 becomes
    // 2001:db8::1.
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  if (mapped)
    out += fmt::format(":{}.{}.{}.{}", a.bytes[12], a.bytes[13], a.bytes[14], a.bytes[15]);
  return out;
}

}  // namespace pexil::internal
