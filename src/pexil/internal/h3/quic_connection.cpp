#include "pexil/internal/h3/quic_connection.h"

#include "base/notify.h"
#include "pexil/internal/h3/udp_socket.h"
#include "pexil/internal/spare_copies.h"
#include "pexil/internal/tls/tls_alert.h"
#include "pexil/internal/tls/tls_session.h"
#include "pexil/internal/wire/varint.h"
#include "platform/udp.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <vector>

namespace pexil::internal {

namespace asio = boost::asio;

namespace {

// TLS 1.3 only, without the middlebox compatibility mode QUIC forbids, and
// the ciphers ngtcp2's GnuTLS back end can protect packets with.
constexpr const char* kQuicPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:%DISABLE_TLS13_COMPAT_MODE";

// Packets read from the socket per wake-up before the flush that answers them.
constexpr int kReadBurst = 64;
// Datagrams held back by congestion control; beyond this their senders wait.
constexpr std::size_t kMaxQueuedDatagrams = 256;
// Datagrams up to this size (TCP acknowledgements above all) wait for the end
// of the io turn and share QUIC packets: one seal and one send for many.
constexpr std::size_t kCoalescedDatagram = 256;
// The largest UDP payload we read.
constexpr std::size_t kReceiveBuffer = 64 * 1024;
// Short header of a 1-RTT packet: flags, the peer's connection ID, a packet
// number of up to 4 bytes; then the AEAD tag.
constexpr std::size_t kShortHeaderOverhead = 1 + 4 + 16;

ngtcp2_tstamp nowNs() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

struct OutStream {
  std::vector<std::uint8_t> data;  // everything queued; kept until the end
  std::size_t written = 0;         // bytes handed to ngtcp2
  bool fin = false;
  bool finWritten = false;
  bool blocked = false;  // flow control or shut: skipped until the next flush

  bool pending() const { return !blocked && (written < data.size() || (fin && !finWritten)); }
};

class QuicConnectionImpl final : public QuicConnection,
                                 public std::enable_shared_from_this<QuicConnectionImpl> {
 public:
  QuicConnectionImpl(std::shared_ptr<UdpSocket> socket, asio::ip::udp::endpoint remote,
                     std::weak_ptr<Handler> handler)
      : socket_(std::move(socket)),
        remote_(remote),
        handler_(std::move(handler)),
        timer_(socket_->socket().get_executor()),
        receiveBuffer_(kReceiveBuffer) {
    connRef_.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
      return static_cast<QuicConnectionImpl*>(ref->user_data)->conn_;
    };
    connRef_.user_data = this;
  }

  ~QuicConnectionImpl() override {
    if (conn_) ngtcp2_conn_del(conn_);
  }

  base::Status start(const TlsConfig& tls, const QuicSettings& settings);
  asio::awaitable<base::Status> waitHandshake();

  base::Result<std::int64_t> openUniStream() override;
  base::Result<std::int64_t> openBidiStream() override;
  void send(std::int64_t stream, std::span<const std::uint8_t> data, bool fin) override;
  void shutdownRead(std::int64_t stream, std::uint64_t code) override;
  bool datagramFits(std::size_t payloadSize) const override;
  DatagramResult sendDatagram(std::span<const std::span<const std::uint8_t>> pieces) override;
  asio::awaitable<bool> waitDatagramRoom() override;
  void wakeDatagramWaiters() override { datagramRoom_.notifyAll(); }
  void close(std::uint64_t appCode, std::string_view reason) override;
  bool closed() const override { return ended_.has_value(); }
  std::optional<base::Error> closeError() const override { return ended_; }

