// The user-space stack: lwIP with one netif that has no link layer, run on
// the io thread. Its output hook queues whole IP packets for ReadPacket;
// WritePacket feeds packets straight to ip_input.
#include "tunnel/netstack.h"

#include "base/notify.h"
#include "base/task.h"

#include "tunnel/lwip/core.h"
#include "tunnel/lwip/tcp.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace tunnel {
namespace {

namespace asio = boost::asio;

// Outbound packets waiting for ReadPacket. When the ring is full, TCP keeps
// its segments (lwIP retries them once the ring has room again) and other
// packets are dropped, as a NIC drops.
constexpr std::size_t kOutQueuePackets = 512;
// Held-back TCP output resumes once the ring is down to this.
constexpr std::size_t kResumeAt = kOutQueuePackets / 2;

std::mutex gLiveMu;
bool gLive = false;  // a stack exists in this process

void startLwip() {
  static std::once_flag once;
  std::call_once(once, [] { lwip_init(); });
}

base::Error canceledRead() {
  return base::Error("read packet: canceled", &base::kCanceled);
}

class LwipNetstack final : public Netstack, public std::enable_shared_from_this<LwipNetstack> {
 public:
  LwipNetstack(asio::any_io_executor ex, const Options& options)
      : ex_(std::move(ex)),
        options_(options),
        mtu_(static_cast<std::size_t>(options.mtu)),
        timeouts_(std::make_shared<lwip::Timeouts>(ex_)),
        ring_(kOutQueuePackets) {}

  ~LwipNetstack() override {
    lwip::checkStackThread(ex_);
    detach();
    dropQueued();
    timeouts_->stop();
    std::lock_guard live(gLiveMu);
    gLive = false;
  }

  void Close() override {
    lwip::checkStackThread(ex_);
    closed_ = true;
    detach();
    dropQueued();
    outReady_.notifyAll();
  }

  base::Status attach() {
    const auto b = options_.address.to_bytes();
    ip4_addr_t ip, mask, gw;
    IP4_ADDR(&ip, b[0], b[1], b[2], b[3]);
    IP4_ADDR(&mask, 255, 255, 255, 255);
    IP4_ADDR(&gw, 0, 0, 0, 0);
    if (netif_add(&netif_, &ip, &mask, &gw, this, netifInit, ip_input) == nullptr) {
      return base::Error("netstack: lwIP refused the network interface");
    }
    attached_ = true;
    netif_set_default(&netif_);
    netif_set_link_up(&netif_);
    netif_set_up(&netif_);
    timeouts_->reschedule();
    return {};
  }

  asio::awaitable<base::Result<std::size_t>> ReadPacket(std::span<std::uint8_t> buffer) override {
    co_await asio::this_coro::throw_if_cancelled(false);  // see base/task.h
    auto keep = shared_from_this();
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    for (;;) {
      // A cancelled read takes no packet: it belongs to whoever reads next.
      if (state.cancelled() != asio::cancellation_type::none) co_return canceledRead();
      if (closed_) co_return closedError("read packet");
      if (count_ > 0) co_return pop(buffer);
      ++readersWaiting_;
      const bool woken = co_await outReady_.wait();
      --readersWaiting_;
      if (!woken) co_return canceledRead();
    }
  }

  base::Result<std::size_t> TryReadPacket(std::span<std::uint8_t> buffer) override {
    lwip::checkStackThread(ex_);
    if (closed_) return closedError("read packet");
    if (count_ == 0) return std::size_t{0};
    return pop(buffer);
  }

  base::Status WritePacket(std::span<const std::uint8_t> packet) override {
    lwip::checkStackThread(ex_);
    if (closed_) return closedError("write packet");
    if (packet.empty()) return {};  // nothing to deliver; not worth ending a tunnel over
    if (packet.size() > 0xFFFF) {
      return base::Error(
          fmt::format("write packet: {} bytes is more than an IP packet holds", packet.size()));
    }
    // One heap pbuf per packet: TCP keeps received data in the pbufs it came
    // in, so pool-sized pieces would only add chains.
    pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
    if (p == nullptr) return base::Error("write packet: out of memory");
    std::memcpy(p->payload, packet.data(), packet.size());
    // ip_input owns the pbuf whatever it returns; bad packets are dropped there.
    // No timer to move here: the stack never listens, so an inbound segment
    // only moves connections that already keep TCP's timer running.
    ip_input(p, &netif_);
    if (!ackFlushPosted_) {
      ackFlushPosted_ = true;
      asio::post(ex_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->flushAcks();
      });
    }
    return {};
  }

  // The attempt needs nothing of the stack but lwIP itself and its timers.
  asio::awaitable<base::Result<std::unique_ptr<dialer::Connection>>> DialTcp(
      asio::ip::address address, std::uint16_t port, std::chrono::milliseconds timeout) override {
    return lwip::dialTcp(ex_, timeouts_, address, port, timeout);
  }

  // Segments waiting for their retransmission timer, above all the SYNs of
  // connections opened while there was no tunnel, go out now: their first
  // copies were dropped (one of them woke the tunnel), and lwIP's own timer
  // would wait seconds.
  void TunnelUp() override {
    lwip::checkStackThread(ex_);
    if (closed_) return;
    for (tcp_pcb* pcb = tcp_active_pcbs; pcb != nullptr; pcb = pcb->next) {
      if (pcb->unacked == nullptr || tcp_rexmit_rto_prepare(pcb) != ERR_OK) continue;
      pcb->rtime = 0;  // the retransmission timer starts again from this copy
      tcp_output(pcb);
    }
  }

  std::uint64_t DroppedPackets() const override { return dropped_.load(); }

