// The stack's virtual device without a peer: creation rules, what a dial
// puts on the wire, how a dial ends without an answer, cancelling reads,
// odd inbound packets, the bounded outbound queue, and closing.
#include "tunnel/netstack.h"

#include "netstack_support.h"

#include "base/notify.h"
#include "base/task.h"
#include "pexil/internal/ip_conn.h"
#include "pexil/internal/maintain/maintain.h"
#include "support/log_lines.h"
#include "support/tunnel_loop.h"
#include "tunnel/lwip/core.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <array>
#include <future>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>

namespace {

using namespace netstack_test;
using namespace std::chrono_literals;
using asio::ip::make_address_v4;

const auto kTunnelAddress = make_address_v4("172.16.0.2");

std::shared_ptr<tunnel::Netstack> makeStack(IoThreads& io) {
  auto stack = io.call([&] {
    return tunnel::Netstack::Create(io.executor(), {kTunnelAddress, make_address_v4("1.1.1.1")});
  });
  if (!stack) {
    ADD_FAILURE() << stack.error().message();
    return nullptr;
  }
  return io.ownedOnIo(*stack);
}

// An ICMP echo request from 10.200.0.1 to the tunnel address.
std::vector<std::uint8_t> echoRequest(std::uint16_t id, std::uint16_t seq,
                                      std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> p(28 + payload.size());
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[8] = 64;
  p[9] = 1;
  const std::array<std::uint8_t, 8> addrs{10, 200, 0, 1, 172, 16, 0, 2};
  std::copy(addrs.begin(), addrs.end(), p.begin() + 12);
  const std::uint16_t ipSum = checksum({p.data(), 20});
  p[10] = static_cast<std::uint8_t>(ipSum >> 8);
  p[11] = static_cast<std::uint8_t>(ipSum);
  p[20] = 8;  // echo request
  p[24] = static_cast<std::uint8_t>(id >> 8);
  p[25] = static_cast<std::uint8_t>(id);
  p[26] = static_cast<std::uint8_t>(seq >> 8);
  p[27] = static_cast<std::uint8_t>(seq);
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  const std::uint16_t icmpSum = checksum({p.data() + 20, p.size() - 20});
  p[22] = static_cast<std::uint8_t>(icmpSum >> 8);
  p[23] = static_cast<std::uint8_t>(icmpSum);
  return p;
}

// Checks that pkt is the stack's echo reply to echoRequest(id, seq, payload).
void expectEchoReply(std::span<const std::uint8_t> pkt, std::uint16_t id, std::uint16_t seq,
                     std::span<const std::uint8_t> payload) {
  ASSERT_EQ(pkt.size(), 28 + payload.size());
  EXPECT_EQ(pkt[9], 1);
  EXPECT_EQ(be32(&pkt[12]), ipv4(172, 16, 0, 2));
  EXPECT_EQ(be32(&pkt[16]), ipv4(10, 200, 0, 1));
  EXPECT_EQ(pkt[20], 0);  // echo reply
  EXPECT_EQ(be16(&pkt[24]), id);
  EXPECT_EQ(be16(&pkt[26]), seq);
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), pkt.begin() + 28));
  EXPECT_EQ(checksum({pkt.data() + 20, pkt.size() - 20}), 0);
}

base::Result<std::size_t> readPacket(IoThreads& io, tunnel::Netstack& stack,
                                     std::span<std::uint8_t> buf) {
  return io.run(stack.ReadPacket(buf), "an outbound packet");
}

// The next packet off the device, as a TCP segment (nothing when the read
// fails or the packet is no TCP segment).
std::optional<TcpSegment> nextSegment(IoThreads& io, tunnel::Netstack& stack,
                                      std::span<std::uint8_t> buf) {
  auto n = readPacket(io, stack, buf);
  if (!n) return std::nullopt;
  return parseTcp({buf.data(), *n});
}

// A connection the stack dials to 10.9.9.9:45876 and the test accepts by
// hand: the stack's SYN read off the device, a SYN-ACK with sequence number
// 5000, the stack's ACK read back. The peer's next byte is then 5001.
constexpr std::uint32_t kHandPeerIsn = 5000;