 private:
  static int onHandshakeCompleted(ngtcp2_conn*, void* user);
  static int onRecvStreamData(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream, std::uint64_t,
                              const std::uint8_t* data, std::size_t length, void* user, void*);
  static int onStreamReset(ngtcp2_conn*, std::int64_t stream, std::uint64_t, std::uint64_t code,
                           void* user, void*);
  static int onStopSending(ngtcp2_conn*, std::int64_t stream, std::uint64_t code, void* user,
                           void*);
  static int onRecvDatagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data,
                            std::size_t length, void* user);
  static void onRand(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*);
  static int onNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                               std::size_t length, void*);

  void startReceive();
  void onReadable();
  // One receive that does not wait, into receiveBuffer_ with its sender in
  // sender_; fails on a socket error.
  base::Result<platform::ReceivedDatagrams> receiveSome();
  bool readPacket(const std::uint8_t* data, std::size_t length,
                  const asio::ip::udp::endpoint& from);
  void onTimer();
  void updateTimer();
  void flush();
  void flushSoon();
  // Drops the datagram at the front, keeping its storage for the next.
  void popDatagram() {
    spareDatagrams_.give(std::move(datagrams_.front()));
    datagrams_.pop_front();
  }
  bool flushDatagrams(ngtcp2_path_storage& ps, ngtcp2_tstamp ts);
  // Queues a packet for the end of this io turn; packets of one size leave
  // together (one UDP GSO send on Linux) instead of one syscall each.
  void sendPacket(const std::uint8_t* data, std::size_t length);
  void sendBatch();
  // Ends the connection for a local failure, telling the peer with ccerr.
  void fail(base::Error why, const ngtcp2_connection_close_error* ccerr);
  // Ends the connection without a word to the peer.
  void end(base::Error why);
  base::Error errorForLib(int liberr) const;
  // Ends the connection on one of ngtcp2's errors, telling the peer why.
  void failLib(int liberr);
  std::shared_ptr<Handler> handler() const { return handler_.lock(); }
  // Room for the largest packet we may send: ngtcp2 keeps ordinary packets
  // to what the path has shown it carries, and the path-MTU probes need the
  // rest.
  std::size_t packetBufferSize() const {
    return std::max<std::size_t>(ngtcp2_conn_get_max_tx_udp_payload_size(conn_), 1200);
  }

  std::shared_ptr<UdpSocket> socket_;
  asio::ip::udp::endpoint remote_;
  asio::ip::udp::endpoint local_;
  std::weak_ptr<Handler> handler_;
  asio::steady_timer timer_;
  ngtcp2_tstamp armedExpiry_ = 0;
  std::vector<std::uint8_t> receiveBuffer_;
  asio::ip::udp::endpoint sender_;
  std::vector<std::uint8_t> sendBuffer_;
  platform::DatagramBatch batch_;  // packets waiting for sendBatch
  bool batchPosted_ = false;

  ngtcp2_crypto_conn_ref connRef_{};
  std::unique_ptr<TlsClientSession> tls_;
  ngtcp2_conn* conn_ = nullptr;

  std::map<std::int64_t, OutStream> out_;
  std::deque<std::vector<std::uint8_t>> datagrams_;
  // Storage of sent datagrams' copies, for the next ones: under congestion
  // every packet of an upload waits here, and a heap block each costs.
  SpareCopies spareDatagrams_{kMaxQueuedDatagrams};
  std::uint64_t datagramId_ = 0;
  bool flushPosted_ = false;
  int inCallback_ = 0;  // ngtcp2 is on the stack: no re-entry

  bool handshakeDone_ = false;
  ngtcp2_duration keepAlive_ = 0;
  base::Notify datagramRoom_;
  base::Notify handshakeEvent_;
  std::optional<base::Error> ended_;
};

