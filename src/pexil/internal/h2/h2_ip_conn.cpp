#include "pexil/internal/h2/h2_ip_conn.h"

#include "base/log.h"
#include "base/notify.h"
#include "base/quote.h"
#include "base/task.h"
#include "pexil/internal/ip_conn.h"
#include "pexil/internal/spare_copies.h"
#include "pexil/internal/wire/capsule.h"
#include "pexil/internal/wire/datagram.h"
#include "pexil/internal/wire/ip_packet.h"
#include "pexil/internal/wire/ip_routes.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nghttp2/nghttp2.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <optional>
#include <utility>

namespace pexil::internal {

namespace asio = boost::asio;

namespace {

// The response body is taken through the capsule decoder this much at a time.
constexpr std::size_t kBodyReadChunk = 4096;
// Scratch for a stream below that does not lend what it read (TLS does).
constexpr std::size_t kTransportRead = 64 * 1024;
// Frames waiting for the socket beyond this stop new DATA frames, so a slow
// link pushes back on the packet writers instead of growing a buffer.
constexpr std::size_t kPlainHighWater = 256 * 1024;
// Received body bytes handed to nghttp2's flow control in batches.
constexpr std::size_t kCreditBatch = 256 * 1024;
// Packets are framed and written to TLS once the io thread has run what is
// queued on it (the rest of a burst of packets), so a burst costs one DATA
// frame, one send and a few records instead of one of each per packet; what
// fills the records of one send goes at once.
constexpr std::size_t kFlushAtOnce = 64 * 1024;
// Packets waiting to be framed beyond this make their writers wait, so a
// stream that cannot send pushes back on the packet pump.
constexpr std::size_t kQueuedHighWater = 2 * kFlushAtOnce;
// Storage of framed packet copies kept for the next packets: a burst's worth.
constexpr std::size_t kSpareCopies = 128;

// nghttp2 copies names and values (NGHTTP2_NV_FLAG_NONE) when the request
// is submitted, so views of the caller's strings suffice.
void addHeader(std::vector<nghttp2_nv>& nva, std::string_view name, std::string_view value) {
  nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                           reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                           name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
}

// One packet on its way into DATA frames: the capsule header, then a copy
// of the packet.
struct OutPiece {
  CapsuleHeader header;
  std::vector<std::uint8_t> packet;
  std::size_t offset = 0;  // bytes of header + packet already framed
  std::uint64_t seq = 0;
  std::size_t size() const { return header.size() + packet.size(); }
};

class H2Core : public std::enable_shared_from_this<H2Core> {
 public:
  H2Core(asio::any_io_executor executor, std::unique_ptr<ByteStream> stream, std::string authority,
         std::vector<std::pair<std::string, std::string>> headers, H2Liveness liveness)
      : executor_(std::move(executor)),
        stream_(std::move(stream)),
        authority_(std::move(authority)),
        headers_(std::move(headers)),
        liveness_(liveness),
        healthTimer_(executor_) {}
  ~H2Core() {
    if (session_) nghttp2_session_del(session_);
  }

  const asio::any_io_executor& executor() const { return executor_; }
  bool closeRequested = false;

  // Each takes a reference to the core that keeps it alive while it runs.
  asio::awaitable<base::Result<int>> open(std::shared_ptr<H2Core> self);
  asio::awaitable<base::Result<std::span<const std::uint8_t>>> readPacket(
      std::shared_ptr<H2Core> self);
  // A packet taken for sending: the ICMP answer to hand back instead (seq
  // 0, empty when the packet was only dropped), or its place in the queue.
  struct Queued {
    std::vector<std::uint8_t> icmp;
    std::uint64_t seq = 0;
  };
  // Queues the packet without waiting; its writer then waits for room while
  // mustWait(seq) holds.
  base::Result<Queued> queuePacket(std::span<std::uint8_t> buffer, std::size_t length);
  bool mustWait(std::uint64_t seq) const;
  asio::awaitable<base::Result<std::vector<std::uint8_t>>> waitFramed(std::shared_ptr<H2Core> self,
                                                                      std::uint64_t seq);
  void closeLocal();