struct HandDialled {
  TcpSegment syn;
  std::shared_ptr<dialer::Connection> conn;  // released on the io thread

  // A segment from the peer to the stack's end of this connection.
  std::vector<std::uint8_t> fromPeer(std::uint32_t seq, std::uint32_t ack, std::uint8_t flags,
                                     std::span<const std::uint8_t> payload = {}) const {
    return tcpPacket(ipv4(10, 9, 9, 9), ipv4(172, 16, 0, 2), 45876, syn.srcPort, seq, ack, flags,
                     payload);
  }
};

void dialByHand(IoThreads& io, tunnel::Netstack& stack, std::span<std::uint8_t> buf,
                HandDialled& out) {
  auto dial = asio::co_spawn(io.io(), boxed(stack.DialTcp(make_address_v4("10.9.9.9"), 45876, 60s)),
                             asio::use_future);
  auto syn = nextSegment(io, stack, buf);
  ASSERT_TRUE(syn);
  ASSERT_EQ(syn->flags, TcpSegment::kSyn);
  out.syn = *syn;
  auto synAck = io.call([&] {
    return stack.WritePacket(
        out.fromPeer(kHandPeerIsn, syn->seq + 1, TcpSegment::kSyn | TcpSegment::kAck));
  });
  ASSERT_TRUE(synAck.ok());
  auto handshake = nextSegment(io, stack, buf);
  ASSERT_TRUE(handshake);
  EXPECT_EQ(handshake->flags, TcpSegment::kAck);
  auto conn = IoThreads::waitFor(std::move(dial), "the dial");
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  out.conn = io.ownedOnIo(std::shared_ptr<dialer::Connection>(std::move(*conn)));
}

TEST(NetstackCreate, RejectsBadOptionsAndASecondStack) {
  IoThreads io;
  const auto dns = make_address_v4("1.1.1.1");
  struct Case {
    const char* name;
    tunnel::Netstack::Options options;
  } bad[] = {
      {"unspecified address", {make_address_v4("0.0.0.0"), dns, 1280}},
      {"MTU below IPv4's minimum", {kTunnelAddress, dns, 100}},
      {"MTU past 16 bits", {kTunnelAddress, dns, 70000}},
  };
  for (const auto& c : bad) {
    EXPECT_FALSE(io.call([&] { return tunnel::Netstack::Create(io.executor(), c.options); }).ok())
        << c.name;
  }

  auto first = makeStack(io);
  ASSERT_TRUE(first);
  auto second = io.call([&] {
    return tunnel::Netstack::Create(io.executor(), {kTunnelAddress, dns, 1280});
  });
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "netstack: a user-space stack already runs in this process");

  first.reset();
  EXPECT_TRUE(makeStack(io)) << "a stack can be made again once the old one is gone";
}

