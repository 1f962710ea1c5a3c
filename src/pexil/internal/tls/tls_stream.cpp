#include "pexil/internal/tls/tls_stream.h"

#include "pexil/internal/tls/tls_session.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace pexil::internal {

namespace asio = boost::asio;

namespace {

// TLS records carry at most 16 KiB of plaintext.
constexpr std::size_t kMaxRecordPlaintext = 16384;
// A write takes up to this much plaintext, as records that leave in one
// send: a send costs far more than the bytes it carries.
constexpr std::size_t kMaxGatheredPlaintext = 4 * kMaxRecordPlaintext;
// GnuTLS pulls a record's header and then its body, two receives a record:
// the stream below is read this much at a time instead, and GnuTLS is
// served from what came.
constexpr std::size_t kPullBuffer = 64 * 1024;

class GnuTlsStream final : public TlsStream {
 public:
  GnuTlsStream(std::unique_ptr<TlsClientSession> session, std::unique_ptr<ByteStream> next)
      : session_(std::move(session)), next_(std::move(next)) {
    gnutls_session_t s = session_->get();
    gnutls_transport_set_ptr(s, this);
    gnutls_transport_set_pull_function(s, &GnuTlsStream::pull);
    gnutls_transport_set_push_function(s, &GnuTlsStream::push);
  }
  // A lent record outlives close(): a reader may still be decoding it.
  ~GnuTlsStream() override {
    close();
    releaseRecord();
  }

  asio::awaitable<base::Status> handshake() {
    gnutls_session_t s = session_->get();
    for (;;) {
      flightOpen_ = true;
      const int rc = gnutls_handshake(s);
      flightOpen_ = false;
      if (auto sent = co_await sendFlight(); !sent) co_return sent;
      if (rc == GNUTLS_E_SUCCESS) {
        established_ = true;
        co_return base::Status{};
      }
      if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) {
        // One named await per branch: g++ 12 mishandles the lifetime of a
        // result awaited inside a conditional expression.
        base::Status waited;
        if (gnutls_record_get_direction(s) == 1) {
          waited = co_await next_->waitWritable();
        } else {
          waited = co_await next_->waitReadable();
        }
        if (!waited) co_return waited;
        continue;
      }
      if (!gnutls_error_is_fatal(rc)) continue;  // a warning alert
      co_return failure(rc);
    }
  }

  base::Result<std::size_t> tryRead(std::span<std::uint8_t> buffer) override {
    releaseRecord();
    if (closed_) return base::Error("tls: use of closed connection");
    for (;;) {
      const ssize_t rc = gnutls_record_recv(session_->get(), buffer.data(), buffer.size());
      if (rc > 0) return static_cast<std::size_t>(rc);
      if (auto settled = settle(rc)) return std::move(*settled);
    }
  }

  // The record's plaintext where GnuTLS decrypted it: one copy less than
  // tryRead, on the path every received byte takes.
  base::Result<std::span<const std::uint8_t>> tryReadView(std::span<std::uint8_t>) override {
    releaseRecord();
    if (closed_) return base::Error("tls: use of closed connection");
    for (;;) {
      gnutls_packet_t packet = nullptr;
      const ssize_t rc = gnutls_record_recv_packet(session_->get(), &packet);
      if (rc > 0) {
        record_ = packet;
        gnutls_datum_t data{};
        gnutls_packet_get(packet, &data, nullptr);
        return std::span<const std::uint8_t>(data.data, data.size);
      }
      if (auto settled = settle(rc)) {
        if (!*settled) return settled->error();
        return std::span<const std::uint8_t>();
      }
    }
  }

