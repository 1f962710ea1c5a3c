#include "pexil/internal/maintain/net_buffer.h"

#include <gtest/gtest.h>

#include <thread>

namespace pexil::internal {
namespace {

TEST(NetBuffer, GetGivesExactlyCapacityBytes) {
  auto pool = NewNetBuffer(1281);
  auto b = pool->Get();
  EXPECT_EQ(b.size(), 1281u);
  EXPECT_EQ(b.capacity(), 1281u);
}

TEST(NetBuffer, PutKeepsOnlyBuffersOfItsCapacity) {
  auto pool = NewNetBuffer(64);
  auto b = pool->Get();
  const auto* memory = b.data();
  b.resize(10);  // a caller that trimmed the view; the capacity is still ours
  pool->Put(std::move(b));
  auto again = pool->Get();
  EXPECT_EQ(again.data(), memory) << "a returned buffer is reused";
  EXPECT_EQ(again.size(), 64u);

  // Larger and smaller capacities; a kept one would come back from Get with
  // a capacity other than 64 (resizing 48 up reallocates to 96).
  for (std::size_t other : {128u, 48u}) {
    std::vector<std::uint8_t> foreign;
    foreign.reserve(other);
    pool->Put(std::move(foreign));
    auto fresh = pool->Get();
    EXPECT_EQ(fresh.capacity(), 64u) << "a buffer of capacity " << other << " must be dropped";
    EXPECT_EQ(fresh.size(), 64u);
  }
}

TEST(NetBufferDeathTest, NonPositiveCapacityStopsTheProcess) {
  EXPECT_DEATH(NewNetBuffer(0), "capacity must be greater than 0");
  EXPECT_DEATH(NewNetBuffer(-1), "capacity must be greater than 0");
}

// Many threads take and return buffers; a buffer handed to two holders at
// once would show up as a foreign mark.
TEST(NetBuffer, NeverHandsOneBufferToTwoHolders) {
  auto pool = NewNetBuffer(256);
  std::atomic<int> clashes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, mark = static_cast<std::uint8_t>(t + 1)] {
      for (int i = 0; i < 20000; ++i) {
        auto b = pool->Get();
        std::fill(b.begin(), b.end(), mark);
        std::this_thread::yield();
        if (std::any_of(b.begin(), b.end(), [&](auto x) { return x != mark; })) ++clashes;
        pool->Put(std::move(b));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(clashes.load(), 0);
}

}  // namespace
}  // namespace pexil::internal
