/*
 * Parses the address and route capsules of CONNECT-IP and checks incoming packets against the
 * results. Both parsers read entries through FieldReader until the value is used up, and one bad
 * entry fails the whole capsule. The limits they enforce on prefix lengths and range order are
 * what the later matching builds on. IncomingPacketCheck then tests a packet's destination against
 * the assigned prefixes and its source and protocol against the routes.
 */
#include "pexil/internal/wire/ip_routes.h"

#include "pexil/internal/wire/ip_packet.h"
#include "pexil/internal/wire/varint.h"

#include <fmt/format.h>

#include <tuple>

namespace pexil::internal {

namespace {

// Reads capsule fields front to back; any read past the end marks it cut.
class FieldReader {
 public:
  explicit FieldReader(std::span<const std::uint8_t> in) : in_(in) {}

  bool done() const { return in_.empty(); }

  std::optional<std::uint64_t> varint() {
    // On failure the reader doesn't advance, so callers must test the result before trusting later
    // fields.
    auto v = readVarint(in_);
    if (!v) return std::nullopt;
    in_ = in_.subspan(v->size);
    return v->value;
  }
  std::optional<std::uint8_t> byte() {
    if (in_.empty()) return std::nullopt;
    const std::uint8_t b = in_[0];
    in_ = in_.subspan(1);
    return b;
  }
  std::optional<IpAddress> address(std::uint8_t version) {
    // The version picks the width, so callers refuse values other than 4 and 6 first; otherwise 16
    // bytes would be read.
    const std::size_t n = version == 4 ? 4 : 16;
    if (in_.size() < n) return std::nullopt;
    auto a = IpAddress::fromBytes(in_.first(n));
    in_ = in_.subspan(n);
    return a;
  }

 private:
  std::span<const std::uint8_t> in_;
};

base::Error malformed(std::string_view capsule, std::string_view why) {
  return base::Error(fmt::format("connect-ip: malformed {} capsule: {}", capsule, why));
}

// Route protocol 0 admits every protocol. ICMP and ICMPv6 packets pass whatever protocol the route
// names, so error messages still get through a route limited to, say, TCP.
bool protocolMatches(std::uint8_t routeProtocol, std::uint8_t packetProtocol) {
  return routeProtocol == 0 || routeProtocol == packetProtocol || packetProtocol == kProtocolIcmp ||
         packetProtocol == kProtocolIcmpv6;
}

}  // namespace

// Compares byte by byte under a mask. A /20 checks two full bytes, then the top 4 bits of the
// third with mask f0; a /0 runs no round and accepts any address of the same version.
bool AssignedPrefix::contains(const IpAddress& a) const {
  if (a.version != address.version) return false;
  int bits = prefixLength;
  for (std::size_t i = 0; bits > 0; ++i, bits -= 8) {
    const std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((a.bytes[i] & mask) != (address.bytes[i] & mask)) return false;
  }
  return true;
}

base::Result<std::vector<AssignedPrefix>> parseAddressAssign(std::span<const std::uint8_t> value) {
  constexpr std::string_view kName = "ADDRESS_ASSIGN";
  std::vector<AssignedPrefix> out;
  FieldReader r(value);
  while (!r.done()) {
    const auto requestId = r.varint();
    const auto version = r.byte();
    if (!requestId || !version) return malformed(kName, "truncated entry");
    if (*version != 4 && *version != 6) {
      return malformed(kName, fmt::format("IP version {}", *version));
    }
    const auto address = r.address(*version);
    const auto prefixLength = r.byte();
    if (!address || !prefixLength) return malformed(kName, "truncated entry");
    // The limit is 32 or 128 bits. It also keeps contains() from indexing past the address bytes.
    if (*prefixLength > address->size() * 8) {
      return malformed(kName, fmt::format("prefix length {}", *prefixLength));
    }
    out.push_back({*requestId, *address, *prefixLength});
  }
  return out;
}

base::Result<std::vector<RouteRange>> parseRouteAdvertisement(std::span<const std::uint8_t> value) {
  constexpr std::string_view kName = "ROUTE_ADVERTISEMENT";
  std::vector<RouteRange> out;
  FieldReader r(value);
  while (!r.done()) {
    const auto version = r.byte();
    if (!version) return malformed(kName, "truncated entry");
    if (*version != 4 && *version != 6) {
      return malformed(kName, fmt::format("IP version {}", *version));
    }
    const auto start = r.address(*version);
    const auto end = r.address(*version);
    const auto protocol = r.byte();
    if (!start || !end || !protocol) return malformed(kName, "truncated entry");
    // Equal ends are allowed and make a range of one address.
    if (*end < *start) return malformed(kName, "range start after its end");
    if (!out.empty()) {
      const RouteRange& prev = out.back();
      // Ranges sort by version, then protocol, then address. std::tie holds references, so the key
      // is usable only while the range it was made from lives.
      const auto key = [](const RouteRange& x) { return std::tie(x.start.version, x.protocol); };
      const RouteRange cur{*start, *end, *protocol};
      if (key(cur) < key(prev)) return malformed(kName, "ranges out of order");
      if (key(cur) == key(prev) && cur.start <= prev.end) {
        return malformed(kName, "ranges out of order or overlapping");
      }
    }
    out.push_back({*start, *end, *protocol});
  }
  return out;
}

base::Status IncomingPacketCheck::check(std::span<const std::uint8_t> packet) const {
  auto header = parseIpHeader(packet);
  if (!header) return header.error();
  // An unset list skips its check, while a list that is set but empty refuses every packet; the
  // same holds for the routes below.
  if (assigned_) {
    bool ours = false;
    for (const auto& p : *assigned_) ours = ours || p.contains(header->destination);
    if (!ours) {
      return base::Error(
          fmt::format("destination {} is not an assigned address", formatIp(header->destination)));
    }
  }
  if (routes_) {
    bool routed = false;
    for (const auto& r : *routes_) {
      // One route must match both source and protocol; a source match in one and a protocol match
      // in another don't add up.
      routed =
          routed || (r.contains(header->source) && protocolMatches(r.protocol, header->protocol));
    }
    if (!routed) {
      return base::Error(fmt::format("source {} (protocol {}) is not in an advertised route",
                                     formatIp(header->source), header->protocol));
    }
  }
  return {};
}

}  // namespace pexil::internal
