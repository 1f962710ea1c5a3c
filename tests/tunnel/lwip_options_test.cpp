// What our lwIP build must hold to: the options the stack's speed and
// memory rest on, and pool buffers large enough for what pbuf_alloc puts
// in them (Debian's build got that wrong and overran the heap).
// lwIP's headers only: glibc's <netinet/tcp.h>, which asio brings in, has a
// TCP_MSS of its own.
#include <lwip/opt.h>
#include <lwip/pbuf.h>

#include <gtest/gtest.h>

#include <cstring>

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

}  // namespace