base::Status QuicConnectionImpl::start(const TlsConfig& tls, const QuicSettings& settings) {
  auto session = TlsClientSession::create(tls, GNUTLS_NO_END_OF_EARLY_DATA);
  if (!session) return session.error();
  tls_ = std::move(*session);
  gnutls_session_t s = tls_->get();
  if (int rc = gnutls_priority_set_direct(s, kQuicPriority, nullptr); rc < 0) {
    return base::Error(fmt::format("tls: priority: {}", gnutls_strerror(rc)));
  }
  if (ngtcp2_crypto_gnutls_configure_client_session(s) != 0) {
    return base::Error("quic: cannot set up the TLS session");
  }
  // ngtcp2's GnuTLS glue finds the connection through this pointer.
  gnutls_session_set_ptr(s, &connRef_);

  local_ = socket_->localEndpoint();
  // Datagrams of one sender may then arrive many in one receive.
  platform::enableCoalescedReceive(socket_->socket().native_handle());
  ngtcp2_path path{};
  path.local.addr =
      const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(local_.data()));
  path.local.addrlen = static_cast<ngtcp2_socklen>(local_.size());
  path.remote.addr =
      const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(remote_.data()));
  path.remote.addrlen = static_cast<ngtcp2_socklen>(remote_.size());

  ngtcp2_callbacks callbacks{};
  callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
  callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
  callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
  callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
  callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
  callbacks.update_key = ngtcp2_crypto_update_key_cb;
  callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  callbacks.rand = &QuicConnectionImpl::onRand;
  callbacks.get_new_connection_id = &QuicConnectionImpl::onNewConnectionId;
  callbacks.handshake_completed = &QuicConnectionImpl::onHandshakeCompleted;
  callbacks.recv_stream_data = &QuicConnectionImpl::onRecvStreamData;
  callbacks.stream_reset = &QuicConnectionImpl::onStreamReset;
  callbacks.stream_stop_sending = &QuicConnectionImpl::onStopSending;
  callbacks.recv_datagram = &QuicConnectionImpl::onRecvDatagram;

  ngtcp2_cid dcid{};
  ngtcp2_cid scid{};
  dcid.datalen = kQuicConnectionIdLength;
  scid.datalen = kQuicConnectionIdLength;
  if (gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen) != 0 ||
      gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen) != 0) {
    return base::Error("quic: no random connection IDs");
  }

  ngtcp2_settings s2;
  ngtcp2_settings_default(&s2);
  s2.initial_ts = nowNs();
  // Flow-control windows grow with use up to these.
  s2.max_window = 24 << 20;
  s2.max_stream_window = 16 << 20;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = 0;
  // The service's control and QPACK streams, and room for reserved ones.
  params.initial_max_streams_uni = 16;
  params.initial_max_stream_data_bidi_local = 1 << 20;
  params.initial_max_stream_data_uni = 64 << 10;
  params.initial_max_data = 4 << 20;
  params.max_idle_timeout =
      static_cast<ngtcp2_duration>(std::chrono::nanoseconds(kQuicIdleTimeout).count());
  if (settings.enableDatagrams) params.max_datagram_frame_size = 65535;

  if (int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks,
                                      &s2, &params, nullptr, this);
      rv != 0) {
    conn_ = nullptr;
    return base::Error(fmt::format("quic: {}", ngtcp2_strerror(rv)));
  }
  ngtcp2_conn_set_tls_native_handle(conn_, s);
  keepAlive_ = static_cast<ngtcp2_duration>(
      std::chrono::nanoseconds(std::max(settings.keepAlivePeriod, std::chrono::milliseconds(0)))
          .count());
  startReceive();
  flush();
  return {};
}

asio::awaitable<base::Status> QuicConnectionImpl::waitHandshake() {
  while (!handshakeDone_ && !ended_) {
    const bool woken = co_await handshakeEvent_.wait();
    if (!woken) {
      close(0, "");
      co_return base::Error("context canceled", &base::kCanceled);
    }
  }
  if (!handshakeDone_) co_return *ended_;
  co_return base::Status{};
}

base::Result<std::int64_t> QuicConnectionImpl::openUniStream() {
  if (ended_) return *ended_;
  std::int64_t id = -1;
  if (int rv = ngtcp2_conn_open_uni_stream(conn_, &id, nullptr); rv != 0) {
    return base::Error(fmt::format("quic: opening a stream: {}", ngtcp2_strerror(rv)));
  }
  out_[id];
  return id;
}

base::Result<std::int64_t> QuicConnectionImpl::openBidiStream() {
  if (ended_) return *ended_;
  std::int64_t id = -1;
  if (int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr); rv != 0) {
    return base::Error(fmt::format("quic: opening a stream: {}", ngtcp2_strerror(rv)));
  }
  out_[id];
  return id;
}