  // Records are encrypted into out_ and sent from there in one go. When the
  // stream below cannot take them all, the call answers 0 and the records
  // wait; the caller comes back with the same bytes in front (the contract
  // of every stream here, and GnuTLS's own after GNUTLS_E_AGAIN) and gets
  // the length of that earlier batch once it is out.
  base::Result<std::size_t> tryWrite(std::span<const std::uint8_t> data) override {
    if (closed_) return base::Error("tls: use of closed connection");
    if (outSent_ < out_.size()) {
      if (auto drained = drainOut(); !drained) return drained.error();
      if (outSent_ < out_.size()) return std::size_t{0};
      return std::exchange(outAccepted_, 0);
    }
    if (data.empty()) return std::size_t{0};
    out_.clear();
    outSent_ = 0;
    std::size_t taken = 0;
    ssize_t rc = 0;
    gathering_ = true;
    while (taken < data.size() && taken < kMaxGatheredPlaintext) {
      const std::size_t chunk = std::min(data.size() - taken, kMaxRecordPlaintext);
      rc = gnutls_record_send(session_->get(), data.data() + taken, chunk);
      if (rc == GNUTLS_E_INTERRUPTED) continue;
      if (rc <= 0) break;
      taken += static_cast<std::size_t>(rc);
    }
    gathering_ = false;
    // After a failure, what was made is sent; the error comes back next time.
    if (taken == 0) return failure(static_cast<int>(rc));
    if (auto drained = drainOut(); !drained) return drained.error();
    if (outSent_ < out_.size()) {
      outAccepted_ = taken;
      return std::size_t{0};
    }
    return taken;
  }

  asio::awaitable<base::Status> waitReadable() override {
    if (closed_) co_return base::Error("tls: use of closed connection");
    if (gnutls_record_check_pending(session_->get()) > 0 || inStart_ < inEnd_) {
      co_return base::Status{};
    }
    co_return co_await next_->waitReadable();
  }

  asio::awaitable<base::Status> waitWritable() override {
    if (closed_) co_return base::Error("tls: use of closed connection");
    co_return co_await next_->waitWritable();
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    // Best effort close_notify: a blocked transport simply drops it, and it
    // must not overtake records still waiting in out_.
    if (established_ && outSent_ == out_.size()) gnutls_bye(session_->get(), GNUTLS_SHUT_WR);
    next_->close();
  }

  std::string negotiatedProtocol() const override { return session_->negotiatedProtocol(); }

 private:
  // What a receive that brought no data means: nothing yet (0), the end or
  // a failure; nothing when the caller should simply receive again.
  std::optional<base::Result<std::size_t>> settle(ssize_t rc) {
    if (rc == 0) return base::Result<std::size_t>(base::Error("EOF", &kEndOfStream));
    if (rc == GNUTLS_E_AGAIN) return base::Result<std::size_t>(std::size_t{0});
    // A renegotiation request or a warning alert changes nothing for us.
    if (rc == GNUTLS_E_INTERRUPTED || rc == GNUTLS_E_REHANDSHAKE ||
        rc == GNUTLS_E_WARNING_ALERT_RECEIVED) {
      return std::nullopt;
    }
    return base::Result<std::size_t>(failure(static_cast<int>(rc)));
  }

  void releaseRecord() {
    if (record_ != nullptr) gnutls_packet_deinit(std::exchange(record_, nullptr));
  }

  base::Error failure(int code) {
    // A failure of the stream below explains more than GnuTLS's "error in
    // the pull/push function".
    if (transportError_ && (code == GNUTLS_E_PULL_ERROR || code == GNUTLS_E_PUSH_ERROR ||
                            code == GNUTLS_E_PREMATURE_TERMINATION)) {
      return *transportError_;
    }
    return session_->errorFor(code);
  }

  // In TLS 1.3 the server checks our certificate after our side of the
  // handshake is done, so a refusal can arrive as an alert followed by a
  // closed connection that our next write runs into. The alert, if it is
  // already here, explains more than the broken pipe.
  std::optional<base::Error> alertBeforeWriteFailure() {
    const std::optional<base::Error> writeError = transportError_;
    std::optional<base::Error> alert;
    std::uint8_t scratch[4096];
    for (int records = 0; records < 16; ++records) {
      const ssize_t rc = gnutls_record_recv(session_->get(), scratch, sizeof scratch);
      if (rc > 0) continue;  // data sent before the alert: the connection is over anyway
      if (rc == GNUTLS_E_FATAL_ALERT_RECEIVED) alert = session_->errorFor(static_cast<int>(rc));
      break;
    }
    transportError_ = writeError;
    return alert;
  }

