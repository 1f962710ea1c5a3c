/*
 * Checks how datagrams are gathered into a batch, sent, and split apart again on receipt. The
 * acceptance rules are tried on a batch alone; the other tests use real loopback sockets. In the
 * full round trip the sender asks accepts before each add, flushes when refused and once more at
 * the end, and the receiving side splits what each receive returned until enough datagrams are in.
 */
#include "platform/udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

namespace {

using platform::DatagramBatch;

std::vector<std::uint8_t> datagram(std::size_t length, std::uint8_t seed) {
  std::vector<std::uint8_t> d(length);
  // The sum wraps at 256: seed 99 gives 99, 106, 113 and so on. Different seeds make mixed-up
  // datagrams of equal size visible.
  for (std::size_t i = 0; i < length; ++i) d[i] = static_cast<std::uint8_t>(seed + i * 7);
  return d;
}

TEST(DatagramBatch, TakesDatagramsOfTheFirstSizeAndOneShorterLast) {
  struct Case {
    const char* name;
    std::vector<std::size_t> before;
    std::size_t next;
    bool accepted;
  };
  // The byte limit cases stay below 64 datagrams so that only the total can decide: 49 * 1200 +
  // 1200 is 60 000 and is taken, 50 * 1200 + 1200 is 61 200 and is not. The count case holds just
  // 6400 bytes.
  const std::vector<Case> cases = {
      {"anything starts a batch", {}, 1400, true},
      {"the same size", {1200, 1200}, 1200, true},
      {"a shorter one", {1200}, 800, true},
      {"nothing after a shorter one", {1200, 800}, 800, false},
      {"a larger one", {1200}, 1201, false},
      {"at most 64 datagrams", std::vector<std::size_t>(DatagramBatch::kMaxPackets, 100), 100,
       false},
      {"up to the byte limit", std::vector<std::size_t>(49, 1200), 1200, true},  // 60 000
      {"not beyond it", std::vector<std::size_t>(50, 1200), 1200, false},
  };
  for (const auto& c : cases) {
    DatagramBatch batch;
    for (std::size_t length : c.before) {
      // The starting state must itself be legal, or the final check would prove nothing.
      ASSERT_TRUE(batch.accepts(length)) << c.name;
      batch.add(datagram(length, 1));
    }
    EXPECT_EQ(batch.accepts(c.next), c.accepted) << c.name;
  }
}

// Two UDP sockets on the loopback: the receiver takes coalesced datagrams.
class UdpLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int* fd : {&sender_, &receiver_}) {
      *fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
      ASSERT_GE(*fd, 0);
      // The port stays 0, so the kernel picks a free one; getsockname below finds out which.
      sockaddr_in any{};
      any.sin_family = AF_INET;
      any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::bind(*fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    }
    socklen_t length = sizeof to_;
    ::getsockname(receiver_, reinterpret_cast<sockaddr*>(&to_), &length);
    // getsockname overwrites the length, so it is set again.
    length = sizeof from_;
    ::getsockname(sender_, reinterpret_cast<sockaddr*>(&from_), &length);
    const int size = 1 << 20;
    ::setsockopt(receiver_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    platform::enableCoalescedReceive(receiver_);
  }
  void TearDown() override {
    ::close(sender_);
    ::close(receiver_);
  }

  // Every datagram that arrives within a second of the last one, as sent.
  std::vector<std::vector<std::uint8_t>> receiveAll(std::size_t expected) {
    // The loop counts datagrams, not receives, since one receive may return several joined
    // together. A timeout or poll error ends it early, and the short result then fails the
    // caller's comparison.
    std::vector<std::vector<std::uint8_t>> got;
    std::vector<std::uint8_t> buffer(65536);
    while (got.size() < expected) {
      pollfd p{receiver_, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) break;
      sockaddr_storage from{};
      // Goes in as the room available and comes back as the address length, hence fresh each
      // round.
      std::size_t fromLength = sizeof from;
      auto r = platform::receiveDatagrams(receiver_, buffer, &from, fromLength);
      EXPECT_TRUE(r) << (r ? "" : r.error().message());
      if (!r) break;
      EXPECT_EQ(fromLength, sizeof(sockaddr_in));
      EXPECT_EQ(reinterpret_cast<sockaddr_in&>(from).sin_port, from_.sin_port);
      // Copied out because the next receive reuses the buffer.
      platform::forEachDatagram(buffer, *r, [&](std::span<std::uint8_t> one) {
        got.emplace_back(one.begin(), one.end());
      });
    }
    return got;
  }

  // -1 until opened: TearDown runs even when SetUp stops at a failed assertion.
  int sender_ = -1, receiver_ = -1;
  sockaddr_in to_{}, from_{};
};

TEST_F(UdpLoopback, ABatchArrivesAsTheDatagramsItWasMadeOf) {
  std::vector<std::vector<std::uint8_t>> sent;
  for (int i = 0; i < 10; ++i) sent.push_back(datagram(1200, static_cast<std::uint8_t>(i)));
  sent.push_back(datagram(333, 99));  // a shorter last one
  sent.push_back(datagram(1, 42));    // starts a batch of its own

  DatagramBatch batch;
  // The first ten and the 333-byte one fit one batch of 12 333 bytes. The 1-byte one is refused
  // after a shorter one, so the loop flushes and starts again; this relies on flush leaving the
  // batch empty.
  for (const auto& d : sent) {
    if (!batch.accepts(d.size())) batch.flush(sender_, &to_, sizeof to_);
    batch.add(d);
  }
  batch.flush(sender_, &to_, sizeof to_);
  EXPECT_TRUE(batch.empty());

  EXPECT_EQ(receiveAll(sent.size()), sent);
}

TEST_F(UdpLoopback, NothingWaitingIsAnEmptyReceiveNotAnError) {
  std::vector<std::uint8_t> buffer(2048);
  sockaddr_storage from{};
  std::size_t fromLength = sizeof from;
  // The socket is non-blocking, so this does not wait for data.
  auto r = platform::receiveDatagrams(receiver_, buffer, &from, fromLength);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bytes, 0u);
}

TEST_F(UdpLoopback, AClearedBatchSendsNothing) {
  DatagramBatch batch;
  batch.add(datagram(100, 1));
  batch.clear();
  EXPECT_TRUE(batch.empty());
  // Were the cleared datagram still sent here, it would arrive first and the comparison below
  // would see 100 bytes instead of 50.
  batch.flush(sender_, &to_, sizeof to_);
  const std::vector<std::uint8_t> last = datagram(50, 3);
  batch.add(last);
  batch.flush(sender_, &to_, sizeof to_);
  EXPECT_EQ(receiveAll(1), std::vector<std::vector<std::uint8_t>>{last});
}

}  // namespace
