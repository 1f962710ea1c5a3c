/*
 * Parses IP headers, readies outbound packets and builds ICMP too-big answers. Both
 * prepareOutgoingPacket and composeTooBigIcmp start with parseIpHeader, whose length checks make
 * their later fixed-offset accesses valid. Multi-byte fields are written in network byte order,
 * and each checksum is computed over a zeroed checksum field once the bytes it covers are final.
 * Failures come back as reasons that the two log-line functions can wrap.
 */
#include "pexil/internal/wire/ip_packet.h"

#include <fmt/format.h>

#include <algorithm>

namespace pexil::internal {

namespace {

// A 20-byte IPv4 header without options plus 8 bytes of its payload.
constexpr std::size_t kIpv4QuoteLimit = 28;
constexpr std::size_t kIcmpHeaderSize = 8;
// 1280 - 40 - 8 = 1232 bytes.
constexpr std::size_t kIpv6QuoteLimit = kAdvertisedMtu - kIpv6HeaderSize - kIcmpHeaderSize;
constexpr std::uint8_t kAnswerTtl = 64;

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

// The Next Header after the IPv6 extension headers we can walk: hop-by-hop,
// routing, fragment, destination options and authentication. Stops at the
// first header that is not whole in the packet.
std::uint8_t ipv6UpperProtocol(std::span<const std::uint8_t> packet) {
  // Reads byte 6 unchecked, so the caller must have made sure of the 40-byte fixed header;
  // parseIpHeader does.
  std::uint8_t next = packet[6];
  std::size_t at = kIpv6HeaderSize;
  for (;;) {
    std::size_t size;
    if (next == 0 || next == 43 || next == 60) {
      if (packet.size() < at + 2) return next;
      // The length field counts 8-byte units beyond the first, so 0 means 8 bytes. The size is at
      // least 8, so the walk moves forward each round and must end.
      size = (packet[at + 1] + 1) * 8;
    } else if (next == 44) {
      size = 8;
    } else if (next == 51) {
      if (packet.size() < at + 2) return next;
      // The authentication header counts 4-byte units less two: a field of 4 means 24 bytes.
      size = (packet[at + 1] + 2) * 4;
    } else {
      return next;
    }
    if (packet.size() < at + size) return next;
    next = packet[at];
    at += size;
  }
}

}  // namespace

base::Result<IpHeader> parseIpHeader(std::span<const std::uint8_t> p) {
  if (p.empty()) return base::Error("empty packet");
  const int version = p[0] >> 4;
  if (version == 4) {
    if (p.size() < kIpv4HeaderSize) {
      return base::Error(fmt::format("IPv4 packet too short ({} bytes)", p.size()));
    }
    // The low four bits count 32-bit words: 5 gives 20 bytes, the least allowed, and 15 gives 60.
    const std::size_t headerSize = (p[0] & 0x0f) * 4;
    if (headerSize < kIpv4HeaderSize || headerSize > p.size()) {
      return base::Error(fmt::format("invalid IPv4 header length ({} bytes)", headerSize));
    }
    return IpHeader{4, headerSize, IpAddress::fromBytes(p.subspan(12, 4)),
                    IpAddress::fromBytes(p.subspan(16, 4)), p[9]};
  }
  if (version == 6) {
    if (p.size() < kIpv6HeaderSize) {
      return base::Error(fmt::format("IPv6 packet too short ({} bytes)", p.size()));
    }
    return IpHeader{6, kIpv6HeaderSize, IpAddress::fromBytes(p.subspan(8, 16)),
                    IpAddress::fromBytes(p.subspan(24, 16)), ipv6UpperProtocol(p)};
  }
  return base::Error(fmt::format("unknown IP version {}", version));
}

// Adds big-endian 16-bit words, then folds the carries back in. For words ffff and 0002 the sum
// 10001 folds to 0002 and the result is fffd.
std::uint16_t internetChecksum(std::span<const std::uint8_t> data, std::uint32_t start) {
  std::uint64_t sum = start;
  std::size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += (data[i] << 8) | data[i + 1];
  // An odd last byte counts as the high half of a word padded with zero.
  if (i < data.size()) sum += data[i] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

base::Status prepareOutgoingPacket(std::span<std::uint8_t> p) {
  auto header = parseIpHeader(p);
  if (!header) return header.error();
  if (header->version == 4) {
    // Refused before any write, so a packet that fails keeps its bytes.
    if (p[8] <= 1) return base::Error(fmt::format("IPv4 TTL expired (TTL {})", p[8]));
    --p[8];
    // The old checksum must be zeroed first, or it would be summed into the new one. The sum spans
    // headerSize, options included; IPv6 has no header checksum to renew.
    put16(&p[10], 0);
    put16(&p[10], internetChecksum(p.first(header->headerSize)));
  } else {
    if (p[7] <= 1) return base::Error(fmt::format("IPv6 hop limit expired (hop limit {})", p[7]));
    --p[7];
  }
  return {};
}

base::Result<std::vector<std::uint8_t>> composeTooBigIcmp(std::span<const std::uint8_t> p) {
  auto header = parseIpHeader(p);
  if (!header) return header.error();

  if (header->version == 4) {
    const std::size_t quote = std::min(p.size(), kIpv4QuoteLimit);
    // The vector starts zeroed, so fields not set below, the checksums among them, are 0 when the
    // sums are taken.
    std::vector<std::uint8_t> out(kIpv4HeaderSize + kIcmpHeaderSize + quote);
    std::uint8_t* ip = out.data();
    ip[0] = 0x45;
    put16(ip + 2, static_cast<std::uint16_t>(out.size()));
    ip[8] = kAnswerTtl;
    ip[9] = kProtocolIcmp;
    // The addresses are swapped: the answer seems to come from the packet's destination and goes
    // to its source.
    std::copy_n(header->destination.bytes.begin(), 4, ip + 12);
    std::copy_n(header->source.bytes.begin(), 4, ip + 16);
    put16(ip + 10, internetChecksum(std::span(out).first(kIpv4HeaderSize)));

    std::uint8_t* icmp = ip + kIpv4HeaderSize;
    icmp[0] = 3;  // destination unreachable
    icmp[1] = 4;  // fragmentation needed
    put16(icmp + 6, kAdvertisedMtu);
    std::copy_n(p.begin(), quote, icmp + kIcmpHeaderSize);
    // Comes after the quote is copied, since the ICMP checksum covers header and quote alike.
    put16(icmp + 2, internetChecksum(std::span(out).subspan(kIpv4HeaderSize)));
    return out;
  }

  const std::size_t quote = std::min(p.size(), kIpv6QuoteLimit);
  const std::size_t icmpSize = kIcmpHeaderSize + quote;
  std::vector<std::uint8_t> out(kIpv6HeaderSize + icmpSize);
  std::uint8_t* ip = out.data();
  ip[0] = 0x60;
  // The IPv6 payload length leaves out the 40-byte header, unlike the IPv4 total length above.
  put16(ip + 4, static_cast<std::uint16_t>(icmpSize));
  ip[6] = kProtocolIcmpv6;
  ip[7] = kAnswerTtl;
  std::copy_n(header->destination.bytes.begin(), 16, ip + 8);
  std::copy_n(header->source.bytes.begin(), 16, ip + 24);

  std::uint8_t* icmp = ip + kIpv6HeaderSize;
  icmp[0] = 2;  // packet too big
  icmp[1] = 0;
  put16(icmp + 6, kAdvertisedMtu);  // the 32-bit MTU field; its top half stays 0
  std::copy_n(p.begin(), quote, icmp + kIcmpHeaderSize);
  // The pseudo-header (RFC 8200 section 8.1): both addresses, the upper-layer
  // length and the next header value, summed ahead of the message.
  std::uint32_t pseudo = static_cast<std::uint32_t>(icmpSize) + kProtocolIcmpv6;
  // Bytes 8 to 39 are the two addresses just written. Sixteen words of at most ffff plus the small
  // start value fit easily in 32 bits.
  for (std::size_t i = 8; i < 40; i += 2) pseudo += (ip[i] << 8) | ip[i + 1];
  put16(icmp + 2, internetChecksum(std::span(out).subspan(kIpv6HeaderSize), pseudo));
  return out;
}

std::string droppedIncomingLine(const base::Error& reason) {
  return fmt::format("dropping proxied packet: {}", reason.message());
}

std::string droppedOutgoingLine(std::size_t length, const base::Error& reason) {
  return fmt::format("dropping proxied packet ({} bytes) that can't be proxied: {}", length,
                     reason.message());
}

}  // namespace pexil::internal