void QuicConnectionImpl::send(std::int64_t stream, std::span<const std::uint8_t> data, bool fin) {
  if (ended_) return;
  OutStream& s = out_[stream];
  if (s.fin) return;
  s.data.insert(s.data.end(), data.begin(), data.end());
  s.fin = fin;
  flushSoon();
}

void QuicConnectionImpl::shutdownRead(std::int64_t stream, std::uint64_t code) {
  if (ended_) return;
  if (inCallback_ > 0) {
    asio::post(timer_.get_executor(),
               [self = shared_from_this(), stream, code] { self->shutdownRead(stream, code); });
    return;
  }
  ngtcp2_conn_shutdown_stream_read(conn_, stream, code);
  flushSoon();
}

bool QuicConnectionImpl::datagramFits(std::size_t payloadSize) const {
  if (ended_ || !handshakeDone_) return true;  // nothing to measure against yet
  const ngtcp2_transport_params* peer = ngtcp2_conn_get_remote_transport_params(conn_);
  const std::size_t frame = 1 + varintSize(payloadSize) + payloadSize;
  if (!peer || frame > peer->max_datagram_frame_size) return false;
  const std::size_t overhead = kShortHeaderOverhead + ngtcp2_conn_get_dcid(conn_)->datalen;
  return frame + overhead <= ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
}

QuicConnection::DatagramResult QuicConnectionImpl::sendDatagram(
    std::span<const std::span<const std::uint8_t>> pieces) {
  if (ended_) return DatagramResult::kClosed;
  std::size_t total = 0;
  for (const auto& p : pieces) total += p.size();
  if (!datagramFits(total)) return DatagramResult::kTooLarge;
  auto queue = [&] {
    if (datagrams_.size() >= kMaxQueuedDatagrams) return DatagramResult::kFull;
    std::vector<std::uint8_t> copy = spareDatagrams_.take();
    copy.reserve(total);
    for (const auto& p : pieces) copy.insert(copy.end(), p.begin(), p.end());
    datagrams_.push_back(std::move(copy));
    flushSoon();
    return DatagramResult::kSent;
  };
  if (!handshakeDone_ || inCallback_ > 0 || total <= kCoalescedDatagram) return queue();
  // While congestion control holds the window, the queue waits for the
  // flush that acknowledgements or a timer bring; a write now would fail.
  if (!datagrams_.empty() && ngtcp2_conn_get_cwnd_left(conn_) == 0) return queue();

  sendBuffer_.resize(packetBufferSize());
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  // Small ones queued earlier go first, in order; this one then goes out
  // without a copy unless congestion holds them.
  if (!datagrams_.empty() && !flushDatagrams(ps, nowNs())) return DatagramResult::kClosed;
  if (!datagrams_.empty()) return queue();

  std::array<ngtcp2_vec, 4> vecs{};
  if (pieces.size() > vecs.size()) return queue();
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    vecs[i] = ngtcp2_vec{const_cast<std::uint8_t*>(pieces[i].data()), pieces[i].size()};
  }
  ngtcp2_pkt_info pi{};
  int accepted = 0;
  const ngtcp2_ssize n = ngtcp2_conn_writev_datagram(
      conn_, &ps.path, &pi, sendBuffer_.data(), sendBuffer_.size(), &accepted,
      NGTCP2_WRITE_DATAGRAM_FLAG_NONE, ++datagramId_, vecs.data(), pieces.size(), nowNs());
  if (n < 0) {
    if (n == NGTCP2_ERR_INVALID_ARGUMENT) return DatagramResult::kTooLarge;
    if (ngtcp2_err_is_fatal(static_cast<int>(n))) {
      failLib(static_cast<int>(n));
      return DatagramResult::kClosed;
    }
    return DatagramResult::kDropped;
  }
  if (n > 0) sendPacket(sendBuffer_.data(), static_cast<std::size_t>(n));
  if (!accepted) return queue();
  updateTimer();
  return DatagramResult::kSent;
}

asio::awaitable<bool> QuicConnectionImpl::waitDatagramRoom() {
  // One wake-up is enough: the caller looks again at its own state too.
  if (!ended_ && datagrams_.size() >= kMaxQueuedDatagrams) {
    const bool woken = co_await datagramRoom_.wait();
    if (!woken) co_return false;
  }
  co_return !ended_;
}