 private:
  // nghttp2 callbacks; user_data is the core.
  static ssize_t onSend(nghttp2_session*, const std::uint8_t* data, std::size_t length, int,
                        void* user);
  static int onSendData(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd,
                        std::size_t length, nghttp2_data_source*, void* user);
  static ssize_t onReadBody(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t length,
                            std::uint32_t* flags, nghttp2_data_source*, void* user);
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                      std::uint8_t, void* user);
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int onDataChunk(nghttp2_session*, std::uint8_t, std::int32_t streamId,
                         const std::uint8_t* data, std::size_t length, void* user);
  static int onStreamClose(nghttp2_session*, std::int32_t streamId, std::uint32_t errorCode,
                           void* user);

  asio::awaitable<void> readerLoop(std::shared_ptr<H2Core> self);
  asio::awaitable<void> writerLoop(std::shared_ptr<H2Core> self);
  asio::awaitable<void> healthLoop(std::shared_ptr<H2Core> self);

  void frame();
  void pump();
  void pumpSoon();
  void pumpLater();
  void flush();
  void appendPlain(std::span<const std::uint8_t> bytes);
  void frameQueued(std::size_t length);
  void forget(std::uint64_t seq);
  void credit(std::size_t consumed);
  void end(base::Error cause);
  base::Error closedError() const;
  std::size_t pendingPlain() const { return plain_.size() - plainStart_; }

  asio::any_io_executor executor_;
  std::unique_ptr<ByteStream> stream_;
  const std::string authority_;
  const std::vector<std::pair<std::string, std::string>> headers_;
  nghttp2_session* session_ = nullptr;
  std::int32_t streamId_ = -1;

  // The answer head.
  int pendingStatus_ = 0;
  int status_ = 0;
  bool responseDone_ = false;

  // Outgoing: packets not yet framed, and frames not yet taken by TLS.
  std::deque<OutPiece> outQueue_;
  std::size_t queuedBytes_ = 0;
  std::uint64_t queuedSeq_ = 0;
  std::uint64_t framedSeq_ = 0;
  bool bodyFinished_ = false;
  std::vector<std::uint8_t> plain_;
  std::size_t plainStart_ = 0;
  bool flushPosted_ = false;
  bool pumpPosted_ = false;
  SpareCopies spare_{kSpareCopies};  // packet copies' storage, for reuse

  // Incoming: the reader loop appends to incoming_; readPacket works through
  // reading_, so a packet it returns stays put until the next call.
  std::vector<std::uint8_t> incoming_;
  std::vector<std::uint8_t> reading_;
  std::size_t readPos_ = 0;
  CapsuleDecoder decoder_;
  IncomingPacketCheck incomingCheck_;
  std::size_t creditPending_ = 0;

  std::optional<base::Error> ended_;  // why the tunnel is over
  bool localClosed_ = false;

  // The path check (H2Liveness): when bytes last came, when we last sent a
  // packet (or the request), when the unanswered PING went.
  using Clock = std::chrono::steady_clock;
  const H2Liveness liveness_;
  asio::steady_timer healthTimer_;
  Clock::time_point lastReceived_ = Clock::now();
  Clock::time_point lastSent_ = Clock::now();
  std::optional<Clock::time_point> pingSent_;

