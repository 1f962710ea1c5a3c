// TCP connections of the user-space stack over lwIP's raw API.
//
// Everything here runs on the stack's io thread, lwIP's callbacks included
// (they come from inside ip_input, tcp_output or lwIP's timers). Callbacks
// only record what happened and wake the waiting coroutines through
// base::Notify; the coroutines look again when they next run.
#include "base/async_mutex.h"
#include "base/notify.h"
#include "base/task.h"
#include "tunnel/lwip/core.h"
#include "tunnel/lwip/tcp.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <string>

namespace tunnel::lwip {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

std::string endpointText(const asio::ip::address& address, std::uint16_t port) {
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), port);
  return fmt::format("{}:{}", address.to_string(), port);
}

ip_addr_t toLwip(const asio::ip::address_v4& address) {
  const auto b = address.to_bytes();
  ip_addr_t ip{};
  IP_ADDR4(&ip, b[0], b[1], b[2], b[3]);
  return ip;
}

base::Error canceledError(std::string_view what) {
  return base::Error(fmt::format("{}: canceled", what), &base::kCanceled);
}

base::Error closedError(std::string_view what) {
  return base::Error(fmt::format("{}: use of closed connection", what), &base::kConnectionClosed);
}

// An error reported by lwIP's error callback; the pcb is gone by then.
base::Error pcbError(err_t err, bool connected) {
  if (err == ERR_RST) {
    if (!connected) return base::Error("connection refused", &dialer::kConnectionRefused);
    return base::Error("connection reset by peer", &dialer::kConnectionReset);
  }
  if (err == ERR_CLSD) return base::Error("connection closed", &base::kConnectionClosed);
  return base::Error(errText(err), &dialer::kConnectionReset);
}

// Data not yet sent stays below this: lwIP walks its whole unsent queue
// on every write, and what waits for the window does not need to be
// more than a few batches of acknowledgements will let out. Data in
// flight is bounded by the send buffer alone.
constexpr std::size_t kUnsentCap = 256 * 1024;
// For the same walk a writer waits until this much fits (or all it has
// left): an acknowledgement frees a few segments at a time, and a write
// into each small gap cost a walk of the queue per ACK.
constexpr std::size_t kWriteBatch = 64 * 1024;

std::size_t writeRoom(const tcp_pcb* pcb) {
  const std::size_t unsent = pcb->snd_lbb - pcb->snd_nxt;
  const std::size_t unsentRoom = unsent < kUnsentCap ? kUnsentCap - unsent : 0;
  // snd_buf itself: tcp_sndbuf() stops at 64 KiB - 1 with window scaling.
  return std::min<std::size_t>(pcb->snd_buf, unsentRoom);
}

// One connection as both sides see it, touched only on the io thread.
class TcpState : public std::enable_shared_from_this<TcpState> {
 public:
  TcpState() = default;
  ~TcpState() {
    // Only reached once lwIP has let go of the state.
    for (pbuf* p : rx) pbuf_free(p);
  }

  base::Notify readable;       // data, end of data, failure or close
  base::Notify writable;       // connected, send space, failure or close
  base::AsyncMutex writeTurn;  // one WriteAll at a time, each queued whole

  // Tasks parked on readable / writable: the callbacks that come with every
  // segment wake only when somebody waits.
  int readersWaiting = 0;
  int writersWaiting = 0;
  std::size_t writeWant = 0;  // the room a waiting writer needs to go on

  tcp_pcb* pcb = nullptr;
  std::shared_ptr<TcpState> self;  // lwIP's reference while pcb points here
  bool connected = false;
  bool finReceived = false;
  bool sendShut = false;
  bool closed = false;
  std::optional<base::Error> failure;
  std::deque<pbuf*> rx;      // received, not yet read by the application
  std::size_t rxOffset = 0;  // bytes of rx.front() already read

  err_t open(const ip_addr_t& ip, std::uint16_t port) {
    pcb = tcp_new_ip_type(IP_GET_TYPE(&ip));
    if (pcb == nullptr) return ERR_MEM;
    tcp_arg(pcb, this);
    tcp_recv(pcb, onRecv);
    tcp_sent(pcb, onSent);
    tcp_err(pcb, onErr);
    // Relays forward what they read at once; Nagle would hold small answers.
    tcp_nagle_disable(pcb);
    const err_t err = tcp_connect(pcb, &ip, port, onConnected);
    if (err != ERR_OK) {
      tcp_pcb* p = pcb;
      auto keep = detach();
      tcp_abort(p);
      return err;
    }
    self = shared_from_this();
    return ERR_OK;
  }

  // Takes the callbacks off the pcb and forgets it. Returns lwIP's
  // reference so the caller decides when it goes (never mid-member-call).
  [[nodiscard]] std::shared_ptr<TcpState> detach() {
    if (pcb != nullptr) {
      tcp_arg(pcb, nullptr);
      tcp_recv(pcb, nullptr);
      tcp_sent(pcb, nullptr);
      tcp_err(pcb, nullptr);
      pcb = nullptr;
    }
    return std::move(self);
  }

