/*
 * Checks, byte for byte, how an IP packet is changed before it is sent, why one is refused, and
 * which ICMP answer goes back for one that is too big. Packets are built from hex text, handed to
 * the function under test, and mostly compared as hex, so that a mismatch shows the bytes. The
 * tests share no changing state, just a header text and small builders whose addresses and payload
 * patterns the expected answers depend on.
 */
#include "pexil/internal/wire/ip_packet.h"

#include "pexil/internal/test_bytes.h"

#include <gtest/gtest.h>

namespace pexil::internal {
namespace {

using testbytes::Bytes;
using testbytes::concat;
using testbytes::fromHex;
using testbytes::toHex;

// A well-known valid header (UDP 192.168.0.1 -> 192.168.0.199, TTL 64,
// checksum b861); with TTL 63 the right checksum is b961.
const char* const kKnownIpv4 = "4500 0073 0000 4000 4011 b861 c0a8 0001 c0a8 00c7";

// Builds just the 40-byte header, from fd00::2 to 2001:db8::7; the caller appends the payload. The
// too-big answers swap these two addresses and their checksum covers them, so a change here breaks
// the expected bytes there.
Bytes ipv6Header(std::uint8_t nextHeader, std::uint8_t hopLimit, std::size_t payload) {
  Bytes h = fromHex(
      "6000 0000 0000 0000 fd00 0000 0000 0000 0000 0000 0000 0002"
      "2001 0db8 0000 0000 0000 0000 0000 0007");
  h[4] = static_cast<std::uint8_t>(payload >> 8);
  h[5] = static_cast<std::uint8_t>(payload);
  h[6] = nextHeader;
  h[7] = hopLimit;
  return h;
}

Bytes prefix(Bytes b, std::size_t n) {
  b.resize(n);
  return b;
}

// Going from TTL 64 to 63 lowers the word 4011 to 3f11, so the complemented sum rises by 0x0100,
// from b861 to b961. The options case has a header length of 6 words, so its sum runs over 24
// bytes.
TEST(PrepareOutgoing, DecrementsTtlAndFixesTheChecksum) {
  const struct {
    const char* name;
    const char* before;
    const char* after;
  } cases[] = {
      {"known header", kKnownIpv4, "4500 0073 0000 4000 3f11 b961 c0a8 0001 c0a8 00c7"},
      {"TTL 2 is still forwarded", "4500 0073 0000 4000 0211 f661 c0a8 0001 c0a8 00c7",
       "4500 0073 0000 4000 0111 f761 c0a8 0001 c0a8 00c7"},
      {"options are part of the checksum",
       "4600 002c abcd 0000 8006 bfd1 c000 020a 0a00 0021 0101 0101",
       "4600 002c abcd 0000 7f06 c0d1 c000 020a 0a00 0021 0101 0101"},
      // A wrong checksum on the way in is replaced, not carried along.
      {"stale checksum is recomputed", "4500 0073 0000 4000 4011 0000 c0a8 0001 c0a8 00c7",
       "4500 0073 0000 4000 3f11 b961 c0a8 0001 c0a8 00c7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes packet = concat({fromHex(c.before), fromHex("cafe")});  // payload stays untouched
    ASSERT_TRUE(prepareOutgoingPacket(packet).ok());
    EXPECT_EQ(toHex(packet), toHex(concat({fromHex(c.after), fromHex("cafe")})));
  }
}

TEST(PrepareOutgoing, DecrementsIpv6HopLimitOnly) {
  Bytes packet = concat({ipv6Header(17, 64, 4), fromHex("01020304")});
  Bytes want = packet;
  want[7] = 63;
  ASSERT_TRUE(prepareOutgoingPacket(packet).ok());
  EXPECT_EQ(packet, want);
}

// A refusal must leave no trace, so each case compares the buffer with its untouched copy as well
// as the reason. TTL 1 is refused because one hop less would leave 0, while TTL 2 passes in the
// test above.
TEST(PrepareOutgoing, RefusesWhatCannotBeProxiedAndLeavesItAlone) {
  Bytes ttl1 = fromHex(kKnownIpv4), ttl0 = fromHex(kKnownIpv4);
  ttl1[8] = 1;
  ttl0[8] = 0;
  Bytes shortIhl = fromHex(kKnownIpv4), longIhl = fromHex(kKnownIpv4), v5 = fromHex(kKnownIpv4);
  shortIhl[0] = 0x44;
  longIhl[0] = 0x46;  // 24 bytes of header in a 20-byte packet
  v5[0] = 0x55;
  const struct {
    const char* name;
    Bytes packet;
    const char* reason;
  } cases[] = {
      {"empty", {}, "empty packet"},
      {"IPv4 TTL 1", ttl1, "IPv4 TTL expired (TTL 1)"},
      {"IPv4 TTL 0", ttl0, "IPv4 TTL expired (TTL 0)"},
      {"IPv6 hop limit 1", ipv6Header(6, 1, 0), "IPv6 hop limit expired (hop limit 1)"},
      {"IPv6 hop limit 0", ipv6Header(6, 0, 0), "IPv6 hop limit expired (hop limit 0)"},
      {"IPv4 header cut", prefix(fromHex(kKnownIpv4), 19), "IPv4 packet too short (19 bytes)"},
      {"IPv4 header length below 20", shortIhl, "invalid IPv4 header length (16 bytes)"},
      {"IPv4 header length beyond the packet", longIhl, "invalid IPv4 header length (24 bytes)"},
      {"IPv6 header cut", prefix(ipv6Header(6, 9, 0), 39), "IPv6 packet too short (39 bytes)"},
      {"version 5", v5, "unknown IP version 5"},
      {"version 0", Bytes(40, 0), "unknown IP version 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes packet = c.packet;
    auto status = prepareOutgoingPacket(packet);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), c.reason);
    EXPECT_EQ(packet, c.packet);
  }
}

TEST(DroppedPacketLines, AreTheConnectionsLogTexts) {
  EXPECT_EQ(droppedOutgoingLine(84, base::Error("IPv4 TTL expired (TTL 1)")),
            "dropping proxied packet (84 bytes) that can't be proxied: IPv4 TTL expired (TTL 1)");
  EXPECT_EQ(droppedIncomingLine(base::Error("unknown IP version 5")),
            "dropping proxied packet: unknown IP version 5");
}

// The payload patterns below match the script that computed the expected
// answers independently.
Bytes ipv4Udp1400() {
  // Total length 0x0578 is 1400, the 20 header bytes plus 1380 of payload. The payload starts 00
  // 07 0e 15 1c 23 2a 31, which are the last 8 bytes of the quote expected below.
  Bytes p = fromHex("4500 0578 1234 4000 4011 ef04 0a00 0002 c633 6407");
  for (int i = 0; i < 1380; ++i) p.push_back(static_cast<std::uint8_t>(i * 7));
  return p;
}

// total counts the 40 header bytes and must not be below 40, or the unsigned subtraction wraps.
Bytes ipv6Udp(std::size_t total) {
  Bytes p = ipv6Header(17, 64, total - 40);
  for (std::size_t i = 0; i < total - 40; ++i) p.push_back(static_cast<std::uint8_t>(i * 13 + 5));
  return p;
}

// The answer is 20 bytes of IP header, 8 of ICMP and 28 quoted, 56 or 0x38 in all. It travels from
// the refused packet's destination back to its source.
TEST(TooBigIcmp, Ipv4FragmentationNeededByteForByte) {
  auto icmp = composeTooBigIcmp(ipv4Udp1400());
  ASSERT_TRUE(icmp.ok());
  EXPECT_EQ(toHex(*icmp),
            // IPv4 header: 56 bytes, TTL 64, ICMP, 198.51.100.7 -> 10.0.0.2
            "450000380000000040014689c63364070a000002"
            // type 3 code 4, checksum, unused, MTU 1280
            "0304a38b00000500"
            // the first 28 bytes of the refused packet
            "45000578123440004011ef040a000002c633640700070e151c232a31");
}

// A 60-byte packet is quoted whole: 40 + 8 + 60 is 108, with payload length 0x44, or 68. For 1500
// bytes the answer stops at 1280, which leaves 1232 bytes of quote and a payload length of 0x04d8,
// or 1240.
TEST(TooBigIcmp, Ipv6PacketTooBigWithPseudoHeaderChecksum) {
  const struct {
    std::size_t original;
    std::size_t answer;
    const char* head;  // IPv6 header and ICMPv6 header
  } cases[] = {
      {60, 108,
       "6000000000443a4020010db8000000000000000000000007fd000000000000000000000000000002"
       "0200685c00000500"},
      {1500, 1280,
       "6000000004d83a4020010db8000000000000000000000007fd000000000000000000000000000002"
       "02004f5500000500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.original);
    const Bytes original = ipv6Udp(c.original);
    auto icmp = composeTooBigIcmp(original);
    ASSERT_TRUE(icmp.ok());
    ASSERT_EQ(icmp->size(), c.answer);
    EXPECT_EQ(toHex(std::span(*icmp).first(48)), c.head);
    // The quote is the start of the refused packet, as much as fits in 1280.
    EXPECT_TRUE(std::equal(icmp->begin() + 48, icmp->end(), original.begin()));
  }
}

TEST(TooBigIcmp, ShortPacketIsQuotedWholeAndBadHeaderIsRefused) {
  const Bytes small = fromHex(kKnownIpv4);  // 20 bytes, less than the 28 quoted
  auto icmp = composeTooBigIcmp(small);
  ASSERT_TRUE(icmp.ok());
  ASSERT_EQ(icmp->size(), 48u);
  EXPECT_TRUE(std::equal(icmp->begin() + 28, icmp->end(), small.begin()));
  // Summing data that includes its own correct checksum gives 0, so no expected value has to be
  // written down.
  EXPECT_EQ(internetChecksum(std::span(*icmp).subspan(20)), 0) << "ICMP checksum must verify";
  EXPECT_EQ(internetChecksum(std::span(*icmp).first(20)), 0) << "IP checksum must verify";

  auto bad = composeTooBigIcmp(fromHex("7000"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "unknown IP version 7");
}

}  // namespace
}  // namespace pexil::internal