  // Each wakes every task waiting on it; they look again at what they wait for.
  base::Notify dataEvent_;    // body bytes arrived, the answer came, or the tunnel ended
  base::Notify progress_;     // queued packets were framed
  base::Notify writerEvent_;  // frames wait for a writable transport
};

asio::awaitable<base::Result<int>> H2Core::open([[maybe_unused]] std::shared_ptr<H2Core> self) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_option* option = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0 || nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    co_return base::Error("http2: out of memory");
  }
  nghttp2_session_callbacks_set_send_callback(callbacks, &H2Core::onSend);
  nghttp2_session_callbacks_set_send_data_callback(callbacks, &H2Core::onSendData);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &H2Core::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &H2Core::onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &H2Core::onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &H2Core::onStreamClose);
  // Window updates follow what readPacket has taken, so an unread backlog
  // pushes back on the service instead of growing without bound.
  nghttp2_option_set_no_auto_window_update(option, 1);
  const int rv = nghttp2_session_client_new2(&session_, callbacks, this, option);
  nghttp2_session_callbacks_del(callbacks);
  nghttp2_option_del(option);
  if (rv != 0) co_return base::Error(fmt::format("http2: {}", nghttp2_strerror(rv)));

  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kH2StreamWindow)},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kH2ConnectionWindow);

  std::vector<nghttp2_nv> nva;
  addHeader(nva, ":method", "CONNECT");
  addHeader(nva, ":authority", authority_);
  for (const auto& [name, value] : headers_) addHeader(nva, name, value);

  nghttp2_data_provider body{};
  body.source.ptr = this;
  body.read_callback = &H2Core::onReadBody;
  streamId_ = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &body, this);
  if (streamId_ < 0) co_return base::Error(fmt::format("http2: {}", nghttp2_strerror(streamId_)));

  base::spawn(executor_, "http/2 reader", readerLoop(shared_from_this()));
  base::spawn(executor_, "http/2 writer", writerLoop(shared_from_this()));
  // The request counts as sent: a service that goes quiet after the
  // handshake is checked like a path that did.
  lastSent_ = Clock::now();
  base::spawn(executor_, "http/2 path check", healthLoop(shared_from_this()));
  pump();

  while (!responseDone_ && !ended_) {
    const bool woken = co_await dataEvent_.wait();
    if (!woken) {
      closeLocal();
      co_return base::Error("connect-ip: canceled", &base::kCanceled);
    }
  }
  if (!responseDone_) co_return *ended_;
  co_return status_;
}

asio::awaitable<base::Result<std::span<const std::uint8_t>>> H2Core::readPacket(
    [[maybe_unused]] std::shared_ptr<H2Core> self) {
  for (;;) {
    if (localClosed_ || closeRequested) co_return connectionClosedError();
    while (readPos_ < reading_.size()) {
      const std::size_t chunk = std::min(kBodyReadChunk, reading_.size() - readPos_);
      auto step = decoder_.next(std::span<const std::uint8_t>(reading_).subspan(readPos_, chunk));
      if (!step) {
        end(step.error());
        co_return closedError();
      }
      readPos_ += step->consumed;
      credit(step->consumed);
      if (!step->capsule) continue;
      const auto packet = step->capsule->value;
      if (auto st = incomingCheck_.check(packet); !st) {
        base::logLine(droppedIncomingLine(st.error()));
        continue;
      }
      co_return packet;
    }
    if (!incoming_.empty()) {
      reading_.clear();
      std::swap(reading_, incoming_);
      readPos_ = 0;
      continue;
    }
    if (ended_) co_return closedError();
    if (creditPending_ > 0) {
      creditPending_ = 0;
      pumpSoon();  // the window update goes out while we wait
    }
    const bool woken = co_await dataEvent_.wait();
    if (!woken) {
      co_return base::Error("connect-ip: read canceled", &base::kCanceled);
    }
  }
}

