// What our lwIP build must hold to: the options the stack's speed and
// memory rest on, and pool buffers large enough for what pbuf_alloc puts
// in them (Debian's build got that wrong and overran the heap).
// lwIP's headers only: glibc's <netinet/tcp.h>, which asio brings in, has a
// TCP_MSS of its own.
#include <lwip/inet_chksum.h>
#include <lwip/mem.h>
#include <lwip/opt.h>
#include <lwip/pbuf.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

TEST(LwipBuild, WindowsAndSegmentsSuitALongFatTunnel) {
  EXPECT_EQ(NO_SYS, 1) << "lwIP runs on the io thread, without an OS layer";
  EXPECT_GE(TCP_WND, 2 * 1024 * 1024);
  EXPECT_GE(TCP_SND_BUF, 2 * 1024 * 1024);
  EXPECT_EQ(LWIP_WND_SCALE, 1);
  EXPECT_LE(TCP_WND, 0xFFFF << TCP_RCV_SCALE) << "the scale must be able to announce the window";
  EXPECT_EQ(TCP_MSS, 1280 - 40);
  EXPECT_GE(TCP_SND_QUEUELEN, 2 * (TCP_SND_BUF / TCP_MSS));
  EXPECT_EQ(MEM_LIBC_MALLOC, 1);
  EXPECT_EQ(MEMP_MEM_MALLOC, 1) << "no fixed pools: no cap on connections";
}

// Filled to the last byte: under the address sanitizer an element smaller
// than pbuf_alloc assumes shows as a heap overflow here.
TEST(LwipBuild, PoolBuffersHoldAWholeTunnelPacket) {
  for (const pbuf_layer layer : {PBUF_RAW, PBUF_IP, PBUF_TRANSPORT}) {
    pbuf* p = pbuf_alloc(layer, 1280, PBUF_POOL);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->tot_len, 1280);
    std::size_t filled = 0;
    for (pbuf* q = p; q != nullptr; q = q->next) {
      std::memset(q->payload, 0xab, q->len);
      filled += q->len;
    }
    EXPECT_EQ(filled, 1280u);
    pbuf_free(p);
  }
}

// RFC 1071 as written: 16-bit words in host order from the first byte, an
// odd last byte padded with zero, carries folded back in.
std::uint16_t referenceSum(const std::uint8_t* p, std::size_t len) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < len; i += 2) {
    std::uint16_t w;
    std::memcpy(&w, p + i, 2);
    sum += w;
  }
  if (len % 2 != 0) {
    std::uint8_t last[2] = {p[len - 1], 0};
    std::uint16_t w;
    std::memcpy(&w, last, 2);
    sum += w;
  }
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

// Every length up to a few words past the 16-byte step and every start
// offset within a word, on bytes that make carries (0xff runs) as well as
// random ones; and a jumbo length.
TEST(LwipBuild, ChecksumsMatchTheInternetSumAtAnyLengthAndAlignment) {
  std::mt19937 rng(7);
  for (const bool ones : {false, true}) {
    std::vector<std::uint8_t> data(70000 + 16);
    for (auto& b : data) b = ones ? 0xff : static_cast<std::uint8_t>(rng());
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 70; ++n) lengths.push_back(n);
    lengths.insert(lengths.end(), {1240, 1279, 1280, 65535, 70000});
    for (const std::size_t offset : {0, 1, 2, 3, 5, 8, 13}) {
      for (const std::size_t len : lengths) {
        const std::uint8_t* src = data.data() + offset;
        const std::uint16_t want = referenceSum(src, len);
        EXPECT_EQ(LWIP_CHKSUM(src, static_cast<int>(len)), want)
            << "len " << len << " offset " << offset << " ones " << ones;
        if (len > 0xFFFF) continue;
        std::vector<std::uint8_t> copy(len + 3, 0x5a);
        EXPECT_EQ(LWIP_CHKSUM_COPY(copy.data() + 1, src, static_cast<std::uint16_t>(len)), want)
            << "copy, len " << len << " offset " << offset;
        EXPECT_EQ(0, std::memcmp(copy.data() + 1, src, len)) << "len " << len;
        EXPECT_EQ(copy[0], 0x5a);
        EXPECT_EQ(copy[len + 1], 0x5a) << "the copy ran past its end, len " << len;
      }
    }
  }
}

// Reused packet blocks come back whole and apart: each allocation is
// writable to its last byte without touching another, small and large ones
// alike, and a zeroed allocation is zero even when it reuses a block.
TEST(LwipBuild, HeapBlocksAreReusedWithoutOverlap) {
  for (int round = 0; round < 3; ++round) {
    std::vector<std::pair<std::uint8_t*, std::size_t>> held;
    for (const std::size_t size : {16, 1304, 1520, 1521, 1536, 4000, 64, 1304}) {
      auto* p = static_cast<std::uint8_t*>(mem_malloc(static_cast<mem_size_t>(size)));
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % MEM_ALIGNMENT, 0u);
      std::memset(p, static_cast<int>(held.size() + 1), size);
      held.emplace_back(p, size);
    }
    for (std::size_t i = 0; i < held.size(); ++i) {
      const auto [p, size] = held[i];
      for (std::size_t j = 0; j < size; ++j) {
        ASSERT_EQ(p[j], i + 1) << "block " << i << " byte " << j;
      }
    }
    auto* zeroed = static_cast<std::uint8_t*>(mem_calloc(1, 1304));
    ASSERT_NE(zeroed, nullptr);
    for (std::size_t j = 0; j < 1304; ++j) ASSERT_EQ(zeroed[j], 0) << j;
    mem_free(zeroed);
    for (const auto& [p, size] : held) mem_free(p);
  }
}

}  // namespace