void QuicConnectionImpl::close(std::uint64_t appCode, std::string_view reason) {
  if (ended_) return;
  if (inCallback_ > 0) {
    asio::post(timer_.get_executor(), [self = shared_from_this(), appCode,
                                       r = std::string(reason)] { self->close(appCode, r); });
    return;
  }
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, appCode, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  fail(base::Error("quic: connection closed locally", &base::kConnectionClosed), &ccerr);
}

void QuicConnectionImpl::fail(base::Error why, const ngtcp2_connection_close_error* ccerr) {
  if (ended_) return;
  if (ccerr && !ngtcp2_conn_is_in_closing_period(conn_) &&
      !ngtcp2_conn_is_in_draining_period(conn_)) {
    sendBuffer_.resize(packetBufferSize());
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(
        conn_, &ps.path, &pi, sendBuffer_.data(), sendBuffer_.size(), ccerr, nowNs());
    if (n > 0) sendPacket(sendBuffer_.data(), static_cast<std::size_t>(n));
  }
  end(std::move(why));
}

void QuicConnectionImpl::end(base::Error why) {
  if (ended_) return;
  sendBatch();  // a closing packet among them tells the peer
  ended_ = std::move(why);
  datagrams_.clear();
  timer_.cancel();
  handshakeEvent_.notifyAll();
  datagramRoom_.notifyAll();
  if (auto h = handler()) h->onClosed(*ended_);
}

void QuicConnectionImpl::failLib(int liberr) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  fail(errorForLib(liberr), &ccerr);
}

base::Error QuicConnectionImpl::errorForLib(int liberr) const {
  return base::Error(fmt::format("quic: {}", ngtcp2_strerror(liberr)));
}

void QuicConnectionImpl::startReceive() {
  if (ended_ || !socket_->isOpen()) return;
  socket_->socket().async_wait(
      asio::socket_base::wait_read,
      [self = shared_from_this()](const boost::system::error_code& ec) {
        if (self->ended_) return;
        if (ec) {
          const bool closedSocket =
              ec == asio::error::operation_aborted || !self->socket_->isOpen();
          self->end(closedSocket
                        ? base::Error("quic: the socket was closed", &base::kConnectionClosed)
                        : base::Error("quic: reading from the socket: " + ec.message()));
          return;
        }
        self->onReadable();
      });
}

// Takes what is waiting, up to a burst, before answering it all in one flush.
void QuicConnectionImpl::onReadable() {
  bool drained = false;
  for (int i = 0; i < kReadBurst && !ended_; ++i) {
    auto got = receiveSome();
    if (!got) {
      end(base::Error::wrap("quic: reading from the socket: ", got.error()));
      return;
    }
    if (got->bytes == 0) {
      drained = true;
      break;
    }
    bool open = true;
    platform::forEachDatagram(receiveBuffer_, *got, [&](std::span<std::uint8_t> packet) {
      if (open) open = readPacket(packet.data(), packet.size(), sender_);
    });
    if (!open) return;
  }
  flush();
  if (drained) {
    startReceive();
  } else if (!ended_) {
    // More waits: the readiness it raised is already used up, so no wait
    // would end until the next packet. The rest comes on the next turn.
    asio::post(timer_.get_executor(), [self = shared_from_this()] { self->onReadable(); });
  }
}

base::Result<platform::ReceivedDatagrams> QuicConnectionImpl::receiveSome() {
  std::size_t fromLength = sender_.capacity();
  auto got = platform::receiveDatagrams(socket_->socket().native_handle(), receiveBuffer_,
                                        sender_.data(), fromLength);
  if (got && got->bytes > 0) sender_.resize(fromLength);
  return got;
}