base::Result<H2Core::Queued> H2Core::queuePacket(std::span<std::uint8_t> buffer,
                                                 std::size_t length) {
  auto packet = packetInBuffer(buffer, 1, length);
  if (!packet) return packet.error();
  if (localClosed_ || closeRequested || ended_) return closedError();
  if (length > kMaxCapsuleValue) {
    // Larger than any packet the service takes: tell the sender to shrink.
    auto icmp = composeTooBigIcmp(*packet);
    if (!icmp) {
      base::logLine(droppedOutgoingLine(length, icmp.error()));
      return Queued{};
    }
    return Queued{std::move(*icmp), 0};
  }
  if (auto st = prepareOutgoingPacket(*packet); !st) {
    base::logLine(droppedOutgoingLine(length, st.error()));
    return Queued{};
  }
  auto header = capsuleHeader(kCapsuleDatagram, length);
  if (!header) return header.error();

  const std::uint64_t seq = ++queuedSeq_;
  lastSent_ = Clock::now();
  // A copy, so the caller has its buffer back at once and the packets of a
  // burst are framed together.
  std::vector<std::uint8_t> copy = spare_.take();
  copy.assign(packet->begin(), packet->end());
  queuedBytes_ += outQueue_.emplace_back(OutPiece{*header, std::move(copy), 0, seq}).size();
  nghttp2_session_resume_data(session_, streamId_);
  if (queuedBytes_ >= kFlushAtOnce) {
    pumpSoon();
  } else {
    pumpLater();
  }
  return Queued{{}, seq};
}

bool H2Core::mustWait(std::uint64_t seq) const {
  return queuedBytes_ > kQueuedHighWater && framedSeq_ < seq && !ended_;
}

asio::awaitable<base::Result<std::vector<std::uint8_t>>> H2Core::waitFramed(
    [[maybe_unused]] std::shared_ptr<H2Core> self, std::uint64_t seq) {
  while (queuedBytes_ > kQueuedHighWater && framedSeq_ < seq) {
    if (ended_) co_return closedError();
    const bool woken = co_await progress_.wait();
    if (!woken) {
      forget(seq);
      co_return base::Error("connect-ip: write canceled", &base::kCanceled);
    }
  }
  co_return std::vector<std::uint8_t>{};
}

void H2Core::forget(std::uint64_t seq) {
  for (auto it = outQueue_.begin(); it != outQueue_.end(); ++it) {
    if (it->seq != seq) continue;
    // Once part of its capsule is on the wire, the rest must follow.
    if (it->offset == 0) {
      queuedBytes_ -= it->size();
      outQueue_.erase(it);
    }
    return;
  }
}

void H2Core::closeLocal() {
  if (localClosed_) return;
  localClosed_ = true;
  if (!ended_ && session_ && streamId_ > 0) {
    // Finish the request body, close the response body, say goodbye; what
    // the transport takes now goes out, the rest is dropped with it.
    outQueue_.clear();
    queuedBytes_ = 0;
    bodyFinished_ = true;
    nghttp2_session_resume_data(session_, streamId_);
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, streamId_, NGHTTP2_CANCEL);
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                          nullptr, 0);
    pump();
  }
  end(base::Error("closed locally"));
}

void H2Core::end(base::Error cause) {
  if (ended_) return;
  ended_ = std::move(cause);
  outQueue_.clear();
  queuedBytes_ = 0;
  stream_->close();
  healthTimer_.cancel();
  dataEvent_.notifyAll();
  progress_.notifyAll();
  writerEvent_.notifyAll();
}

base::Error H2Core::closedError() const {
  if (localClosed_ || !ended_) return connectionClosedError();
  return base::Error::wrap("connect-ip: connection closed: ", *ended_, base::kConnectionClosed);
}

void H2Core::credit(std::size_t consumed) {
  if (consumed == 0 || ended_) return;
  nghttp2_session_consume(session_, streamId_, consumed);
  creditPending_ += consumed;
  if (creditPending_ >= kCreditBatch) {
    creditPending_ = 0;
    pumpSoon();
  }
}

// Turns what nghttp2 has to send into frames in plain_.
void H2Core::frame() {
  if (ended_ || pendingPlain() >= kPlainHighWater) return;
  if (const int rv = nghttp2_session_send(session_); rv != 0) {
    end(base::Error(fmt::format("http2: {}", nghttp2_strerror(rv))));
  }
}

void H2Core::pump() {
  frame();
  if (!ended_) flush();
}