  // Application side.
  void abort() {
    if (pcb == nullptr) return;
    tcp_pcb* p = pcb;
    auto keep = detach();
    tcp_abort(p);
  }

  void close() {
    if (closed) return;
    closed = true;
    if (pcb != nullptr) {
      tcp_pcb* p = pcb;
      const bool established = connected;
      auto keep = detach();
      // tcp_close answers with RST when data is left unread, as a socket
      // does; otherwise lwIP finishes the FIN exchange on its own.
      if (!established || tcp_close(p) != ERR_OK) tcp_abort(p);
    }
    for (pbuf* p : rx) pbuf_free(p);
    rx.clear();
    rxOffset = 0;
    readable.notify();
    writable.notify();
  }

  void shutdownSend() {
    if (closed || sendShut) return;
    sendShut = true;
    if (pcb != nullptr && connected) {
      // After the peer's FIN this moves to LAST_ACK, and lwIP reports the end
      // through onErr with ERR_CLSD; before it, onRecv sees the FIN later.
      tcp_shutdown(pcb, 0, 1);
    }
    writable.notify();
  }

  // Copies queued data to out and reopens the window by as much.
  std::size_t take(std::span<std::uint8_t> out) {
    std::size_t n = 0;
    while (n < out.size() && !rx.empty()) {
      pbuf* p = rx.front();
      const std::size_t avail = p->tot_len - rxOffset;
      const std::size_t chunk = std::min(avail, out.size() - n);
      pbuf_copy_partial(p, out.data() + n, static_cast<u16_t>(chunk), static_cast<u16_t>(rxOffset));
      n += chunk;
      rxOffset += chunk;
      if (rxOffset == p->tot_len) {
        rx.pop_front();
        rxOffset = 0;
        pbuf_free(p);
      }
    }
    if (pcb != nullptr) {
      for (std::size_t left = n; left > 0;) {
        const auto step = static_cast<u16_t>(std::min<std::size_t>(left, 0xFFFF));
        tcp_recved(pcb, step);
        left -= step;
      }
    }
    return n;
  }

 private:
  static err_t onConnected(void* arg, tcp_pcb*, err_t) {
    auto* st = static_cast<TcpState*>(arg);
    st->connected = true;
    st->writable.notify();
    return ERR_OK;
  }

  static err_t onRecv(void* arg, tcp_pcb*, pbuf* p, err_t err) {
    auto* st = static_cast<TcpState*>(arg);
    if (p == nullptr) {
      st->finReceived = true;
      st->readable.notify();
      if (st->sendShut) {
        // Both FINs are out: lwIP parks the pcb in TIME_WAIT and frees it
        // later without any callback, so stop pointing at it now.
        auto keep = st->detach();
      }
      return ERR_OK;
    }
    if (err != ERR_OK) {
      pbuf_free(p);
      return ERR_OK;
    }
    // No cap needed here: lwIP delivers no more than the window, which
    // reopens only as the application reads.
    st->rx.push_back(p);
    if (st->readersWaiting > 0) st->readable.notify();
    return ERR_OK;
  }

  static err_t onSent(void* arg, tcp_pcb* pcb, u16_t) {
    auto* st = static_cast<TcpState*>(arg);
    if (st->writersWaiting > 0 && writeRoom(pcb) >= st->writeWant) st->writable.notify();
    return ERR_OK;
  }

  // lwIP has already freed the pcb.
  static void onErr(void* arg, err_t err) {
    auto* st = static_cast<TcpState*>(arg);
    st->pcb = nullptr;
    // ERR_CLSD after both FINs is the normal end of a half-closed stream.
    if (!(err == ERR_CLSD && st->finReceived)) st->failure = pcbError(err, st->connected);
    st->readable.notify();
    st->writable.notify();
    auto keep = std::move(st->self);
  }
};

class StackConnection final : public dialer::Connection {
 public:
  StackConnection(std::shared_ptr<TcpState> st, asio::any_io_executor ex)
      : st_(std::move(st)), ex_(std::move(ex)) {}
  ~StackConnection() override { Close(); }

  asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<std::uint8_t> buffer) override {
    co_await asio::this_coro::throw_if_cancelled(false);  // see base/task.h
    auto st = st_;  // a Close from another task must not free it under us
    auto read = readSome(*st, buffer);
    co_return co_await std::move(read);
  }

  asio::awaitable<base::Status> WriteAll(std::span<const std::uint8_t> data) override {
    co_await asio::this_coro::throw_if_cancelled(false);  // see base/task.h
    auto st = st_;
    auto write = writeAll(*st, data);
    co_return co_await std::move(write);
  }

  void ShutdownSend() override {
    checkStackThread(ex_);
    st_->shutdownSend();
  }

  void Close() override {
    checkStackThread(ex_);
    st_->close();
  }

 private:
  static asio::awaitable<base::Result<std::size_t>> readSome(TcpState& state,
                                                             std::span<std::uint8_t> buffer) {
    TcpState* st = &state;
    if (buffer.empty()) co_return std::size_t{0};
    for (;;) {
      const bool stopping = co_await base::cancelled();
      if (stopping) co_return canceledError("read");
      if (st->closed) co_return closedError("read");
      if (!st->rx.empty()) {
        const std::size_t n = st->take(buffer);
        if (!st->rx.empty() && st->readersWaiting > 0) st->readable.notify();
        co_return n;
      }
      // What ends the data stays for the next reader too.
      if (st->finReceived) {
        st->readable.notify();
        co_return std::size_t{0};
      }
      if (st->failure) {
        st->readable.notify();
        co_return base::Error::wrap("read: ", *st->failure);
      }
      ++st->readersWaiting;
      const bool woken = co_await st->readable.wait();
      --st->readersWaiting;
      if (!woken) co_return canceledError("read");
    }
  }

  static asio::awaitable<base::Status> writeAll(TcpState& state,
                                                std::span<const std::uint8_t> data) {
    TcpState* st = &state;
    if (data.empty()) co_return base::Status{};
    const bool locked = co_await st->writeTurn.lock();
    if (!locked) co_return canceledError("write");
    struct TurnBack {
      TcpState& st;
      ~TurnBack() { st.writeTurn.unlock(); }
    } turnBack{*st};

    std::size_t done = 0;
    while (done < data.size()) {
      if (st->closed) co_return closedError("write");
      if (st->failure) co_return base::Error::wrap("write: ", *st->failure);
      if (st->sendShut || st->pcb == nullptr) {
        co_return base::Error("write: sending side is shut down", &base::kConnectionClosed);
      }
      // Queue as much as the send buffer takes, then send it in one go.
      bool progressed = false;
      const std::size_t want = std::min(data.size() - done, kWriteBatch);
      while (done < data.size() && (progressed || writeRoom(st->pcb) >= want)) {
        const std::size_t room = writeRoom(st->pcb);
        const std::size_t n = std::min({room, data.size() - done, std::size_t{0xFFFF}});
        if (n == 0) break;
        u8_t flags = TCP_WRITE_FLAG_COPY;
        if (done + n < data.size()) flags |= TCP_WRITE_FLAG_MORE;
        const err_t err = tcp_write(st->pcb, data.data() + done, static_cast<u16_t>(n), flags);
        if (err != ERR_OK) {
          // ERR_MEM with segments in flight only means "wait for acks".
          if (err != ERR_MEM || tcp_sndqueuelen(st->pcb) == 0) {
            co_return base::Error(fmt::format("write: {}", errText(err)));
          }
          break;
        }
        done += n;
        progressed = true;
      }
      tcp_output(st->pcb);
      if (progressed) continue;
      st->writeWant = want;
      ++st->writersWaiting;
      const bool woken = co_await st->writable.wait();
      --st->writersWaiting;
      if (!woken) co_return canceledError("write");
    }
    co_return base::Status{};
  }

  std::shared_ptr<TcpState> st_;
  asio::any_io_executor ex_;
};

asio::awaitable<base::Result<std::unique_ptr<dialer::Connection>>> dialAttempt(
    asio::any_io_executor ex, Timeouts& timeouts, const asio::ip::address& address,
    std::uint16_t port, std::chrono::milliseconds timeout, const std::string& what) {
  // The stack's address is IPv4 only: nothing routes an IPv6 address.
  if (!address.is_v4()) co_return base::Error(fmt::format("{}: {}", what, errText(ERR_RTE)));
  auto st = std::make_shared<TcpState>();
  // Owns the attempt from here on: every way out but success aborts the pcb.
  auto conn = std::make_unique<StackConnection>(st, ex);
  const err_t err = st->open(toLwip(address.to_v4()), port);
  if (err != ERR_OK) co_return base::Error(fmt::format("{}: {}", what, errText(err)));
  timeouts.reschedule();  // the first connection starts TCP's timer

  asio::steady_timer timer(ex, timeout);
  for (;;) {
    if (st->connected) break;
    if (st->failure) co_return base::Error::wrap(what + ": ", *st->failure);
    const bool stopping = co_await base::cancelled();
    if (stopping) co_return canceledError(what);
    auto woken =
        co_await (st->writable.wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (woken.index() == 1) {
      if (std::get<0>(std::get<1>(woken))) co_return canceledError(what);
      if (st->connected) break;
      co_return base::Error(fmt::format("{}: connection timed out", what), &base::kTimeout);
    }
    if (!std::get<0>(woken)) co_return canceledError(what);
  }
  co_return std::unique_ptr<dialer::Connection>(std::move(conn));
}

}  // namespace

asio::awaitable<base::Result<std::unique_ptr<dialer::Connection>>> dialTcp(
    asio::any_io_executor ex, std::shared_ptr<Timeouts> timeouts, asio::ip::address address,
    std::uint16_t port, std::chrono::milliseconds timeout) {
  co_await asio::this_coro::throw_if_cancelled(false);  // see base/task.h
  const std::string what = "dial tcp " + endpointText(address, port);
  auto attempt = dialAttempt(std::move(ex), *timeouts, address, port, timeout, what);
  co_return co_await std::move(attempt);
}

}  // namespace tunnel::lwip
