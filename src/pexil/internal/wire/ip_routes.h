// What the service tells the CONNECT-IP client about addressing (the
// ADDRESS_ASSIGN and ROUTE_ADVERTISEMENT capsules of RFC 9484), and the check
// of incoming packets against it.
#pragma once

#include "base/result.h"
#include "pexil/internal/wire/ip_address.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace pexil::internal {

struct AssignedPrefix {
  std::uint64_t requestId;
  IpAddress address;
  std::uint8_t prefixLength;

  bool contains(const IpAddress& a) const;
};

struct RouteRange {
  IpAddress start;  // same version as end
  IpAddress end;
  std::uint8_t protocol;  // 0: every protocol

  bool contains(const IpAddress& a) const { return start <= a && a <= end; }
};

// The value of an ADDRESS_ASSIGN capsule: the full list of prefixes assigned
// to us. Malformed values (a cut-off entry, an IP version other than 4 or 6,
// a prefix longer than the address) fail; the caller then ends the stream.
base::Result<std::vector<AssignedPrefix>> parseAddressAssign(std::span<const std::uint8_t> value);

// The value of a ROUTE_ADVERTISEMENT capsule: the full list of ranges the
// service routes. Besides the checks above, a range whose start lies after
// its end, and ranges out of order (IPv4 before IPv6, then by protocol, then
// by start address, those of one version and protocol not overlapping) fail.
base::Result<std::vector<RouteRange>> parseRouteAdvertisement(std::span<const std::uint8_t> value);

// Checks packets from the service before they reach the local stack. Each
// list applies once the service has sent it; until then (always over HTTP/2,
// which carries no control capsules) that part of the check passes. The
// owner serialises updates against checks.
class IncomingPacketCheck {
 public:
  // Each capsule replaces the previous list whole.
  void setAssigned(std::vector<AssignedPrefix> prefixes) { assigned_ = std::move(prefixes); }
  void setRoutes(std::vector<RouteRange> routes) { routes_ = std::move(routes); }

  // The packet needs a valid IP header, a destination inside an assigned
  // prefix, and a source inside an advertised range whose protocol matches
  // (ICMP always matches). The error's text is the reason to drop it.
  base::Status check(std::span<const std::uint8_t> packet) const;

 private:
  std::optional<std::vector<AssignedPrefix>> assigned_;
  std::optional<std::vector<RouteRange>> routes_;
};

}  // namespace pexil::internal