bool QuicConnectionImpl::readPacket(const std::uint8_t* data, std::size_t length,
                                    const asio::ip::udp::endpoint& from) {
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(local_.data());
  path.local.addrlen = static_cast<ngtcp2_socklen>(local_.size());
  asio::ip::udp::endpoint sender = from;
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(sender.data());
  path.remote.addrlen = static_cast<ngtcp2_socklen>(sender.size());
  ngtcp2_pkt_info pi{};
  ++inCallback_;
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, length, nowNs());
  --inCallback_;
  if (rv == 0) return !ended_;
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_connection_close_error ccerr{};
      ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
      const std::string_view reason(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
      end(quicPeerCloseError(ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION,
                             ccerr.error_code, reason));
      return false;
    }
    case NGTCP2_ERR_DROP_CONN:
      end(base::Error("quic: connection dropped"));
      return false;
    case NGTCP2_ERR_DISCARD_PKT:
      return !ended_;
    case NGTCP2_ERR_CRYPTO: {
      // Our side of the handshake failed: a refused server key names its
      // reason, anything else the alert we send.
      ngtcp2_connection_close_error ccerr;
      const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
      auto verify = tls_->verifyFailure();
      fail(verify ? *verify
                  : base::Error(fmt::format("tls: handshake failed ({})", tlsAlertName(alert))),
           &ccerr);
      return false;
    }
    default: {
      failLib(rv);
      return false;
    }
  }
}

void QuicConnectionImpl::onTimer() {
  if (ended_) return;
  armedExpiry_ = 0;
  const int rv = ngtcp2_conn_handle_expiry(conn_, nowNs());
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    end(base::Error("timeout: no recent network activity", &base::kTimeout));
    return;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    end(base::Error("timeout: handshake did not complete in time", &base::kTimeout));
    return;
  }
  if (rv != 0) {
    failLib(rv);
    return;
  }
  flush();
}

void QuicConnectionImpl::updateTimer() {
  if (ended_) return;
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  if (expiry == armedExpiry_) return;
  // A later expiry leaves an armed timer as it is. Each packet sent moves
  // the probe deadline on, and moving the timer cost a cancel, an extra
  // handler and a timerfd update per packet; the early wake-up finds
  // nothing due and arms the timer again.
  if (armedExpiry_ != 0 && expiry > armedExpiry_) return;
  armedExpiry_ = expiry;
  if (expiry == UINT64_MAX) {
    timer_.cancel();
    return;
  }
  timer_.expires_at(std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::nanoseconds(expiry))));
  timer_.async_wait([self = shared_from_this(), expiry](const boost::system::error_code& ec) {
    if (ec || self->armedExpiry_ != expiry) return;
    self->onTimer();
  });
}

void QuicConnectionImpl::flushSoon() {
  if (flushPosted_ || ended_) return;
  flushPosted_ = true;
  asio::post(timer_.get_executor(), [self = shared_from_this()] {
    self->flushPosted_ = false;
    self->flush();
  });
}

bool QuicConnectionImpl::flushDatagrams(ngtcp2_path_storage& ps, ngtcp2_tstamp ts) {
  // One packet info for the whole flush: a packet that takes several
  // datagrams must be written with the same arguments throughout.
  ngtcp2_pkt_info pi{};
  bool packetOpen = false;  // ngtcp2 holds a packet that is not written out yet
  while (!datagrams_.empty() && handshakeDone_) {
    auto& d = datagrams_.front();
    ngtcp2_vec vec{d.data(), d.size()};
    int accepted = 0;
    // The last one closes the packet; until then ngtcp2 packs them together.
    const std::uint32_t flags =
        datagrams_.size() > 1 ? NGTCP2_WRITE_DATAGRAM_FLAG_MORE : NGTCP2_WRITE_DATAGRAM_FLAG_NONE;
    const ngtcp2_ssize n =
        ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, sendBuffer_.data(), sendBuffer_.size(),
                                    &accepted, flags, ++datagramId_, &vec, 1, ts);
    if (n == NGTCP2_ERR_WRITE_MORE) {  // taken; the packet has room for more
      packetOpen = true;
      popDatagram();
      continue;
    }
    if (n < 0) {
      if (ngtcp2_err_is_fatal(static_cast<int>(n))) {
        failLib(static_cast<int>(n));
        return false;
      }
      popDatagram();  // no longer fits: lost, as on the wire
      continue;
    }
    packetOpen = false;
    if (n > 0) sendPacket(sendBuffer_.data(), static_cast<std::size_t>(n));
    if (accepted) {
      popDatagram();
      continue;
    }
    if (n == 0) break;  // congestion: the rest waits for acknowledgements
  }
  if (packetOpen) {  // the last one was refused after others were packed: close the packet
    const ngtcp2_ssize n =
        ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, sendBuffer_.data(), sendBuffer_.size(),
                                  nullptr, NGTCP2_WRITE_STREAM_FLAG_NONE, -1, nullptr, 0, ts);
    if (n < 0 && ngtcp2_err_is_fatal(static_cast<int>(n))) {
      failLib(static_cast<int>(n));
      return false;
    }
    if (n > 0) sendPacket(sendBuffer_.data(), static_cast<std::size_t>(n));
  }
  if (datagrams_.size() < kMaxQueuedDatagrams) datagramRoom_.notifyAll();
  return true;
}

