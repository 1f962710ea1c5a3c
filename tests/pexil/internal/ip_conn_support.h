// What the MASQUE connection tests of both transports do with a tunnel:
// read and write one packet, the packet the service must see, and the
// check that closing ends a read that waits.
#pragma once

#include "masque_fixture.h"
#include "pexil/internal/ip_conn.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <optional>

namespace pexil::internal {

// The packet as the service must see it: one hop less (TTL or hop limit),
// an IPv4 header checksum redone.
inline masquetest::Bytes forwarded(masquetest::Bytes packet) {
  if ((packet[0] >> 4) == 4) {
    packet[8] -= 1;
    packet[10] = packet[11] = 0;
    masquetest::put16(packet, 10, internetChecksum(std::span(packet).first(20)));
  } else {
    packet[7] -= 1;
  }
  return packet;
}

inline boost::asio::awaitable<base::Result<masquetest::Bytes>> readOne(IpConn& conn) {
  auto p = co_await conn.ReadPacket();
  if (!p) co_return p.error();
  co_return masquetest::Bytes(p->begin(), p->end());
}

inline boost::asio::awaitable<base::Status> writeOne(IpConn& conn,
                                                     const masquetest::Bytes& packet) {
  masquetest::Bytes buffer = masquetest::withPrefix(packet);
  auto r = co_await conn.WritePacket(buffer, packet.size());
  if (!r) co_return r.error();
  if (!r->empty()) co_return base::Error("unexpected ICMP answer");
  co_return base::Status{};
}

// Close, twice, from another task while a read waits (nothing comes from
// the service unasked): the read ends as closed, and so does a later write.
inline boost::asio::awaitable<void> expectCloseEndsPendingRead(IpConn& conn) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto ex = co_await boost::asio::this_coro::executor;
  std::optional<base::Result<masquetest::Bytes>> read;
  auto reader = [&]() -> boost::asio::awaitable<void> { read.emplace(co_await readOne(conn)); };
  auto closer = [&]() -> boost::asio::awaitable<void> {
    co_await boost::asio::post(ex, boost::asio::use_awaitable);
    conn.Close();
    conn.Close();
  };
  auto both = reader() && closer();
  co_await std::move(both);
  CO_ASSERT_TRUE(read.has_value());
  CO_ASSERT_FALSE(read->ok());
  EXPECT_TRUE(read->error().is(base::kConnectionClosed));
  masquetest::Bytes buffer = masquetest::withPrefix(masquetest::icmpEcho(1, 1, {}));
  auto write = co_await conn.WritePacket(buffer, buffer.size() - 1);
  CO_ASSERT_FALSE(write.ok());
  EXPECT_TRUE(write.error().is(base::kConnectionClosed));
}

}  // namespace pexil::internal
