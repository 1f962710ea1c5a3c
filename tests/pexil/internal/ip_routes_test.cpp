/*
 * Checks how addresses are written as text, how the capsule values that carry assigned addresses
 * and routes are parsed, and how the parsed lists then filter incoming packets. The parser tests
 * pin the wire format with hex values, good and malformed. The filter tests use an
 * IncomingPacketCheck, which keeps its lists from one packet to the next until they are set again,
 * so the order of calls on one object matters.
 */
#include "pexil/internal/wire/ip_routes.h"

#include "pexil/internal/test_bytes.h"
#include "pexil/internal/wire/ip_packet.h"

#include <gtest/gtest.h>

namespace pexil::internal {
namespace {

using testbytes::Bytes;
using testbytes::concat;
using testbytes::fromHex;

IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  const std::uint8_t raw[] = {a, b, c, d};
  return IpAddress::fromBytes(raw);
}

IpAddress v6(const char* hex) {
  return IpAddress::fromBytes(fromHex(hex));
}

// In 2001:db8:0:0:1:0:0:1 both zero runs have two groups and the first is shortened; in
// 2001:0:0:1:0:0:0:1 the second run has three groups and wins.
TEST(FormatIp, WritesRfc5952Text) {
  const struct {
    IpAddress address;
    const char* text;
  } cases[] = {
      {v4(192, 0, 2, 1), "192.0.2.1"},
      {v4(0, 0, 0, 0), "0.0.0.0"},
      {v6("20010db8000000000000000000000001"), "2001:db8::1"},
      {v6("00000000000000000000000000000000"), "::"},
      {v6("00000000000000000000000000000001"), "::1"},
      {v6("fe800000000000000000000000000000"), "fe80::"},
      {v6("20010db8000000010001000100010001"), "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {v6("20010000000000010000000000000001"), "2001:0:0:1::1"},         // the longer run wins
      {v6("20010db8000000000001000000000001"), "2001:db8::1:0:0:1"},     // the first of equal runs
      {v6("00000000000000000000ffffc0000201"), "::ffff:192.0.2.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatIp(c.address), c.text);
}

// Each entry is a request id, a version byte, the address and a prefix length. The id is a QUIC
// variable-length integer: the top two bits of 41 23 are 01, so it takes two bytes and the other
// 14 bits give 0x123.
TEST(AddressAssign, ParsesPrefixesOfBothVersions) {
  const Bytes value = fromHex(
      "00 04 64600005 20"                              // id 0, 100.96.0.5/32
      "4123 06 fd000000000000000000000000000000 40");  // id 0x123, fd00::/64
  auto got = parseAddressAssign(value);
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].requestId, 0u);
  EXPECT_EQ((*got)[0].address, v4(100, 96, 0, 5));
  EXPECT_EQ((*got)[0].prefixLength, 32);
  EXPECT_EQ((*got)[1].requestId, 0x123u);
  EXPECT_EQ(formatIp((*got)[1].address), "fd00::");
  EXPECT_EQ((*got)[1].prefixLength, 64);
  EXPECT_TRUE(parseAddressAssign({}).ok()) << "an empty list takes every address back";
}

// The lone 40 announces a two-byte id whose second byte is absent. Prefix 0x21 is 33 and 0x81 is
// 129, each one over its version's limit. rfind at position 0 tests how the message starts, so the
// detail after that is left open.
TEST(AddressAssign, RefusesMalformedValues) {
  const struct {
    const char* name;
    const char* hex;
  } cases[] = {
      {"cut in the address", "00 04 646000"},
      {"missing prefix length", "00 04 64600005"},
      {"cut request id", "40"},
      {"IP version 5", "00 05 64600005 20"},
      {"IPv4 prefix 33", "00 04 64600005 21"},
      {"IPv6 prefix 129", "00 06 fd000000000000000000000000000000 81"},
  };
  for (const auto& c : cases) {
    auto got = parseAddressAssign(fromHex(c.hex));
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().message().rfind("connect-ip: malformed ADDRESS_ASSIGN capsule: ", 0), 0u);
  }
}

// An entry is version, first address, last address and protocol, where 0 stands for any. The order
// is by version, then protocol, then address, so the protocol 0 range may cover the TCP ranges
// after it. The two TCP ranges touch without sharing an address and stay separate entries.
TEST(RouteAdvertisement, ParsesOrderedRanges) {
  const Bytes value = fromHex(
      "04 00000000 ffffffff 00"  // all IPv4, any protocol
      "04 0a000000 0a0000ff 06"  // 10.0.0.0-10.0.0.255, TCP
      "04 0a000100 0a0001ff 06"  // 10.0.1.0-10.0.1.255, TCP
      "06 00000000000000000000000000000000 ffffffffffffffffffffffffffffffff 11");
  auto got = parseRouteAdvertisement(value);
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 4u);
  EXPECT_EQ((*got)[1].start, v4(10, 0, 0, 0));
  EXPECT_EQ((*got)[1].end, v4(10, 0, 0, 255));
  EXPECT_EQ((*got)[1].protocol, 6);
  EXPECT_EQ((*got)[3].start.version, 6);
  EXPECT_EQ((*got)[3].protocol, 17);
}

