/*
 * Takes one client connection from TLS handshake to HTTP/2 tunnel on a nonblocking socket.
 * onReady() finishes the handshake first, then feeds decrypted bytes to nghttp2, whose callbacks
 * collect request headers, answer them and pass capsule values to the packet hook. In the other
 * direction queuePacket() appends capsules, nghttp2 frames them into out_ through onReadData() and
 * onSendData(), and flush() turns out_ into TLS records. The callbacks find their connection
 * through the user pointer set in startHttp2(), and streamId_ tells them which stream is the
 * tunnel. Queued output reaches the socket when flush() runs.
 */
#include "session.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace peer {
namespace {

// Receive windows in bytes: 16 MiB for a stream and 64 MiB for the connection, so four streams can
// fill theirs before the shared one is used up.
constexpr int32_t kStreamWindow = 16 << 20;
constexpr int32_t kConnectionWindow = 64 << 20;
constexpr std::size_t kInputChunk = 64 << 10;
// Bytes read from one socket per wake, so the TUN and the other direction get a turn.
constexpr std::size_t kReadPerWake = 1 << 20;
// HTTP/2 output gathered before it goes into TLS records.
constexpr std::size_t kOutBatch = 256 << 10;

std::string tlsError(const std::string& what, int rc) {
  return what + ": " + gnutls_strerror(rc);
}

// Flag NONE makes nghttp2 copy name and value, so code need only live until the submit call
// returns. The lengths leave out the terminating NUL: ":status" counts 7.
nghttp2_nv statusHeader(const char* code) {
  static const char kName[] = ":status";
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(kName)),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(code)), sizeof kName - 1,
          std::strlen(code), NGHTTP2_NV_FLAG_NONE};
}

// GnuTLS calls this during the handshake; a nonzero result aborts it, so a refused client never
// gets as far as HTTP/2.
int verifyClient(gnutls_session_t session) {
  auto* identity = static_cast<const TlsIdentity*>(gnutls_session_get_ptr(session));
  return identity->acceptsClient(session) ? 0 : -1;
}

}  // namespace