void QuicConnectionImpl::flush() {
  if (ended_) return;
  sendBuffer_.resize(packetBufferSize());
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  const ngtcp2_tstamp ts = nowNs();
  if (!flushDatagrams(ps, ts)) return;
  for (auto& [id, s] : out_) s.blocked = false;
  for (;;) {
    std::int64_t streamId = -1;
    OutStream* stream = nullptr;
    for (auto& [id, s] : out_) {
      if (s.pending()) {
        streamId = id;
        stream = &s;
        break;
      }
    }
    ngtcp2_vec vec{};
    std::size_t vecCount = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (stream) {
      vec =
          ngtcp2_vec{stream->data.data() + stream->written, stream->data.size() - stream->written};
      vecCount = vec.len > 0 ? 1 : 0;
      if (stream->fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize written = -1;
    const ngtcp2_ssize n =
        ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, sendBuffer_.data(), sendBuffer_.size(),
                                  &written, flags, streamId, &vec, vecCount, ts);
    if (stream && written >= 0) {
      stream->written += static_cast<std::size_t>(written);
      if (stream->fin && stream->written == stream->data.size()) stream->finWritten = true;
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (stream && (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                     n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        stream->blocked = true;
        continue;
      }
      failLib(static_cast<int>(n));
      return;
    }
    if (n == 0) break;
    sendPacket(sendBuffer_.data(), static_cast<std::size_t>(n));
  }
  updateTimer();
}

void QuicConnectionImpl::sendPacket(const std::uint8_t* data, std::size_t length) {
  if (!batch_.accepts(length)) sendBatch();
  batch_.add({data, length});
  if (!batchPosted_) {
    batchPosted_ = true;
    asio::post(timer_.get_executor(), [self = shared_from_this()] {
      self->batchPosted_ = false;
      self->sendBatch();
    });
  }
}

void QuicConnectionImpl::sendBatch() {
  if (!socket_->isOpen()) {
    batch_.clear();
    return;
  }
  batch_.flush(socket_->socket().native_handle(), remote_.data(), remote_.size());
}

int QuicConnectionImpl::onHandshakeCompleted(ngtcp2_conn*, void* user) {
  auto* self = static_cast<QuicConnectionImpl*>(user);
  self->handshakeDone_ = true;
  // A ping must come well inside the idle timeout both sides agreed on, or
  // a quiet connection dies before its keep-alive goes out.
  if (self->keepAlive_ > 0) {
    auto idle = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(kQuicIdleTimeout).count());
    const ngtcp2_transport_params* peer = ngtcp2_conn_get_remote_transport_params(self->conn_);
    if (peer && peer->max_idle_timeout > 0) idle = std::min(idle, peer->max_idle_timeout);
    ngtcp2_conn_set_keep_alive_timeout(self->conn_, std::min(self->keepAlive_, idle / 2));
  }
  self->handshakeEvent_.notifyAll();
  return 0;
}

int QuicConnectionImpl::onRecvStreamData(ngtcp2_conn* conn, std::uint32_t flags,
                                         std::int64_t stream, std::uint64_t,
                                         const std::uint8_t* data, std::size_t length, void* user,
                                         void*) {
  auto* self = static_cast<QuicConnectionImpl*>(user);
  // Everything is taken at once; the layer above bounds what it keeps.
  ngtcp2_conn_extend_max_stream_offset(conn, stream, length);
  ngtcp2_conn_extend_max_offset(conn, length);
  if (auto h = self->handler()) {
    h->onStreamData(stream, {data, length}, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
  }
  return 0;
}

int QuicConnectionImpl::onStreamReset(ngtcp2_conn*, std::int64_t stream, std::uint64_t,
                                      std::uint64_t code, void* user, void*) {
  if (auto h = static_cast<QuicConnectionImpl*>(user)->handler()) h->onStreamReset(stream, code);
  return 0;
}

int QuicConnectionImpl::onStopSending(ngtcp2_conn*, std::int64_t stream, std::uint64_t code,
                                      void* user, void*) {
  if (auto h = static_cast<QuicConnectionImpl*>(user)->handler()) h->onStopSending(stream, code);
  return 0;
}

int QuicConnectionImpl::onRecvDatagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data,
                                       std::size_t length, void* user) {
  if (auto h = static_cast<QuicConnectionImpl*>(user)->handler()) h->onDatagram({data, length});
  return 0;
}

void QuicConnectionImpl::onRand(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*) {
  gnutls_rnd(GNUTLS_RND_RANDOM, dest, length);
}

int QuicConnectionImpl::onNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                          std::size_t length, void*) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, length) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  cid->datalen = length;
  if (gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

}  // namespace

