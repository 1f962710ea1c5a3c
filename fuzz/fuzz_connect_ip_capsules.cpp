// The CONNECT-IP addressing capsules and the incoming-packet check built on
// them: what parses keeps its promises (prefix lengths within the address,
// ranges ordered and apart), encodes back to a value that parses the same,
// and a packet the check lets through lies inside what was announced.
#include "pexil/internal/wire/ip_packet.h"
#include "pexil/internal/wire/ip_routes.h"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <tuple>
#include <vector>

using namespace pexil::internal;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Writes a QUIC variable-length integer in its shortest form: the top two bits of the first byte
// tell the length of 1, 2, 4 or 8 bytes. 300 is 0x12c and becomes 0x41 0x2c. v must be below 2^62,
// or its top bits would mix with the length bits.
void appendVarint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  if (v < 0x40) {
    out.push_back(static_cast<std::uint8_t>(v));
  } else if (v < 0x4000) {
    out.push_back(static_cast<std::uint8_t>(0x40 | (v >> 8)));
    out.push_back(static_cast<std::uint8_t>(v));
  } else if (v < 0x40000000) {
    for (int i = 3; i >= 0; --i) {
      // Highest byte first, with the length mark on that byte alone: 0x4000 becomes 80 00 40 00.
      out.push_back(static_cast<std::uint8_t>((i == 3 ? 0x80 : 0) | ((v >> (8 * i)) & 0xff)));
    }
  } else {
    for (int i = 7; i >= 0; --i) {
      out.push_back(static_cast<std::uint8_t>((i == 7 ? 0xc0 : 0) | ((v >> (8 * i)) & 0xff)));
    }
  }
}

void appendAddress(std::vector<std::uint8_t>& out, const IpAddress& a) {
  out.push_back(a.version);
  out.insert(out.end(), a.view().begin(), a.view().end());
}

bool sameAssigned(const std::vector<AssignedPrefix>& a, const std::vector<AssignedPrefix>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].requestId != b[i].requestId || a[i].address != b[i].address ||
        a[i].prefixLength != b[i].prefixLength) {
      return false;
    }
  }
  return true;
}

// Order counts: the same ranges listed differently are not the same here.
bool sameRoutes(const std::vector<RouteRange>& a, const std::vector<RouteRange>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].start != b[i].start || a[i].end != b[i].end || a[i].protocol != b[i].protocol) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Input: two length bytes, then the ADDRESS_ASSIGN value, the
// ROUTE_ADVERTISEMENT value and a packet.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::span<const std::uint8_t> in(data + 2, size - 2);
  // Each length is cut to what is left, so a short input still splits: with data[0] at 200 and 10
  // bytes behind the length bytes, the assign value takes all 10 and the routes and the packet are
  // empty.
  const std::size_t na = std::min<std::size_t>(data[0], in.size());
  const auto assignValue = in.first(na);
  in = in.subspan(na);
  const std::size_t nr = std::min<std::size_t>(data[1], in.size());
  const auto routeValue = in.first(nr);
  const auto packet = in.subspan(nr);

  auto assigned = parseAddressAssign(assignValue);
  if (assigned) {
    std::vector<std::uint8_t> again;
    for (const auto& p : *assigned) {
      check(p.address.version == 4 || p.address.version == 6);
      // size() counts bytes, so the bound is 32 bits for IPv4 and 128 for IPv6.
      check(p.prefixLength <= p.address.size() * 8);
      check(p.contains(p.address));
      appendVarint(again, p.requestId);
      appendAddress(again, p.address);
      again.push_back(p.prefixLength);
    }
    // The parsed records are compared and not the bytes, since the input may have spelled a
    // request ID in a longer form than appendVarint writes.
    auto reparsed = parseAddressAssign(again);
    check(reparsed.ok() && sameAssigned(*assigned, *reparsed));
  }

  auto routes = parseRouteAdvertisement(routeValue);
  if (routes) {
    std::vector<std::uint8_t> again;
    for (std::size_t i = 0; i < routes->size(); ++i) {
      const RouteRange& r = (*routes)[i];
      check(r.start.version == r.end.version && r.start <= r.end);
      check(r.contains(r.start) && r.contains(r.end));
      if (i > 0) {
        const RouteRange& prev = (*routes)[i - 1];
        // Ranges are grouped by IP version first and by protocol within it. The tuple holds
        // references into the vector, which stays unchanged while they are compared.
        const auto key = [](const RouteRange& x) { return std::tie(x.start.version, x.protocol); };
        check(key(prev) <= key(r));
        if (key(prev) == key(r)) check(prev.end < r.start);
      }
      appendAddress(again, r.start);
      // The end goes in without a version byte, because the one written with the start covers
      // both.
      again.insert(again.end(), r.end.view().begin(), r.end.view().end());
      again.push_back(r.protocol);
    }
    auto reparsed = parseRouteAdvertisement(again);
    check(reparsed.ok() && sameRoutes(*routes, *reparsed));
  }

  IncomingPacketCheck incoming;
  // A value that did not parse is not handed over, and the matching test below is skipped for it.
  if (assigned) incoming.setAssigned(*assigned);
  if (routes) incoming.setRoutes(*routes);
  if (incoming.check(packet)) {
    auto header = parseIpHeader(packet);
    check(header.ok());
    if (assigned) {
      // Starts false, so a list that parsed but is empty must let no packet through. The
      // destination is held against the assigned prefixes, the source against the routes.
      bool inside = false;
      for (const auto& p : *assigned) inside = inside || p.contains(header->destination);
      check(inside);
    }
    if (routes) {
      bool inside = false;
      // This asks about the address alone; the range's protocol is not compared with the packet's.
      for (const auto& r : *routes) inside = inside || r.contains(header->source);
      check(inside);
    }
  }
  return 0;
}