// A dial with nobody answering: its SYN is a proper segment from the tunnel
// address, and however the dial ends, the attempt is aborted (RST), not left
// retransmitting.
TEST(NetstackDevice, UnansweredDialEndsAndAbortsItsAttempt) {
  struct Case {
    const char* name;
    std::chrono::milliseconds timeout;
    bool cancel;
    const base::ErrorKind* kind;
  } cases[] = {
      {"time limit", 200ms, false, &base::kTimeout},
      {"cancelled by its task", 60s, true, &base::kCanceled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IoThreads io(1);
    auto stack = makeStack(io);
    ASSERT_TRUE(stack);
    asio::cancellation_signal cancel;
    auto dial = asio::co_spawn(io.io(),
                               boxed(stack->DialTcp(make_address_v4("10.9.9.9"), 45876, c.timeout)),
                               asio::bind_cancellation_slot(cancel.slot(), asio::use_future));

    std::array<std::uint8_t, 1280> buf;
    auto n = readPacket(io, *stack, buf);
    ASSERT_TRUE(n.ok()) << n.error().message();
    auto syn = parseTcp({buf.data(), *n});
    ASSERT_TRUE(syn);
    EXPECT_EQ(syn->flags, TcpSegment::kSyn);
    EXPECT_EQ(syn->src, ipv4(172, 16, 0, 2));
    EXPECT_EQ(syn->dst, ipv4(10, 9, 9, 9));
    EXPECT_EQ(syn->dstPort, 45876);
    EXPECT_EQ(syn->mss, 1280 - 40) << "the MSS must fit the device's MTU";

    if (c.cancel) asio::post(io.io(), [&] { cancel.emit(asio::cancellation_type::terminal); });
    auto result = IoThreads::waitFor(std::move(dial), "the dial to end");
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().is(*c.kind)) << result.error().message();
    EXPECT_EQ(result.error().message().rfind("dial tcp 10.9.9.9:45876: ", 0), 0u)
        << result.error().message();

    bool reset = false;
    for (int i = 0; i < 20 && !reset; ++i) {
      auto m = readPacket(io, *stack, buf);
      ASSERT_TRUE(m.ok()) << m.error().message();
      auto seg = parseTcp({buf.data(), *m});
      reset = seg && seg->srcPort == syn->srcPort && (seg->flags & TcpSegment::kRst);
    }
    EXPECT_TRUE(reset) << "no RST for the abandoned attempt";
  }
}

TEST(NetstackDevice, CancelledReadPacketTakesNoPacket) {
  using namespace asio::experimental::awaitable_operators;
  // One thread, so what runs when is fixed: both readers wait before the
  // packet comes, and the cancellation lands before the woken one runs.
  IoThreads io(1);
  auto stack = makeStack(io);
  ASSERT_TRUE(stack);
  std::array<std::uint8_t, 1280> lostBuf, readerBuf;

  // Losing a race against a timer ends the read with kCanceled.
  auto raced = io.run(
      [&]() -> asio::awaitable<bool> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
        auto r = co_await (stack->ReadPacket(lostBuf) || timer.async_wait(asio::use_awaitable));
        co_return r.index() == 1;
      }(),
      "a read racing a timer");
  EXPECT_TRUE(raced);

  // Two readers wait; a packet wakes the first, which is cancelled before
  // it runs. The packet must reach the second whole, not vanish with the
  // cancelled read.
  asio::cancellation_signal cancel;
  auto first = asio::co_spawn(io.io(), boxed(stack->ReadPacket(lostBuf)),
                              asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  auto second = asio::co_spawn(io.io(), boxed(stack->ReadPacket(readerBuf)), asio::use_future);
  const std::array<std::uint8_t, 5> payload{'h', 'e', 'l', 'l', 'o'};
  asio::post(io.io(), [&] {
    EXPECT_TRUE(stack->WritePacket(echoRequest(7, 1, payload)).ok());
    cancel.emit(asio::cancellation_type::terminal);
  });
  auto firstResult = IoThreads::waitFor(std::move(first), "the cancelled read");
  ASSERT_FALSE(firstResult.ok());
  EXPECT_TRUE(firstResult.error().is(base::kCanceled));
  auto secondResult = IoThreads::waitFor(std::move(second), "the other reader");
  ASSERT_TRUE(secondResult.ok()) << secondResult.error().message();
  expectEchoReply({readerBuf.data(), *secondResult}, 7, 1, payload);
}

