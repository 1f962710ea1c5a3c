// An IPv4 or IPv6 address as raw bytes, the way packet headers and
// CONNECT-IP capsules carry it.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace pexil::internal {

struct IpAddress {
  std::uint8_t version = 4;              // 4 or 6
  std::array<std::uint8_t, 16> bytes{};  // an IPv4 address uses the first 4

  std::size_t size() const { return version == 4 ? 4 : 16; }
  std::span<const std::uint8_t> view() const { return {bytes.data(), size()}; }

  // Orders by version, then numerically; what range checks need.
  auto operator<=>(const IpAddress&) const = default;

  static IpAddress fromBytes(std::span<const std::uint8_t> raw);  // 4 or 16 bytes
};

// Dotted decimal for IPv4, RFC 5952 text for IPv6 (hand-written so the
// packet checks need no socket headers).
std::string formatIp(const IpAddress& address);

}  // namespace pexil::internal