  static ssize_t pull(gnutls_transport_ptr_t ptr, void* data, size_t size) {
    auto* self = static_cast<GnuTlsStream*>(ptr);
    if (self->inStart_ == self->inEnd_) {
      if (self->in_.empty()) self->in_.resize(kPullBuffer);
      auto n = self->next_->tryRead(self->in_);
      if (!n && n.error().is(kEndOfStream)) return 0;
      if (!n || *n == 0) return self->transportResult(n);
      self->inStart_ = 0;
      self->inEnd_ = *n;
    }
    const std::size_t take = std::min(size, self->inEnd_ - self->inStart_);
    std::memcpy(data, self->in_.data() + self->inStart_, take);
    self->inStart_ += take;
    return static_cast<ssize_t>(take);
  }

  // GnuTLS writes each handshake record on its own. A service that refuses
  // our certificate closes as soon as it has read that record, so the rest
  // of the flight would meet a reset connection and its alert would be
  // lost: a flight is gathered here and sent whole once GnuTLS returns.
  asio::awaitable<base::Status> sendFlight() {
    if (flight_.empty()) co_return base::Status{};
    const std::vector<std::uint8_t> flight = std::move(flight_);
    flight_.clear();
    co_return co_await writeAll(*next_, flight);
  }

  // Sends what is left of out_; an error is the stream's, or the alert that
  // explains it.
  base::Status drainOut() {
    while (outSent_ < out_.size()) {
      auto n = next_->tryWrite(std::span<const std::uint8_t>(out_).subspan(outSent_));
      if (!n) {
        transportError_ = n.error();
        if (auto alert = alertBeforeWriteFailure()) return *alert;
        return n.error();
      }
      if (*n == 0) return base::Status{};
      outSent_ += *n;
    }
    return base::Status{};
  }

  static ssize_t push(gnutls_transport_ptr_t ptr, const void* data, size_t size) {
    auto* self = static_cast<GnuTlsStream*>(ptr);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if (self->flightOpen_) {
      self->flight_.insert(self->flight_.end(), bytes, bytes + size);
      return static_cast<ssize_t>(size);
    }
    if (self->gathering_) {
      self->out_.insert(self->out_.end(), bytes, bytes + size);
      return static_cast<ssize_t>(size);
    }
    return self->transportResult(
        self->next_->tryWrite({static_cast<const std::uint8_t*>(data), size}));
  }

  // A transport call's outcome as GnuTLS wants it: the bytes moved, or -1
  // with EAGAIN when nothing could move yet, or -1 with EIO on failure.
  template <typename ResultT>
  ssize_t transportResult(const ResultT& n) {
    if (!n) {
      transportError_ = n.error();
      gnutls_transport_set_errno(session_->get(), EIO);
      return -1;
    }
    if (*n == 0) {
      gnutls_transport_set_errno(session_->get(), EAGAIN);
      return -1;
    }
    return static_cast<ssize_t>(*n);
  }

  std::unique_ptr<TlsClientSession> session_;
  std::unique_ptr<ByteStream> next_;
  gnutls_packet_t record_ = nullptr;  // lent by tryReadView until the next read
  std::optional<base::Error> transportError_;
  bool established_ = false;
  bool closed_ = false;
  bool flightOpen_ = false;           // handshake records are being gathered
  std::vector<std::uint8_t> flight_;  // gathered, not yet sent
  std::vector<std::uint8_t> in_;      // read from below, not yet pulled by GnuTLS
  std::size_t inStart_ = 0;
  std::size_t inEnd_ = 0;
  bool gathering_ = false;         // tryWrite is encrypting into out_
  std::vector<std::uint8_t> out_;  // records of the last write
  std::size_t outSent_ = 0;        // bytes of out_ already sent
  std::size_t outAccepted_ = 0;    // plaintext of out_, told once it is out
};

}  // namespace

asio::awaitable<base::Result<std::unique_ptr<TlsStream>>> tlsHandshake(
    std::unique_ptr<ByteStream> next, const TlsConfig& config) {
  auto session = TlsClientSession::create(config);
  if (!session) {
    next->close();
    co_return session.error();
  }
  auto stream = std::make_unique<GnuTlsStream>(std::move(*session), std::move(next));
  const base::Status st = co_await stream->handshake();
  if (!st) {
    stream->close();
    co_return st.error();
  }
  co_return std::unique_ptr<TlsStream>(std::move(stream));
}

}  // namespace pexil::internal