TEST(NetstackDevice, TakesOddInboundPacketsAndAnswersPing) {
  IoThreads io;
  auto stack = makeStack(io);
  ASSERT_TRUE(stack);

  struct Case {
    const char* name;
    std::vector<std::uint8_t> packet;
    bool accepted;
  } cases[] = {
      {"empty", {}, true},
      {"not IP at all", std::vector<std::uint8_t>(20, 0xee), true},
      {"IPv4 header longer than the packet", {0x4f, 0, 0, 20, 0, 0, 0, 0, 64, 6}, true},
      {"larger than any IP packet", std::vector<std::uint8_t>(70000, 0x45), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(io.call([&] { return stack->WritePacket(c.packet).ok(); }), c.accepted) << c.name;
  }

  // The stack still works, and a reader whose buffer is too small loses
  // that one packet with an error rather than getting part of it.
  std::vector<std::uint8_t> payload(600);
  std::iota(payload.begin(), payload.end(), std::uint8_t{0});
  ASSERT_TRUE(io.call([&] { return stack->WritePacket(echoRequest(9, 1, payload)).ok(); }));
  std::array<std::uint8_t, 64> small;
  auto tooSmall = readPacket(io, *stack, small);
  EXPECT_FALSE(tooSmall.ok());

  ASSERT_TRUE(io.call([&] { return stack->WritePacket(echoRequest(9, 2, payload)).ok(); }));
  std::array<std::uint8_t, 1280> buf;
  auto n = readPacket(io, *stack, buf);
  ASSERT_TRUE(n.ok()) << n.error().message();
  expectEchoReply({buf.data(), *n}, 9, 2, payload);
}

// Nobody reads the device: the queue keeps a bounded number of packets and
// counts what it refuses, the way a NIC ring does.
TEST(NetstackDevice, FullQueueDropsAndCounts) {
  IoThreads io;
  auto stack = makeStack(io);
  ASSERT_TRUE(stack);
  constexpr int kDials = 600;  // one SYN each, more than the queue holds
  std::vector<std::future<std::optional<base::Result<std::unique_ptr<dialer::Connection>>>>> dials;
  for (int i = 0; i < kDials; ++i) {
    dials.push_back(asio::co_spawn(io.io(),
                                   boxed(stack->DialTcp(make_address_v4("10.9.9.9"), 45876, 500ms)),
                                   asio::use_future));
  }
  for (auto& d : dials) EXPECT_FALSE(IoThreads::waitFor(std::move(d), "a dial").ok());

  EXPECT_GE(stack->DroppedPackets(), std::uint64_t{kDials - 512});
  std::array<std::uint8_t, 1280> buf;
  for (int i = 0; i < 512; ++i) {
    auto n = readPacket(io, *stack, buf);
    ASSERT_TRUE(n.ok()) << "packet " << i << ": " << n.error().message();
    ASSERT_TRUE(parseTcp({buf.data(), *n})) << "packet " << i;
  }
}

// More segments than the ring holds leave in one burst (as a full window
// does): TCP keeps what the ring refused and hands it over as the reader
// makes room, long before lwIP's retransmission timer would.
TEST(NetstackDevice, SegmentsRefusedByAFullQueueFollowOnceThereIsRoom) {
  IoThreads io;
  auto stack = makeStack(io);
  ASSERT_TRUE(stack);
  constexpr int kDials = 600;
  asio::cancellation_signal stops[kDials];
  std::vector<std::future<std::optional<base::Result<std::unique_ptr<dialer::Connection>>>>> dials;
  const auto dialled = std::chrono::steady_clock::now();
  io.call([&] {
    for (int i = 0; i < kDials; ++i) {
      dials.push_back(
          asio::co_spawn(io.io(), boxed(stack->DialTcp(make_address_v4("10.9.9.9"), 45876, 60s)),
                         asio::bind_cancellation_slot(stops[i].slot(), asio::use_future)));
    }
  });

  std::set<std::uint16_t> ports;
  std::array<std::uint8_t, 1280> buf;
  while (ports.size() < kDials) {
    auto n = readPacket(io, *stack, buf);
    ASSERT_TRUE(n.ok()) << n.error().message();
    auto seg = parseTcp({buf.data(), *n});
    ASSERT_TRUE(seg);
    ASSERT_EQ(seg->flags, TcpSegment::kSyn);
    ports.insert(seg->srcPort);
  }
  EXPECT_GE(stack->DroppedPackets(), std::uint64_t{kDials - 512});
  // Not a speed figure: only lwIP's timer would take this long.
  EXPECT_LT(std::chrono::steady_clock::now() - dialled, std::chrono::milliseconds(2500))
      << "refused SYNs waited for lwIP's retransmission timer";

  io.call([&] {
    for (auto& s : stops) s.emit(asio::cancellation_type::terminal);
  });
  for (auto& d : dials) EXPECT_FALSE(IoThreads::waitFor(std::move(d), "a dial").ok());
}

// In-order data that arrives as a batch (the packets of one read from the
// tunnel, fed in one turn of the io thread) is acknowledged once, for all of
// it, when the turn ends. A lone segment keeps its delayed ACK (an answer
// may carry it); the next segment's turn acknowledges both.
TEST(NetstackDevice, InOrderDataIsAcknowledgedOncePerBatch) {
  IoThreads io;
  auto stack = makeStack(io);
  ASSERT_TRUE(stack);
  std::array<std::uint8_t, 1280> buf;
  auto next = [&] { return nextSegment(io, *stack, buf); };
  // Nothing else waits once the turns before this call have run.
  auto nothingMore = [&] { return io.call([&] { return stack->TryReadPacket(buf); }); };

  HandDialled dialled;
  ASSERT_NO_FATAL_FAILURE(dialByHand(io, *stack, buf, dialled));
  const TcpSegment& syn = dialled.syn;
  std::uint32_t peerSeq = kHandPeerIsn + 1;

  const std::vector<std::uint8_t> data(1000, 0x61);
  int lone = 0;
  for (const int batch : {16, 1, 1, 3}) {
    io.call([&] {
      for (int i = 0; i < batch; ++i) {
        auto st =
            stack->WritePacket(dialled.fromPeer(peerSeq, syn.seq + 1, TcpSegment::kAck, data));
        ASSERT_TRUE(st.ok());
        peerSeq += static_cast<std::uint32_t>(data.size());
      }
    });
    if (batch == 1 && ++lone == 1) {
      auto none = nothingMore();
      ASSERT_TRUE(none.ok());
      EXPECT_EQ(*none, 0u) << "a lone segment was acknowledged at once";
      continue;
    }
    auto ack = next();
    ASSERT_TRUE(ack) << "batch of " << batch;
    EXPECT_EQ(ack->flags & TcpSegment::kAck, TcpSegment::kAck);
    EXPECT_EQ(ack->payload, 0u);
    EXPECT_EQ(ack->ack, peerSeq) << "batch of " << batch << ": the ACK covers the whole batch";
    auto more = nothingMore();
    ASSERT_TRUE(more.ok());
    EXPECT_EQ(*more, 0u) << "batch of " << batch << ": one ACK, not one per two segments";
  }
}

// The last segment of pcb's unsent queue, found by walking it; on the io
// thread.
tcp_seg* lastUnsent(const tcp_pcb* pcb) {
  tcp_seg* last = pcb->unsent;
  while (last != nullptr && last->next != nullptr) last = last->next;
  return last;
}

// The unsent queue's tail as lwIP keeps it: either not known (NULL) or the
// queue's last segment, whatever moved segments in and out of the queue.
void expectUnsentTailIsLast(IoThreads& io, tcp_pcb* pcb, const char* when) {
  io.call([&] {
    if (pcb->unsent_tail == nullptr) return;
    EXPECT_EQ(pcb->unsent_tail, lastUnsent(pcb)) << when << ": the unsent queue's tail is stale";
  });
}

// A fast retransmit whose segment cannot go out at once (the device's queue
// is full) leaves it waiting among the unsent ones. When the retransmission
// timer fires before it went out, the oldest unacknowledged segment must
// still be the first sent again: the window after a timeout is one segment,
// and lwIP only looks at the head of what it has to send. Put behind the
// later segments it never went out, and a connection to a peer whose
// receive buffer was full (a window below one segment) hung for good.
TEST(NetstackDevice, ATimeoutAfterAHeldFastRetransmitResendsTheOldestSegmentFirst) {
  IoThreads io;
  auto stack = makeStack(io);
  ASSERT_TRUE(stack);
  std::array<std::uint8_t, 1280> buf;
  HandDialled dialled;
  ASSERT_NO_FATAL_FAILURE(dialByHand(io, *stack, buf, dialled));
  const TcpSegment& syn = dialled.syn;
  const std::uint32_t peerSeq = kHandPeerIsn + 1;
  const auto port = syn.srcPort;
  const auto& conn = dialled.conn;
  auto* pcb = io.call([&] {
    tcp_pcb* found = tcp_active_pcbs;
    while (found != nullptr && found->local_port != port) found = found->next;
    return found;
  });
  ASSERT_NE(pcb, nullptr);

  // The first flight (the initial congestion window), read off the device.
  const std::vector<std::uint8_t> data(8000, 0x62);
  auto wrote = io.run(conn->WriteAll(data), "the write");
  ASSERT_TRUE(wrote.ok()) << wrote.error().message();
  std::vector<TcpSegment> flight;
  for (;;) {
    auto n = io.call([&] { return stack->TryReadPacket(buf); });
    ASSERT_TRUE(n.ok());
    if (*n == 0) break;
    auto seg = parseTcp({buf.data(), *n});
    if (seg && seg->payload > 0) flight.push_back(*seg);
  }
  ASSERT_GE(flight.size(), 2u) << "a flight of one segment leaves nothing behind it";
  const std::uint32_t oldest = flight.front().seq;
  ASSERT_EQ(oldest, syn.seq + 1);

  // Fill the device's queue with echo replies, then duplicate ACKs start a
  // fast retransmit that the full queue refuses.
  const std::vector<std::uint8_t> ping(8, 0x70);
  io.call([&] {
    for (std::uint16_t i = 0; i < 600; ++i)
      ASSERT_TRUE(stack->WritePacket(echoRequest(7, i, ping)).ok());
    // lwIP does not count the first (it takes the peer's window from it).
    for (int i = 0; i < 6 && (pcb->flags & TF_INFR) == 0; ++i) {
      ASSERT_TRUE(stack->WritePacket(dialled.fromPeer(peerSeq, oldest, TcpSegment::kAck)).ok());
    }
  });
  ASSERT_GT(stack->DroppedPackets(), 0u) << "the device's queue never filled";
  const bool held = io.call([&] {
    return (pcb->flags & TF_INFR) != 0 && pcb->unsent != nullptr &&
           lwip_ntohl(pcb->unsent->tcphdr->seqno) == oldest;
  });
  ASSERT_TRUE(held) << "no fast retransmit waiting in the unsent queue";
  expectUnsentTailIsLast(io, pcb, "after the fast retransmit");

  // Waits for lwIP's own retransmission timer (seconds); not measured.
  const auto gaveUp = std::chrono::steady_clock::now() + kPatience;
  while (!io.call([&] { return (pcb->flags & TF_RTO) != 0; })) {
    ASSERT_LT(std::chrono::steady_clock::now(), gaveUp) << "the retransmission timer never fired";
    std::this_thread::sleep_for(20ms);
  }

  // Room in the queue again: what TCP sends first is the oldest segment.
  std::optional<TcpSegment> resent;
  for (;;) {
    auto n = io.call([&] { return stack->TryReadPacket(buf); });
    ASSERT_TRUE(n.ok());
    if (*n == 0) break;
    auto seg = parseTcp({buf.data(), *n});
    if (seg && seg->payload > 0 && !resent) resent = seg;
  }
  ASSERT_TRUE(resent) << "nothing was sent again after the timeout";
  EXPECT_EQ(resent->seq, oldest) << "a later segment went before the oldest unacknowledged one";
  expectUnsentTailIsLast(io, pcb, "after the timeout");

  // More data joins the end of the queue, behind everything sent before.
  const std::uint32_t end = io.call([&] { return pcb->snd_lbb; });
  auto more = io.run(conn->WriteAll(std::vector<std::uint8_t>(3000, 0x63)), "the second write");
  ASSERT_TRUE(more.ok()) << more.error().message();
  expectUnsentTailIsLast(io, pcb, "after the second write");
  const bool appended = io.call([&] {
    const tcp_seg* last = lastUnsent(pcb);
    return last != nullptr && lwip_ntohl(last->tcphdr->seqno) + last->len == end + 3000;
  });
  EXPECT_TRUE(appended) << "the second write is not at the end of the unsent queue";
}

}  // namespace