std::string quicTransportErrorName(std::uint64_t code) {
  static constexpr std::array<const char*, 17> kNames{
      "NO_ERROR",
      "INTERNAL_ERROR",
      "CONNECTION_REFUSED",
      "FLOW_CONTROL_ERROR",
      "STREAM_LIMIT_ERROR",
      "STREAM_STATE_ERROR",
      "FINAL_SIZE_ERROR",
      "FRAME_ENCODING_ERROR",
      "TRANSPORT_PARAMETER_ERROR",
      "CONNECTION_ID_LIMIT_ERROR",
      "PROTOCOL_VIOLATION",
      "INVALID_TOKEN",
      "APPLICATION_ERROR",
      "CRYPTO_BUFFER_EXCEEDED",
      "KEY_UPDATE_ERROR",
      "AEAD_LIMIT_REACHED",
      "NO_VIABLE_PATH",
  };
  if (code < kNames.size()) return kNames[code];
  if (code >= 0x100 && code <= 0x1ff) return fmt::format("CRYPTO_ERROR {:#x}", code);
  return fmt::format("unknown error code: {:#x}", code);
}

base::Error quicPeerCloseError(bool application, std::uint64_t code, std::string_view reason) {
  const std::string detail = reason.empty() ? "" : fmt::format(": {}", reason);
  if (application) {
    return base::Error(fmt::format("Application error {:#x} (remote){}", code, detail),
                       &base::kConnectionClosed);
  }
  if (code >= 0x100 && code <= 0x1ff) {
    // A TLS alert, sent as a CRYPTO_ERROR (RFC 9001 section 4.8).
    return tlsRemoteAlertError(static_cast<int>(code - 0x100));
  }
  return base::Error(fmt::format("{} (remote){}", quicTransportErrorName(code), detail),
                     &base::kConnectionClosed);
}

asio::awaitable<base::Result<std::shared_ptr<QuicConnection>>> QuicConnection::dial(
    std::shared_ptr<UdpSocket> socket, asio::ip::address remote, std::uint16_t port,
    const TlsConfig& tls, QuicSettings settings, std::weak_ptr<Handler> handler) {
  co_await asio::this_coro::throw_if_cancelled(false);  // see base/task.h
  auto conn = std::make_shared<QuicConnectionImpl>(socket, asio::ip::udp::endpoint(remote, port),
                                                   std::move(handler));
  if (auto st = conn->start(tls, settings); !st) co_return st.error();
  auto wait = conn->waitHandshake();
  auto done = co_await std::move(wait);
  if (!done) co_return done.error();
  co_return std::shared_ptr<QuicConnection>(conn);
}

}  // namespace pexil::internal