nghttp2_session_callbacks* Connection::callbacks() {
  // Built on first use and shared by all connections: nothing in the table is per connection, and
  // nghttp2 copies it into each new session.
  static nghttp2_session_callbacks* cbs = [] {
    nghttp2_session_callbacks* c = nullptr;
    nghttp2_session_callbacks_new(&c);
    nghttp2_session_callbacks_set_send_callback(c, onSend);
    nghttp2_session_callbacks_set_send_data_callback(c, onSendData);
    nghttp2_session_callbacks_set_on_begin_headers_callback(c, onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(c, onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(c, onFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(c, onDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(c, onStreamClose);
    return c;
  }();
  return cbs;
}

Connection::Connection(int fd, const TlsIdentity& identity, Hooks hooks)
    : fd_(fd), identity_(identity), hooks_(std::move(hooks)), in_(new std::uint8_t[kInputChunk]) {
  gnutls_init(&tls_, GNUTLS_SERVER | GNUTLS_NONBLOCK);
  gnutls_set_default_priority(tls_);
  gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, identity.credentials());
  gnutls_certificate_server_set_request(tls_, GNUTLS_CERT_REQUIRE);
  // verifyClient() reads this pointer back, and the session also refers to the identity's
  // credentials, so the identity must outlive the connection.
  gnutls_session_set_ptr(tls_, const_cast<TlsIdentity*>(&identity));
  gnutls_session_set_verify_function(tls_, verifyClient);
  const gnutls_datum_t h2{reinterpret_cast<unsigned char*>(const_cast<char*>("h2")), 2};
  gnutls_alpn_set_protocols(tls_, &h2, 1, GNUTLS_ALPN_MANDATORY);
  gnutls_transport_set_int(tls_, fd);
}

Connection::~Connection() {
  if (h2_) nghttp2_session_del(h2_);
  if (tls_) gnutls_deinit(tls_);
  // The connection owns the descriptor it was given; the caller must not close it as well.
  close(fd_);
}

// Only reports. Callers return false after it, and the socket stays open until the connection is
// destroyed.
void Connection::fail(const std::string& why) {
  std::fprintf(stderr, "masque-peer: connection ended: %s\n", why.c_str());
}

bool Connection::onReady() {
  if (!handshaken_) {
    if (!handshake()) return false;
    // Still waiting for the peer is not an error. Once the handshake completes, control falls
    // through to receive(), because the client's first HTTP/2 bytes may already have arrived with
    // its last handshake message.
    if (!handshaken_) return true;
  }
  return receive() && flush();
}

bool Connection::hasBufferedInput() const {
  return handshaken_ && gnutls_record_check_pending(tls_) > 0;
}

bool Connection::handshake() {
  const int rc = gnutls_handshake(tls_);
  if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) {
    // Direction 1 means GnuTLS stopped while writing, so the caller must wait for the socket to
    // become writable; otherwise it waits for input.
    wantWrite_ = gnutls_record_get_direction(tls_) == 1;
    return true;
  }
  if (rc < 0) return fail(tlsError("handshake", rc)), false;
  gnutls_datum_t alpn{};
  // HTTP/2 starts only on a selected protocol of exactly the two bytes "h2"; having selected none
  // ends the connection too.
  if (gnutls_alpn_get_selected_protocol(tls_, &alpn) < 0 || alpn.size != 2 ||
      std::memcmp(alpn.data, "h2", 2) != 0) {
    return fail("no h2 in ALPN"), false;
  }
  handshaken_ = true;
  wantWrite_ = false;
  return startHttp2();
}

bool Connection::startHttp2() {
  if (nghttp2_session_server_new(&h2_, callbacks(), this) != 0) return false;
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
  };
  // SETTINGS changes the windows of streams only. The connection's window is stream 0 and needs
  // its own call, or it would stay at the protocol's 65535 bytes and hold back all streams
  // together.
  if (nghttp2_submit_settings(h2_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0 ||
      nghttp2_session_set_local_window_size(h2_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) != 0) {
    return false;
  }
  return flush();
}

bool Connection::receive() {
  std::size_t total = 0;
  // The limit is tested before a read, so the last one may pass it by less than a chunk. Input
  // left inside GnuTLS then shows up in hasBufferedInput(), not on the socket.
  while (total < kReadPerWake) {
    const ssize_t n = gnutls_record_recv(tls_, in_.get(), kInputChunk);
    if (n == GNUTLS_E_AGAIN) break;
    if (n == 0) return fail("closed by the client"), false;
    if (n < 0) {
      if (n == GNUTLS_E_INTERRUPTED || !gnutls_error_is_fatal(static_cast<int>(n))) continue;
      return fail(tlsError("receive", static_cast<int>(n))), false;
    }
    total += static_cast<std::size_t>(n);
    // Runs the header, data and close callbacks before it returns, so in_ can be reused for the
    // next read. Replies they cause are only queued; onReady() sends them with the flush() that
    // follows.
    const ssize_t used = nghttp2_session_mem_recv(h2_, in_.get(), static_cast<size_t>(n));
    if (used == NGHTTP2_ERR_CALLBACK_FAILURE) return fail("a malformed capsule stream"), false;
    if (used < 0) return fail(nghttp2_strerror(static_cast<int>(used))), false;
  }
  return true;
}

bool Connection::flush() {
  if (!h2_) return true;
  for (;;) {
    // Bytes already framed go out before nghttp2 is asked for more, which keeps the stream in
    // order. A held record is finished first, even ahead of the rest of out_.
    while (resend_ || outSent_ < out_.size()) {
      ssize_t n;
      if (resend_) {
        // A null buffer of length 0 tells GnuTLS to go on with the record it holds. The result is
        // that record's original byte count, so outSent_ moves on only now: if 16384 bytes were
        // refused, they are counted here, not at the first try.
        n = gnutls_record_send(tls_, nullptr, 0);
      } else {
        const std::size_t room = gnutls_record_get_max_size(tls_);
        n = gnutls_record_send(tls_, out_.data() + outSent_,
                               std::min(out_.size() - outSent_, room));
      }
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
        resend_ = true;
        wantWrite_ = true;
        return true;
      }
      if (n < 0) return fail(tlsError("send", static_cast<int>(n))), false;
      resend_ = false;
      outSent_ += static_cast<std::size_t>(n);
    }
    out_.clear();
    outSent_ = 0;
    // Refills out_ through onSend() and onSendData() until nghttp2 has no more or the batch is
    // full. A full batch is not an error; the loop sends it and asks again, and ends when a call
    // adds nothing.
    if (const int rc = nghttp2_session_send(h2_); rc != 0) return fail(nghttp2_strerror(rc)), false;
    if (out_.empty()) break;
  }
  wantWrite_ = false;
  if (nghttp2_session_want_read(h2_) == 0 && nghttp2_session_want_write(h2_) == 0) {
    return fail("HTTP/2 session over"), false;
  }
  return true;
}

void Connection::queuePacket(std::span<const std::uint8_t> packet) {
  if (!hasTunnel()) return;
  // Once all is sent the buffer restarts at its front and keeps its capacity. Until then the sent
  // bytes stay in place, and capsulesSent_ marks where the unsent ones begin.
  if (capsulesSent_ == capsules_.size()) {
    capsules_.clear();
    capsulesSent_ = 0;
  }
  // TUN packets are never larger than a capsule may carry.
  const auto header =
      pexil::internal::capsuleHeader(pexil::internal::kCapsuleDatagram, packet.size());
  if (!header) return;
  capsules_.insert(capsules_.end(), header->bytes().begin(), header->bytes().end());
  capsules_.insert(capsules_.end(), packet.begin(), packet.end());
  // Wakes a body that onReadData() had deferred for lack of data; without this the stream would
  // stay silent despite the queue.
  nghttp2_session_resume_data(h2_, streamId_);
}

ssize_t Connection::onSend(nghttp2_session*, const std::uint8_t* data, size_t length, int,
                           void* user) {
  auto* self = static_cast<Connection*>(user);
  // The size is tested before appending, so a batch may pass 256 KiB by one frame but is never cut
  // inside one.
  if (self->out_.size() >= kOutBatch) return NGHTTP2_ERR_WOULDBLOCK;
  self->out_.insert(self->out_.end(), data, data + length);
  return static_cast<ssize_t>(length);
}

// The body is copied once, from the capsule queue straight behind its frame header.
int Connection::onSendData(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd,
                           size_t length, nghttp2_data_source*, void* user) {
  auto* self = static_cast<Connection*>(user);
  if (frame->hd.stream_id != self->streamId_ || length > self->queuedBytes()) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;  // promised to a tunnel that has since been replaced
  }
  // Tested before anything is copied or counted, so nghttp2 can offer the same frame again after
  // flush() empties out_.
  if (self->out_.size() >= kOutBatch) return NGHTTP2_ERR_WOULDBLOCK;
  const auto* body = self->capsules_.data() + self->capsulesSent_;
  self->out_.insert(self->out_.end(), framehd, framehd + 9);
  self->out_.insert(self->out_.end(), body, body + length);
  self->capsulesSent_ += length;
  return 0;
}