namespace {

asio::awaitable<base::Result<std::span<const std::uint8_t>>> untilClosed(base::Notify& closed) {
  const bool woken = co_await closed.wait();
  if (!woken) co_return base::Error("canceled", &base::kCanceled);
  co_return pexil::internal::connectionClosedError();
}

// An IP connection whose every write takes the stack down and answers with
// an ICMP packet for the sender, as one too large for the path is answered.
class ClosingConn final : public pexil::internal::IpConn {
 public:
  explicit ClosingConn(std::shared_ptr<tunnel::Netstack> stack) : stack_(std::move(stack)) {}
  asio::awaitable<base::Result<std::span<const std::uint8_t>>> ReadPacket() override {
    return untilClosed(closed_);
  }
  asio::awaitable<base::Result<std::vector<std::uint8_t>>> WritePacket(
      std::span<std::uint8_t> buffer, std::size_t length) override {
    stack_->Close();
    co_return std::vector<std::uint8_t>(buffer.begin() + 1, buffer.begin() + 1 + length);
  }
  void Close() override { closed_.notifyAll(); }

 private:
  std::shared_ptr<tunnel::Netstack> stack_;
  base::Notify closed_;
};

// The tunnel loop over a stack, every connect answered 200 with a handle to
// service. stop() waits for the loop to end: frames still parked in a wait
// would outlive the io_context (and show as leaks).
class RunningLoop {
 public:
  template <typename Conn>
  RunningLoop(IoThreads& io, std::shared_ptr<tunnel::Netstack> stack, std::shared_ptr<Conn> service)
      : io_(io) {
    pexil::internal::MaintainTunnelConfig cfg = tunnelloop::settings(std::move(stack));
    cfg.Connect = [service](const pexil::internal::TlsConfig&, pexil::internal::QuicSettings,
                            const std::optional<pexil::config::EndpointAddress>&,
                            bool) { return answer(service); };
    done_ = asio::co_spawn(io.io(), pexil::internal::MaintainTunnel(std::move(cfg)),
                           asio::bind_cancellation_slot(stop_.slot(), asio::use_future));
  }

