/*
 * Checks the small functions that place and read the context ID in front of an IP packet. Packet
 * bounds are tested first, then the prefix written into the free byte ahead of the packet, then
 * the reverse split on receipt. Comparing addresses shows that the results are views into the
 * caller's buffer. The last test covers how a closed connection is recognised in a wrapped error.
 */
#include "pexil/internal/wire/datagram.h"

#include "pexil/internal/ip_conn.h"
#include "pexil/internal/test_bytes.h"

#include <gtest/gtest.h>

#include <limits>

namespace pexil::internal {
namespace {

using testbytes::Bytes;
using testbytes::fromHex;

TEST(PacketInBuffer, AcceptsOnlyBoundsInsideTheBuffer) {
  // With these values offset + length wraps around: kHuge + 2 is 1, which looks as if it fits in
  // 10 bytes. The bounds check has to compare without relying on that sum.
  constexpr std::size_t kHuge = std::numeric_limits<std::size_t>::max();
  Bytes buffer(10);
  // An empty packet is allowed right at the end of the buffer, at offset 10, but not one byte
  // beyond it.
  const struct {
    std::size_t offset, length;
    bool ok;
  } cases[] = {
      {0, 10, true},  {1, 9, true},      {10, 0, true},     {11, 0, false},
      {1, 10, false}, {kHuge, 2, false}, {2, kHuge, false}, {kHuge, kHuge, false},
  };
  for (const auto& c : cases) {
    auto got = packetInBuffer(buffer, c.offset, c.length);
    ASSERT_EQ(got.ok(), c.ok) << c.offset << "+" << c.length;
    if (c.ok) {
      EXPECT_EQ(got->data(), buffer.data() + c.offset);
      EXPECT_EQ(got->size(), c.length);
    } else {
      EXPECT_EQ(got.error().message(), "connect-ip: invalid packet bounds");
    }
  }
}

TEST(DatagramWithContextId, WritesThePrefixInPlace) {
  // The ff is the free byte ahead of the packet, which the context ID 0 must overwrite.
  Bytes buffer = fromHex("ff 4500 0014");
  auto datagram = datagramWithContextId(buffer, 1, 4);
  ASSERT_TRUE(datagram.ok());
  EXPECT_EQ(datagram->data(), buffer.data()) << "the packet must not be copied";
  EXPECT_EQ(Bytes(datagram->begin(), datagram->end()), fromHex("00 4500 0014"));

  // With offset 0 there is no byte ahead of the packet for the prefix.
  EXPECT_FALSE(datagramWithContextId(buffer, 0, 4).ok());
  // 2 + 4 is 6 and the buffer has 5 bytes, so this fails on the packet bounds.
  auto outside = datagramWithContextId(buffer, 2, 4);
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().message(), "connect-ip: invalid packet bounds");
}

TEST(SplitContextId, ReadsTheIdAheadOfThePacket) {
  const Bytes zero = fromHex("00 4500");
  auto got = splitContextId(zero);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->contextId, 0u);
  EXPECT_EQ(got->payload.data(), zero.data() + 1);
  EXPECT_EQ(got->payload.size(), 2u);

  // 4001 is a two-byte varint for 1. The input is a temporary that is gone after this statement,
  // so only the ID is read and not the payload view.
  auto other = splitContextId(fromHex("4001 4500"));
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->contextId, 1u);

  EXPECT_FALSE(splitContextId({}).has_value());
  // 40 announces a two-byte varint, and the second byte is absent.
  EXPECT_FALSE(splitContextId(fromHex("40")).has_value());
}

TEST(ConnectionClosed, IsFoundThroughWrapping) {
  const auto wrapped = base::Error::wrap("connection closed while reading from IP connection: ",
                                         connectionClosedError());
  // The kind is carried along when an error is wrapped. The same words in a plain error do not
  // match, because the test looks at the kind and not at the text.
  EXPECT_TRUE(wrapped.is(base::kConnectionClosed));
  EXPECT_FALSE(base::Error("connect-ip: connection closed").is(base::kConnectionClosed));
}

}  // namespace
}  // namespace pexil::internal
