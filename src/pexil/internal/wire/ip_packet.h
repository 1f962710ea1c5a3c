// The checks the CONNECT-IP client makes on the IP packets it forwards, and
// the ICMP answer for a packet too large for the tunnel's path. Pure: bytes
// in, a verdict or a packet out; the caller logs and sends.
#pragma once

#include "base/result.h"
#include "pexil/internal/wire/ip_address.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace pexil::internal {

inline constexpr std::size_t kIpv4HeaderSize = 20;
inline constexpr std::size_t kIpv6HeaderSize = 40;
inline constexpr std::uint8_t kProtocolIcmp = 1;
inline constexpr std::uint8_t kProtocolIcmpv6 = 58;

// The MTU the ICMP too-big answers advertise: the IPv6 minimum, which every
// path of the tunnel carries.
inline constexpr std::uint16_t kAdvertisedMtu = 1280;

struct IpHeader {
  std::uint8_t version;    // 4 or 6
  std::size_t headerSize;  // IPv4: from the header length field; IPv6: 40
  IpAddress source;
  IpAddress destination;
  // The upper-layer protocol; for IPv6 the Next Header after any extension
  // headers that lie whole in the packet.
  std::uint8_t protocol;
};

// Reads the fixed header: version 4 or 6 and the whole fixed header (20 or
// 40 bytes; for IPv4 also a header length field between 20 bytes and the
// packet's size). The error's text is the reason to drop the packet.
base::Result<IpHeader> parseIpHeader(std::span<const std::uint8_t> packet);

// Readies an outbound packet in place before it enters the tunnel: checks
// the header, refuses a TTL or hop limit of 1 or 0, else decrements it and,
// for IPv4, recomputes the header checksum. The error's text is the reason
// the packet cannot be proxied; the packet is then left unchanged.
base::Status prepareOutgoingPacket(std::span<std::uint8_t> packet);

// The Internet checksum (RFC 1071) of data, folded and complemented; start
// carries a partial sum such as an IPv6 pseudo-header's.
std::uint16_t internetChecksum(std::span<const std::uint8_t> data, std::uint32_t start = 0);

// The ICMP answer to a packet that the path refused as too large, to be
// delivered back to the local sender: from the packet's destination to its
// source, TTL or hop limit 64, advertising kAdvertisedMtu. IPv4: destination
// unreachable, fragmentation needed (type 3, code 4) quoting up to the first
// 28 bytes of the packet; IPv6: packet too big (type 2) quoting up to the
// first 1232 bytes, so the answer fits in 1280 bytes. Fails with
// parseIpHeader's reason when the packet has no valid header.
base::Result<std::vector<std::uint8_t>> composeTooBigIcmp(std::span<const std::uint8_t> packet);

// The log lines for dropped packets, so every caller writes them alike.
std::string droppedIncomingLine(const base::Error& reason);
std::string droppedOutgoingLine(std::size_t length, const base::Error& reason);

}  // namespace pexil::internal