ssize_t Connection::onReadData(nghttp2_session*, int32_t, std::uint8_t*, size_t length,
                               std::uint32_t* flags, nghttp2_data_source*, void* user) {
  auto* self = static_cast<Connection*>(user);
  // Only promises a length; onSendData() takes the bytes later. With 20000 queued and 16384
  // offered, it promises 16384 and leaves 3616 for the next frame. No end flag is set, so the
  // response body stays open.
  const std::size_t n = std::min(length, self->queuedBytes());
  if (n == 0) return NGHTTP2_ERR_DEFERRED;  // resumed by queuePacket
  *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  return static_cast<ssize_t>(n);
}

int Connection::onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Connection*>(user);
  // Trailers have another category and do not restart the collection. One headers_ is enough,
  // since HTTP/2 does not let header blocks of different streams interleave.
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    self->requestId_ = frame->hd.stream_id;
    self->headers_.clear();
  }
  return 0;
}

int Connection::onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                         size_t namelen, const std::uint8_t* value, size_t valuelen, std::uint8_t,
                         void* user) {
  auto* self = static_cast<Connection*>(user);
  if (frame->hd.stream_id == self->requestId_) {
    self->headers_.emplace_back(std::string(reinterpret_cast<const char*>(name), namelen),
                                std::string(reinterpret_cast<const char*>(value), valuelen));
  }
  return 0;
}

int Connection::onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Connection*>(user);
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST &&
      frame->hd.stream_id == self->requestId_) {
    self->answer(frame->hd.stream_id);
  }
  return 0;
}

// nghttp2 has already refused a CONNECT with :path, :scheme or :protocol, so
// the request names only the method and the authority.
void Connection::answer(int32_t stream) {
  // From here on, later header fields on this stream, such as trailers, no longer match in
  // onHeader().
  requestId_ = 0;
  hooks_.request(headers_);
  std::string method;
  for (const auto& [name, value] : headers_) {
    if (name == ":method") method = value;
  }
  if (method != "CONNECT") {
    const nghttp2_nv status = statusHeader("405");
    nghttp2_submit_response(h2_, stream, &status, 1, nullptr);
    return;
  }
  const nghttp2_nv status = statusHeader("200");
  nghttp2_data_provider body{};
  body.read_callback = onReadData;
  // Submitted before the tunnel state changes, so a failure leaves the current tunnel as it was.
  if (nghttp2_submit_response(h2_, stream, &status, 1, &body) != 0) return;
  // A new tunnel starts empty: what was queued for an older stream is dropped.
  capsules_.clear();
  capsulesSent_ = 0;
  streamId_ = stream;
  hooks_.tunnelOpened(this);
}

int Connection::onDataChunk(nghttp2_session*, std::uint8_t, int32_t stream,
                            const std::uint8_t* data, size_t length, void* user) {
  auto* self = static_cast<Connection*>(user);
  if (stream != self->streamId_) return 0;
  std::span<const std::uint8_t> rest(data, length);
  // A chunk may hold several capsules or end inside one; reader_ carries the unfinished part over
  // to the next call.
  while (!rest.empty()) {
    auto step = self->reader_.next(rest);
    // nghttp2 then fails the receive, which ends the connection.
    if (!step) return NGHTTP2_ERR_CALLBACK_FAILURE;
    rest = rest.subspan(step->consumed);
    if (step->capsule) self->hooks_.packet(step->capsule->value);
  }
  return 0;
}

int Connection::onStreamClose(nghttp2_session*, int32_t stream, std::uint32_t, void* user) {
  auto* self = static_cast<Connection*>(user);
  if (stream == self->streamId_) {
    self->streamId_ = 0;
    self->capsules_.clear();
    self->capsulesSent_ = 0;
    // A capsule cut off by the close must not be joined to the first bytes of the next tunnel.
    self->reader_ = pexil::internal::CapsuleDecoder();
  }
  return 0;
}

}  // namespace peer