  ~RunningLoop() {
    if (done_.valid()) stop();  // a test that gave up early
  }

  void stop() {
    io_.call([&] { stop_.emit(asio::cancellation_type::terminal); });
    IoThreads::waitFor(std::move(done_), "the tunnel loop to end");
  }

 private:
  template <typename Conn>
  static asio::awaitable<pexil::internal::ConnectResult> answer(std::shared_ptr<Conn> service) {
    co_return tunnelloop::connected(std::move(service));
  }

  IoThreads& io_;
  asio::cancellation_signal stop_;  // outlives the loop
  std::future<void> done_;
};

// The stack and the IP connection report a closed end with the one kind the
// tunnel's loop ends a cycle on: a closed stack refusing the ICMP answer
// ends the cycle rather than being logged and passed over.
TEST(NetstackDevice, AClosedStackEndsTheTunnelCycle) {
  testlog::LogLines log;
  IoThreads io;
  auto stack = makeStack(io);
  ASSERT_TRUE(stack);
  RunningLoop loop(io, stack, std::make_shared<ClosingConn>(stack));

  const std::array<std::uint8_t, 4> payload{'p', 'i', 'n', 'g'};
  log.waitFor("Tunnel idle. Waiting for outbound activity before reconnecting...");
  asio::post(io.io(), [&] { EXPECT_TRUE(stack->WritePacket(echoRequest(1, 1, payload)).ok()); });
  log.waitFor("Connected to MASQUE server");
  asio::post(io.io(), [&] { EXPECT_TRUE(stack->WritePacket(echoRequest(1, 2, payload)).ok()); });
  log.waitFor(
      "Tunnel connection lost: connection closed while writing ICMP to TUN device: write packet: "
      "the stack is closed. Reconnecting...");
  EXPECT_EQ(log.count("Error writing ICMP to TUN device: write packet: the stack is closed, "
                      "continuing..."),
            0);

  std::array<std::uint8_t, 1280> buf;
  auto read = io.run(stack->ReadPacket(buf), "a read of the closed stack");
  ASSERT_FALSE(read.ok());
  EXPECT_TRUE(read.error().is(base::kConnectionClosed)) << read.error().message();
  loop.stop();
  io.stop();
}

}  // namespace

