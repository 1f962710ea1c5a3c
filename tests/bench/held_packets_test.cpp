// The benchmark's packet queue: what comes out is what went in, whole and
// in order, however packets wrap around the end of its byte ring, and a
// refusal is counted.
#include "held_packets.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <random>
#include <vector>

namespace {

using Packet = std::vector<std::uint8_t>;

TEST(HeldPackets, WhatComesOutIsWhatWentInAcrossTheRingsEnd) {
  struct Case {
    std::size_t bytes, slots;
  } cases[] = {{8 * 1024, 64}, {4000, 3}, {1501, 128}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bytes << " bytes, " << c.slots << " slots");
    delay::HeldPackets q(c.bytes, c.slots);
    std::deque<Packet> model;
    std::mt19937 gen(11);
    std::uint64_t refused = 0;
    const auto due = delay::Clock::now();
    for (int step = 0; step < 20000; ++step) {
      if (gen() % 2 == 0) {
        Packet p(1 + gen() % 1500);
        for (auto& b : p) b = static_cast<std::uint8_t>(gen());
        const bool wasEmpty = q.empty();
        // Half go in through reserve and commit, as a read from a TUN does.
        bool taken;
        if (gen() % 2 == 0) {
          taken = q.push(p, due);
        } else {
          auto room = q.reserve(1500);
          taken = !room.empty();
          if (taken) {
            std::copy(p.begin(), p.end(), room.begin());
            q.commit(p.size(), due);
          } else {
            q.countDrop();
          }
        }
        if (wasEmpty) {
          ASSERT_TRUE(taken) << "an empty queue refused a packet";
        }
        if (taken) {
          model.push_back(std::move(p));
        } else {
          ++refused;
        }
      } else if (!model.empty()) {
        ASSERT_FALSE(q.empty());
        const auto front = q.front();
        ASSERT_EQ(Packet(front.begin(), front.end()), model.front()) << "step " << step;
        q.pop();
        model.pop_front();
      }
      ASSERT_EQ(q.size(), model.size());
      ASSERT_LE(q.size(), c.slots);
    }
    EXPECT_EQ(q.dropped(), refused);
  }
}

// Packets read from a device: each whole, due after the hold, and one that
// finds the queue full is read all the same (the device must not back up)
// and counted as dropped.
TEST(HeldPackets, HoldFromReadsEachPacketAndDropsWhatDoesNotFit) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, fds), 0);
  const Packet a(300, 0xa1), b(500, 0xb2), c(400, 0xc3);
  for (const Packet* p : {&a, &b, &c}) {
    ASSERT_EQ(write(fds[1], p->data(), p->size()), static_cast<ssize_t>(p->size()));
  }
  delay::HeldPackets q(2048, 2);  // room for two packets
  const auto before = delay::Clock::now();
  const auto hold = std::chrono::milliseconds(50);
  EXPECT_TRUE(q.holdFrom(fds[0], 1500, hold));
  EXPECT_TRUE(q.holdFrom(fds[0], 1500, hold));
  EXPECT_TRUE(q.holdFrom(fds[0], 1500, hold));   // read, and dropped
  EXPECT_FALSE(q.holdFrom(fds[0], 1500, hold));  // nothing more to read
  EXPECT_EQ(q.dropped(), 1u);
  ASSERT_EQ(q.size(), 2u);
  EXPECT_GE(q.frontDue(), before + hold);
  EXPECT_EQ(Packet(q.front().begin(), q.front().end()), a);
  q.pop();
  EXPECT_EQ(Packet(q.front().begin(), q.front().end()), b);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