void H2Core::pumpSoon() {
  frame();
  if (ended_) return;
  if (pendingPlain() >= kFlushAtOnce) {
    flush();
    return;
  }
  if (flushPosted_ || pendingPlain() == 0) return;
  flushPosted_ = true;
  asio::post(executor_, [self = shared_from_this()] {
    self->flushPosted_ = false;
    if (!self->ended_) self->flush();
  });
}

// Frames what is queued once the io thread has run the rest of its turn.
void H2Core::pumpLater() {
  if (pumpPosted_) return;
  pumpPosted_ = true;
  asio::post(executor_, [self = shared_from_this()] {
    self->pumpPosted_ = false;
    if (!self->ended_) self->pump();
  });
}

void H2Core::flush() {
  while (pendingPlain() > 0) {
    auto n = stream_->tryWrite(std::span<const std::uint8_t>(plain_).subspan(plainStart_));
    if (!n) {
      end(n.error());
      return;
    }
    if (*n == 0) {
      // The writer loop waits for room; keep the unsent tail compact.
      if (plainStart_ > plain_.size() / 2) {
        plain_.erase(plain_.begin(), plain_.begin() + static_cast<std::ptrdiff_t>(plainStart_));
        plainStart_ = 0;
      }
      writerEvent_.notifyAll();
      return;
    }
    plainStart_ += *n;
  }
  plain_.clear();
  plainStart_ = 0;
}

void H2Core::appendPlain(std::span<const std::uint8_t> bytes) {
  plain_.insert(plain_.end(), bytes.begin(), bytes.end());
}

// Copies the next length bytes of queued capsules behind a DATA frame header.
// This gather into the TLS record's plaintext is the packet's only copy on
// its way out besides encryption: GnuTLS has no vectored send, and writing
// the pieces as separate records would cost three records per packet.
void H2Core::frameQueued(std::size_t length) {
  std::size_t left = length;
  while (left > 0 && !outQueue_.empty()) {
    OutPiece& p = outQueue_.front();
    const std::size_t take = std::min(left, p.size() - p.offset);
    std::size_t from = p.offset;
    const std::size_t to = p.offset + take;
    const auto head = p.header.bytes();
    if (from < head.size()) {
      const std::size_t headEnd = std::min(to, head.size());
      appendPlain(head.subspan(from, headEnd - from));
      from = headEnd;
    }
    if (from < to) {
      appendPlain(std::span<const std::uint8_t>(p.packet).subspan(from - head.size(), to - from));
    }
    p.offset = to;
    left -= take;
    queuedBytes_ -= take;
    if (p.offset == p.size()) {
      framedSeq_ = p.seq;
      spare_.give(std::move(p.packet));
      outQueue_.pop_front();
    }
  }
  progress_.notifyAll();
}

// self keeps the core alive while the loop runs.
asio::awaitable<void> H2Core::readerLoop([[maybe_unused]] std::shared_ptr<H2Core> self) {
  std::vector<std::uint8_t> buffer(kTransportRead);
  while (!ended_) {
    auto view = stream_->tryReadView(buffer);
    if (!view) {
      end(view.error());
      break;
    }
    if (view->empty()) {
      if (auto st = co_await stream_->waitReadable(); !st) end(st.error());
      continue;
    }
    lastReceived_ = Clock::now();
    const ssize_t rv = nghttp2_session_mem_recv(session_, view->data(), view->size());
    if (rv < 0) {
      end(base::Error(fmt::format("http2: {}", nghttp2_strerror(static_cast<int>(rv)))));
      break;
    }
    pumpSoon();
  }
}

asio::awaitable<void> H2Core::writerLoop([[maybe_unused]] std::shared_ptr<H2Core> self) {
  while (!ended_) {
    if (pendingPlain() == 0) {
      const bool woken = co_await writerEvent_.wait();
      if (!woken) break;
      continue;
    }
    if (auto st = co_await stream_->waitWritable(); !st) {
      end(st.error());
      break;
    }
    pump();
  }
}

