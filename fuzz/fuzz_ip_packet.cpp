// The CONNECT-IP packet checks on arbitrary packets and control capsule
// values: no crash, and what they produce is well formed.
#include "pexil/internal/wire/datagram.h"
#include "pexil/internal/wire/ip_packet.h"
#include "pexil/internal/wire/ip_routes.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

using namespace pexil::internal;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The packet is prepared in place, so the work is done on a copy and the original stays to compare
// with.
void checkOutgoing(std::span<const std::uint8_t> packet) {
  std::vector<std::uint8_t> p(packet.begin(), packet.end());
  auto header = parseIpHeader(p);
  auto status = prepareOutgoingPacket(p);
  // Byte 8 is the IPv4 TTL and byte 7 the IPv6 hop limit. It must be above 1, since it is lowered
  // by one: 2 goes out as 1, while 1 would become 0 and is refused. These bytes are read after the
  // header has parsed.
  check(status.ok() == (header.ok() && (header->version == 4 ? packet[8] > 1 : packet[7] > 1)));
  if (!status.ok()) {
    // A refused packet must come back unchanged, not half edited.
    check(std::equal(p.begin(), p.end(), packet.begin()));
    return;
  }
  if (header->version == 4) {
    check(p[8] == packet[8] - 1);
    // Summed together with its own checksum field, a correct header gives 0.
    check(internetChecksum(std::span(p).first(header->headerSize)) == 0);
    for (std::size_t i = 0; i < p.size(); ++i) {
      // Bytes 10 and 11 hold the header checksum, which has to follow the new TTL.
      if (i != 8 && i != 10 && i != 11) check(p[i] == packet[i]);
    }
  } else {
    // IPv6 has no header checksum, so the hop limit is the one byte that may differ.
    check(p[7] == packet[7] - 1);
    for (std::size_t i = 0; i < p.size(); ++i) {
      if (i != 7) check(p[i] == packet[i]);
    }
  }
}

void checkIcmp(std::span<const std::uint8_t> packet) {
  auto header = parseIpHeader(packet);
  auto icmp = composeTooBigIcmp(packet);
  // Whether an answer can be made depends on the header parsing, not on the packet being too big.
  check(icmp.ok() == header.ok());
  if (!icmp.ok()) return;
  check(icmp->size() <= kAdvertisedMtu);
  auto answer = parseIpHeader(*icmp);
  check(answer.ok());
  check(answer->source == header->destination && answer->destination == header->source);
  std::span<const std::uint8_t> body = std::span(*icmp).subspan(answer->headerSize);
  if (answer->version == 4) {
    // The answer's IPv4 header is taken as 20 bytes, that is without options.
    check(internetChecksum(std::span(*icmp).first(20)) == 0);
    check(internetChecksum(body) == 0);
  } else {
    // The ICMPv6 checksum also covers a pseudo-header: the length, the protocol number and both
    // addresses, which are bytes 8 to 39 of the answer. Sixteen words of at most 0xffff fit well
    // within 32 bits.
    std::uint32_t pseudo = static_cast<std::uint32_t>(body.size()) + kProtocolIcmpv6;
    for (std::size_t i = 8; i < 40; i += 2) pseudo += ((*icmp)[i] << 8) | (*icmp)[i + 1];
    check(internetChecksum(body, pseudo) == 0);
  }
}

}  // namespace

// Layout: two length bytes, an ADDRESS_ASSIGN value, a ROUTE_ADVERTISEMENT
// value, then the packet.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  if (in.size() < 2) return 0;
  const std::size_t assignLen = std::min<std::size_t>(in[0], in.size() - 2);
  // What the assign value took is subtracted first: with 10 bytes and lengths 4 and 255, the
  // routes get the remaining 4 and the packet is empty.
  const std::size_t routesLen = std::min<std::size_t>(in[1], in.size() - 2 - assignLen);
  auto assignValue = in.subspan(2, assignLen);
  auto routesValue = in.subspan(2 + assignLen, routesLen);
  auto packet = in.subspan(2 + assignLen + routesLen);

  IncomingPacketCheck incoming;
  if (auto assigned = parseAddressAssign(assignValue)) incoming.setAssigned(*assigned);
  if (auto routes = parseRouteAdvertisement(routesValue)) {
    for (std::size_t i = 0; i < routes->size(); ++i) {
      check((*routes)[i].start <= (*routes)[i].end);
      if (i > 0)
        check((*routes)[i - 1].start < (*routes)[i].start ||
              (*routes)[i - 1].protocol < (*routes)[i].protocol);
    }
    incoming.setRoutes(*routes);
  }
  auto verdict = incoming.check(packet);
  // This holds one way: a packet that parses may still be refused for its addresses.
  if (verdict.ok()) check(parseIpHeader(packet).ok());

  checkOutgoing(packet);
  checkIcmp(packet);

  // A context ID takes at least one byte, so the payload is strictly shorter than the input.
  if (auto split = splitContextId(packet)) check(split->payload.size() < packet.size());
  return 0;
}