TEST(RouteAdvertisement, RefusesMalformedOrUnorderedRanges) {
  const struct {
    const char* name;
    const char* hex;
  } cases[] = {
      {"truncated", "04 0a000000 0a0000"},
      {"IP version 5", "05 0a000000 0a0000ff 00"},
      {"start after end", "04 0a0000ff 0a000000 00"},
      {"IPv6 before IPv4",
       "06 00000000000000000000000000000000 00000000000000000000000000000001 00"
       "04 0a000000 0a0000ff 00"},
      {"protocols descending", "04 0a000000 0a0000ff 11  04 0b000000 0b0000ff 06"},
      {"starts descending", "04 0b000000 0b0000ff 06  04 0a000000 0a0000ff 06"},
      {"overlapping", "04 0a000000 0a0000ff 06  04 0a0000ff 0a0001ff 06"},
  };
  for (const auto& c : cases) {
    auto got = parseRouteAdvertisement(fromHex(c.hex));
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().message().rfind("connect-ip: malformed ROUTE_ADVERTISEMENT capsule: ", 0),
              0u)
        << got.error().message();
  }
}

// An IPv4 packet of the given protocol from source to 100.96.0.5.
Bytes ipv4From(IpAddress source, std::uint8_t protocol) {
  // The total length 0x18 is 24: the header and 4 zero bytes. The header checksum stays 0, so the
  // packets that pass below show that the check does not verify it.
  Bytes p = fromHex("4500 0018 0000 0000 4000 0000 0000 0000 6460 0005 0000 0000");
  p[9] = protocol;
  std::copy_n(source.bytes.begin(), 4, p.begin() + 12);
  return p;
}

// Before either setter is called, no address or route limits a packet, but its header must still
// be well formed.
TEST(IncomingPacketCheck, PassesEverythingValidUntilTheServiceSaysOtherwise) {
  IncomingPacketCheck check;
  EXPECT_TRUE(check.check(ipv4From(v4(203, 0, 113, 9), 17)).ok());
  auto bad = check.check(fromHex("45"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "IPv4 packet too short (1 bytes)");
}

TEST(IncomingPacketCheck, AppliesAssignedAddressesAndRoutes) {
  IncomingPacketCheck check;
  check.setAssigned(
      *parseAddressAssign(fromHex("00 04 64600005 20  01 06 fd000000000000000000000000000000 40")));
  check.setRoutes(*parseRouteAdvertisement(
      fromHex("04 0a000000 0a0000ff 06"
              "06 20010db8000000000000000000000000 20010db8ffffffffffffffffffffffff 00")));

  Bytes otherDestination = ipv4From(v4(10, 0, 0, 9), 6);
  otherDestination[19] = 6;  // 100.96.0.6
  // IPv6 from 2001:db8::7 to fd00::2 with a hop-by-hop header before TCP.
  Bytes v6tcp = concat({fromHex("6000 0000 0008 0040 20010db8000000000000000000000007"
                                "fd000000000000000000000000000002"),
                        fromHex("0600 0000 0000 0000")});
  // The reason expected for this packet names protocol 6 although its first next-header byte is 0,
  // so the check has to step over the 8-byte extension header to find TCP.
  Bytes v6outside = v6tcp;
  v6outside[8] = 0x30;  // 3001:db8::7
  const struct {
    const char* name;
    Bytes packet;
    const char* reason;  // empty: passes
  } cases[] = {
      {"TCP from a routed source", ipv4From(v4(10, 0, 0, 9), 6), ""},
      {"ICMP ignores the route's protocol", ipv4From(v4(10, 0, 0, 9), kProtocolIcmp), ""},
      {"UDP where only TCP is routed", ipv4From(v4(10, 0, 0, 9), 17),
       "source 10.0.0.9 (protocol 17) is not in an advertised route"},
      {"source outside every range", ipv4From(v4(10, 0, 1, 1), 6),
       "source 10.0.1.1 (protocol 6) is not in an advertised route"},
      {"destination not ours", otherDestination,
       "destination 100.96.0.6 is not an assigned address"},
      {"IPv6 behind an extension header", v6tcp, ""},
      {"IPv6 source outside the range", v6outside,
       "source 3001:db8::7 (protocol 6) is not in an advertised route"},
  };
  for (const auto& c : cases) {
    auto status = check.check(c.packet);
    if (*c.reason == '\0') {
      EXPECT_TRUE(status.ok()) << c.name << ": " << status.error().message();
    } else {
      ASSERT_FALSE(status.ok()) << c.name;
      EXPECT_EQ(status.error().message(), c.reason) << c.name;
    }
  }

  // An empty list set on purpose differs from one that was not set: the packet that passed as the
  // first case is now refused.
  check.setAssigned({});  // the service took every address back
  EXPECT_FALSE(check.check(ipv4From(v4(10, 0, 0, 9), 6)).ok());
}

}  // namespace
}  // namespace pexil::internal