asio::awaitable<void> H2Core::healthLoop([[maybe_unused]] std::shared_ptr<H2Core> self) {
  co_await asio::this_coro::throw_if_cancelled(false);  // see base/task.h
  while (!ended_) {
    const auto now = Clock::now();
    Clock::time_point next;
    if (pingSent_ && lastReceived_ >= *pingSent_) pingSent_.reset();  // answered
    if (pingSent_) {
      next = *pingSent_ + liveness_.pingTimeout;
      if (now >= next) {
        end(base::Error(fmt::format("http2: no answer from the service within {} of a PING",
                                    base::formatDuration(liveness_.pingTimeout)),
                        &base::kTimeout));
        break;
      }
    } else {
      next = lastReceived_ + liveness_.readIdle;
      if (now >= next) {
        if (lastSent_ > lastReceived_) {
          nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
          pingSent_ = now;
          pumpSoon();
          continue;
        }
        // Quiet both ways: nothing to check until we send; look again soon.
        next = now + liveness_.readIdle / 4;
      }
    }
    healthTimer_.expires_at(next);
    co_await healthTimer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

ssize_t H2Core::onSend(nghttp2_session*, const std::uint8_t* data, std::size_t length, int,
                       void* user) {
  static_cast<H2Core*>(user)->appendPlain({data, length});
  return static_cast<ssize_t>(length);
}

int H2Core::onSendData(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd,
                       std::size_t length, nghttp2_data_source*, void* user) {
  auto* self = static_cast<H2Core*>(user);
  self->appendPlain({framehd, 9});
  const std::size_t padlen = frame->data.padlen;
  if (padlen > 0) {
    const std::uint8_t padLength = static_cast<std::uint8_t>(padlen - 1);
    self->appendPlain({&padLength, 1});
  }
  self->frameQueued(length);
  if (padlen > 1) {
    const std::vector<std::uint8_t> zeros(padlen - 1);
    self->appendPlain(zeros);
  }
  return 0;
}

ssize_t H2Core::onReadBody(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source*, void* user) {
  auto* self = static_cast<H2Core*>(user);
  if (self->queuedBytes_ == 0) {
    if (self->bodyFinished_) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    return NGHTTP2_ERR_DEFERRED;  // resumed when a packet is queued
  }
  *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  return static_cast<ssize_t>(std::min(length, self->queuedBytes_));
}

int H2Core::onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                     std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                     std::uint8_t, void* user) {
  auto* self = static_cast<H2Core*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->hd.stream_id != self->streamId_) return 0;
  if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
    int status = 0;
    const char* text = reinterpret_cast<const char*>(value);
    std::from_chars(text, text + valuelen, status);
    self->pendingStatus_ = status;
  }
  return 0;
}

int H2Core::onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<H2Core*>(user);
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS:
      if (frame->hd.stream_id != self->streamId_) break;
      // Interim (1xx) answers are skipped; the first final one counts.
      if (!self->responseDone_ && self->pendingStatus_ >= 200) {
        self->status_ = self->pendingStatus_;
        self->responseDone_ = true;
        self->dataEvent_.notifyAll();
      }
      self->pendingStatus_ = 0;
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
        self->end(base::Error("the service ended the stream"));
      }
      break;
    case NGHTTP2_DATA:
      if (frame->hd.stream_id == self->streamId_ && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
        self->end(base::Error("the service ended the stream"));
      }
      break;
    case NGHTTP2_GOAWAY:
      // A graceful GOAWAY that still covers our stream lets it run on.
      if (frame->goaway.error_code != NGHTTP2_NO_ERROR ||
          frame->goaway.last_stream_id < self->streamId_) {
        self->end(base::Error(fmt::format("http2: the service sent GOAWAY ({})",
                                          nghttp2_http2_strerror(frame->goaway.error_code))));
      }
      break;
    default:
      break;
  }
  return 0;
}