namespace {

// The service's side of a tunnel that takes every packet and answers none.
class RecordingConn final : public pexil::internal::IpConn {
 public:
  asio::awaitable<base::Result<std::span<const std::uint8_t>>> ReadPacket() override {
    return untilClosed(closed_);
  }
  asio::awaitable<base::Result<std::vector<std::uint8_t>>> WritePacket(
      std::span<std::uint8_t> buffer, std::size_t length) override {
    {
      std::lock_guard lock(mu_);
      sent_.push_back({std::vector<std::uint8_t>(buffer.begin() + 1, buffer.begin() + 1 + length),
                       std::chrono::steady_clock::now()});
    }
    arrived_.notify();
    co_return std::vector<std::uint8_t>{};
  }
  void Close() override { closed_.notifyAll(); }

  struct Sent {
    std::vector<std::uint8_t> packet;
    std::chrono::steady_clock::time_point at;
  };
  std::optional<Sent> first() {
    std::lock_guard lock(mu_);
    if (sent_.empty()) return std::nullopt;
    return sent_.front();
  }
  base::Notify& arrived() { return arrived_; }

 private:
  base::Notify closed_, arrived_;
  std::mutex mu_;
  std::vector<Sent> sent_;
};

// A connection opened while there is no tunnel: its SYN wakes the tunnel
// and is dropped on purpose. The copy lwIP keeps for retransmission must
// reach the service as soon as the tunnel is up, not when lwIP's own
// retransmission timer fires 3 s after the first copy.
TEST(NetstackDevice, ASynHeldWhileIdleGoesOutWhenTheTunnelComesUp) {
  testlog::LogLines log;
  IoThreads io;
  auto stack = makeStack(io);
  ASSERT_TRUE(stack);
  auto service = std::make_shared<RecordingConn>();
  RunningLoop loop(io, stack, service);
  log.waitFor("Tunnel idle. Waiting for outbound activity before reconnecting...");

  // lwIP sends the first SYN inside DialTcp, before the dial waits.
  const auto dialled = std::chrono::steady_clock::now();
  asio::cancellation_signal stopDial;
  auto dial =
      asio::co_spawn(io.io(), boxed(stack->DialTcp(make_address_v4("10.9.9.9"), 45876, 60s)),
                     asio::bind_cancellation_slot(stopDial.slot(), asio::use_future));
  log.waitFor("Connected to MASQUE server");

  auto sent = io.run(
      [&]() -> asio::awaitable<std::optional<RecordingConn::Sent>> {
        for (;;) {
          if (auto s = service->first()) co_return s;
          const bool woken = co_await service->arrived().wait();
          if (!woken) co_return std::nullopt;
        }
      }(),
      "a packet at the service");
  ASSERT_TRUE(sent);
  auto syn = parseTcp(sent->packet);
  ASSERT_TRUE(syn);
  EXPECT_EQ(syn->flags, TcpSegment::kSyn);
  EXPECT_EQ(syn->dst, ipv4(10, 9, 9, 9));
  EXPECT_EQ(syn->dstPort, 45876);
  // Not a speed figure: only lwIP's timer would take this long.
  EXPECT_LT(sent->at - dialled, std::chrono::milliseconds(2500))
      << "the SYN waited for lwIP's retransmission timer";

  io.call([&] { stopDial.emit(asio::cancellation_type::terminal); });
  EXPECT_FALSE(IoThreads::waitFor(std::move(dial), "the dial").ok());
  loop.stop();
  io.stop();
}

}  // namespace
