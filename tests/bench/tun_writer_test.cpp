// The stand-ins' TUN writer: every packet reaches the device whole and in
// the order it was queued, whether a flush writes it at once (a few small
// ones), hands it to the thread (a burst), or the writer is destroyed with
// packets still queued. A SOCK_SEQPACKET pair keeps packet boundaries as a
// TUN device does.
#include "tun_writer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <vector>

namespace {

using Packet = std::vector<std::uint8_t>;

class TunWriterTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds_), 0);
    // Room for a whole burst, so no write is refused while nobody reads.
    const int size = 16 << 20;
    setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
  }
  void TearDown() override {
    close(fds_[0]);
    close(fds_[1]);
  }

  // What the device side received, packet by packet, until none comes for a while.
  std::vector<Packet> received(std::size_t expected) {
    std::vector<Packet> out;
    std::uint8_t buf[4096];
    while (out.size() < expected) {
      pollfd p{fds_[1], POLLIN, 0};
      if (poll(&p, 1, 5000) != 1) break;
      const ssize_t n = recv(fds_[1], buf, sizeof buf, 0);
      if (n <= 0) break;
      out.emplace_back(buf, buf + n);
    }
    return out;
  }

  int device() const { return fds_[0]; }

 private:
  int fds_[2] = {-1, -1};
};

std::vector<Packet> makePackets(std::size_t count, std::size_t minSize, std::size_t maxSize,
                                unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<Packet> packets;
  for (std::size_t i = 0; i < count; ++i) {
    Packet p(minSize + gen() % (maxSize - minSize + 1));
    for (auto& b : p) b = static_cast<std::uint8_t>(gen());
    packets.push_back(std::move(p));
  }
  return packets;
}

TEST_F(TunWriterTest, PacketsArriveWholeAndInOrderHoweverTheyAreFlushed) {
  struct Case {
    const char* what;
    std::size_t count, minSize, maxSize, perFlush;
  } cases[] = {
      {"acknowledgements, a few per flush (written at once)", 300, 40, 60, 3},
      {"full packets, bursts per flush (handed to the thread)", 2000, 1200, 1280, 64},
      {"mixed sizes, mixed bursts", 3000, 1, 1500, 17},
      {"more than the thread's queue between flushes", 5000, 1280, 1280, 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto packets = makePackets(c.count, c.minSize, c.maxSize, 7);
    {
      peer::TunWriter writer(device());
      for (std::size_t i = 0; i < packets.size(); ++i) {
        writer.push(packets[i]);
        if ((i + 1) % c.perFlush == 0) writer.flush();
      }
      writer.flush();
      EXPECT_EQ(received(packets.size()), packets);
    }
  }
}

TEST_F(TunWriterTest, WhatIsQueuedAtTheEndIsWrittenBeforeTheWriterGoes) {
  const auto packets = makePackets(500, 1200, 1280, 3);
  {
    peer::TunWriter writer(device());
    for (std::size_t i = 0; i < packets.size(); ++i) {
      writer.push(packets[i]);
      if (i == 99) writer.flush();  // the thread is busy with these as the rest queue up
    }
  }
  EXPECT_EQ(received(packets.size()), packets);
}

}  // namespace