int H2Core::onDataChunk(nghttp2_session* session, std::uint8_t, std::int32_t streamId,
                        const std::uint8_t* data, std::size_t length, void* user) {
  auto* self = static_cast<H2Core*>(user);
  if (streamId != self->streamId_ || self->ended_) {
    nghttp2_session_consume_connection(session, length);
    return 0;
  }
  self->incoming_.insert(self->incoming_.end(), data, data + length);
  self->dataEvent_.notifyAll();
  return 0;
}

int H2Core::onStreamClose(nghttp2_session*, std::int32_t streamId, std::uint32_t errorCode,
                          void* user) {
  auto* self = static_cast<H2Core*>(user);
  if (streamId != self->streamId_) return 0;
  if (errorCode == NGHTTP2_NO_ERROR) {
    self->end(base::Error("the service ended the stream"));
  } else {
    self->end(base::Error(
        fmt::format("http2: stream reset by the service ({})", nghttp2_http2_strerror(errorCode))));
  }
  return 0;
}

class H2IpConn final : public IpConn {
 public:
  explicit H2IpConn(std::shared_ptr<H2Core> core) : core_(std::move(core)) {}
  ~H2IpConn() override { Close(); }

  asio::awaitable<base::Result<std::span<const std::uint8_t>>> ReadPacket() override {
    co_await asio::this_coro::throw_if_cancelled(false);  // see base/task.h
    if (core_->closeRequested) co_return connectionClosedError();
    std::shared_ptr<H2Core> core = core_;  // kept alive while the read runs
    auto read = core->readPacket(core);
    co_return co_await std::move(read);
  }

  asio::awaitable<base::Result<std::vector<std::uint8_t>>> WritePacket(
      std::span<std::uint8_t> buffer, std::size_t length) override {
    co_await asio::this_coro::throw_if_cancelled(false);  // see base/task.h
    if (core_->closeRequested) {
      // Bounds are checked first, closed or not.
      if (auto p = packetInBuffer(buffer, 1, length); !p) co_return p.error();
      co_return connectionClosedError();
    }
    // Queued at once; only a full queue costs a wait (a coroutine of its own).
    auto queued = core_->queuePacket(buffer, length);
    if (!queued) co_return queued.error();
    if (queued->seq == 0) co_return std::move(queued->icmp);
    if (!core_->mustWait(queued->seq)) co_return std::vector<std::uint8_t>{};
    std::shared_ptr<H2Core> core = core_;
    auto wait = core->waitFramed(core, queued->seq);
    co_return co_await std::move(wait);
  }

  // Reads and writes fail from now on; the goodbye goes out from a handler
  // of its own, so a Close from inside a call never re-enters nghttp2.
  void Close() override {
    if (std::exchange(core_->closeRequested, true)) return;
    asio::post(core_->executor(), [core = core_] { core->closeLocal(); });
  }

 private:
  std::shared_ptr<H2Core> core_;
};

}  // namespace

asio::awaitable<base::Result<H2ConnectResponse>> connectIpOverHttp2(
    asio::any_io_executor executor, std::unique_ptr<ByteStream> stream, std::string authority,
    std::vector<std::pair<std::string, std::string>> headers, H2Liveness liveness) {
  co_await asio::this_coro::throw_if_cancelled(false);  // see base/task.h
  auto core = std::make_shared<H2Core>(executor, std::move(stream), std::move(authority),
                                       std::move(headers), liveness);
  auto open = core->open(core);
  auto status = co_await std::move(open);
  auto closeCore = [&] { asio::post(executor, [core] { core->closeLocal(); }); };
  if (!status) {
    closeCore();
    co_return status.error();
  }
  H2ConnectResponse response;
  response.status = *status;
  if (*status < 200 || *status > 299) {
    closeCore();
    co_return response;
  }
  response.ipConn = std::make_unique<H2IpConn>(core);
  co_return response;
}

}  // namespace pexil::internal