 private:
  static base::Error closedError(std::string_view what) {
    return base::Error(fmt::format("{}: the stack is closed", what), &base::kConnectionClosed);
  }

  // Takes the packet at the head of the ring (there is one).
  base::Result<std::size_t> pop(std::span<std::uint8_t> buffer) {
    pbuf* p = std::exchange(ring_[head_], nullptr);
    const std::size_t length = p->tot_len;
    if (length <= buffer.size()) pbuf_copy_partial(p, buffer.data(), p->tot_len, 0);
    pbuf_free(p);
    head_ = (head_ + 1) % kOutQueuePackets;
    --count_;
    if (heldBack_ && count_ <= kResumeAt) resumeOutput();
    if (count_ > 0 && readersWaiting_ > 0) outReady_.notify();  // another reader's turn
    if (length > buffer.size()) {
      return base::Error(fmt::format("read packet: a {}-byte packet does not fit a {}-byte buffer",
                                     length, buffer.size()));
    }
    return length;
  }

  // Aborts the connections on this address; their error callbacks run here.
  void detach() {
    if (!attached_) return;
    attached_ = false;
    netif_set_down(&netif_);
    netif_remove(&netif_);
  }

  static err_t netifInit(netif* n) {
    auto* self = static_cast<LwipNetstack*>(n->state);
    n->name[0] = 't';
    n->name[1] = 'l';
    n->mtu = static_cast<u16_t>(self->mtu_);
    n->output = output4;
    n->flags = 0;  // no link layer: no ARP, no Ethernet header
    n->hwaddr_len = 0;
    return ERR_OK;
  }

  static err_t output4(netif* n, pbuf* p, const ip4_addr_t*) {
    return static_cast<LwipNetstack*>(n->state)->enqueue(p);
  }

  // Takes a reference and returns at once, never waits: the packet is
  // copied only once, into the reader's buffer. TCP leaves a segment the ring
  // still holds alone when its retransmission comes due (lwIP checks the
  // reference count), so a queued segment never changes under the reader.
  // A full ring answers ERR_MEM: TCP then
  // keeps the segment at the head of its queue and marks the connection,
  // where a dropped segment would cost it a retransmission timeout and its
  // congestion window (a full window leaves in one burst).
  err_t enqueue(pbuf* p) {
    const std::size_t length = p->tot_len;
    if (length > mtu_) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return ERR_OK;
    }
    if (count_ == kOutQueuePackets) {
      heldBack_ = true;
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return ERR_MEM;
    }
    const std::size_t slot = (head_ + count_) % kOutQueuePackets;
    pbuf_ref(p);
    ring_[slot] = p;
    ++count_;
    // A wake-up per packet would cost a lock and a handler each; a reader
    // that is not waiting finds the packet on its own.
    if (readersWaiting_ > 0) outReady_.notify();
    return ERR_OK;
  }

  // The ACKs that in-order segments of this turn's packets owe (see tcp_ack
  // in lwipopts.h): one per connection for the whole batch, unless data
  // going the other way has carried it already.
  void flushAcks() {
    ackFlushPosted_ = false;
    if (closed_) return;
    for (tcp_pcb* pcb = tcp_active_pcbs; pcb != nullptr; pcb = pcb->next) {
      if (!(pcb->flags & TL_TF_ACK_OWED)) continue;
      tcp_clear_flags(pcb, TL_TF_ACK_OWED);
      if (pcb->flags & TF_ACK_DELAY) {
        tcp_ack_now(pcb);
        tcp_output(pcb);
      }
    }
  }

  void dropQueued() {
    for (; count_ > 0; --count_) {
      pbuf_free(std::exchange(ring_[head_], nullptr));
      head_ = (head_ + 1) % kOutQueuePackets;
    }
  }

  // What lwIP could not hand over while the ring was full: segments, and
  // acknowledgements it still owes.
  void resumeOutput() {
    heldBack_ = false;
    for (tcp_pcb* pcb = tcp_active_pcbs; pcb != nullptr && !heldBack_; pcb = pcb->next) {
      if (pcb->flags & (TF_NAGLEMEMERR | TF_ACK_NOW)) tcp_output(pcb);
    }
  }

  asio::any_io_executor ex_;
  Options options_;
  std::size_t mtu_;
  std::shared_ptr<lwip::Timeouts> timeouts_;
  netif netif_{};
  bool attached_ = false;

  // The outbound ring; touched only on the io thread.
  std::vector<pbuf*> ring_;  // kOutQueuePackets references to packets
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  bool ackFlushPosted_ = false;
  bool heldBack_ = false;   // a packet was refused since the ring last had room
  int readersWaiting_ = 0;  // ReadPacket calls parked on outReady_
  bool closed_ = false;
  base::Notify outReady_;
  std::atomic<std::uint64_t> dropped_{0};  // read from anywhere
};

}  // namespace

base::Result<std::shared_ptr<Netstack>> Netstack::Create(asio::any_io_executor ex,
                                                         const Options& options) {
  if (options.address.is_unspecified()) {
    return base::Error("netstack: the tunnel address is unspecified");
  }
  // 576 is the least every IPv4 host must take; lwIP's MTU field is 16 bits.
  if (options.mtu < 576 || options.mtu > 0xFFFF) {
    return base::Error(fmt::format("netstack: MTU {} is out of range", options.mtu));
  }
  {
    std::lock_guard live(gLiveMu);
    if (gLive) {
      return base::Error("netstack: a user-space stack already runs in this process");
    }
    gLive = true;
  }
  lwip::checkStackThread(ex);
  startLwip();
  auto stack = std::make_shared<LwipNetstack>(std::move(ex), options);
  if (auto attached = stack->attach(); !attached) return attached.error();
  return std::shared_ptr<Netstack>(std::move(stack));
}

}  // namespace tunnel
