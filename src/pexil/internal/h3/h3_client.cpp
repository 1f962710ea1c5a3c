/*
 * Runs one CONNECT-IP tunnel over an HTTP/3 connection: a shared core receives the QUIC events and
 * turns them into state that coroutines wait for. Dialing creates the core, completes the
 * handshake, attaches the connection and opens our control and QPACK streams; the request then
 * waits for the service's SETTINGS before it goes out. After a 2xx answer the request stream
 * carries capsules that feed the check on incoming packets, while the packets themselves travel as
 * datagrams through a bounded queue. Event callbacks and coroutines share the core's fields
 * without a lock, so they must not run at the same time.
 */
#include "pexil/internal/h3/h3_client.h"

#include "base/log.h"
#include "base/notify.h"
#include "pexil/internal/h3/h3_codec.h"
#include "pexil/internal/h3/qpack_response.h"
#include "pexil/internal/h3/udp_socket.h"
#include "pexil/internal/spare_copies.h"
#include "pexil/internal/wire/capsule.h"
#include "pexil/internal/wire/datagram.h"
#include "pexil/internal/wire/ip_packet.h"
#include "pexil/internal/wire/ip_routes.h"
#include "pexil/internal/wire/varint.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <nghttp3/nghttp3.h>

#include <fmt/format.h>

#include <array>
#include <deque>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace pexil::internal {

namespace asio = boost::asio;

namespace {

constexpr std::uint64_t kH3ClosedCriticalStream = 0x104;
// Storage of received packets kept for the next ones: a burst's worth.
constexpr std::size_t kSparePackets = 128;
constexpr std::uint64_t kH3SettingsError = 0x109;
constexpr std::uint64_t kH3StreamCreationError = 0x103;
constexpr std::uint64_t kQpackEncoderStreamError = 0x201;
constexpr std::uint64_t kQpackDecoderStreamError = 0x202;

// The two low bits of a QUIC stream ID give its initiator and direction; both set means opened by
// the server and unidirectional, as in 3, 7 and 11.
bool isServerUniStream(std::int64_t id) {
  return (id & 0x3) == 0x3;
}

// One of the service's unidirectional streams.
struct PeerUniStream {
  // The stream's leading type varint can be split over several deliveries, so its bytes gather
  // here until it can be read.
  std::vector<std::uint8_t> typeBytes;
  // Empty until the type varint is complete; nothing else on the stream can be interpreted before
  // that.
  std::optional<std::uint64_t> type;
  H3FrameReader frames;  // the control stream's
  bool sawSettings = false;
};

// QPACK through nghttp3's standalone encoder and decoder, no dynamic table
// either way.
struct Qpack {
  // Both pointers start null because the constructor doesn't look at the results of the two calls;
  // the destructor frees just what was created.
  nghttp3_qpack_encoder* encoder = nullptr;
  nghttp3_qpack_decoder* decoder = nullptr;
  Qpack() {
    nghttp3_qpack_encoder_new(&encoder, 0, nghttp3_mem_default());
    nghttp3_qpack_decoder_new(&decoder, 0, 0, nghttp3_mem_default());
  }
  ~Qpack() {
    if (encoder) nghttp3_qpack_encoder_del(encoder);
    if (decoder) nghttp3_qpack_decoder_del(decoder);
  }
  // A copy would free the same encoder and decoder twice.
  Qpack(const Qpack&) = delete;
  Qpack& operator=(const Qpack&) = delete;
};

}  // namespace

// The state behind one connection and its single request. The client, the IP connection and
// running coroutines share ownership, and the core owns the QUIC connection, which gets only a
// weak reference back, so the two don't keep each other alive.
class H3Core : public QuicConnection::Handler, public std::enable_shared_from_this<H3Core> {
 public:
  explicit H3Core(asio::any_io_executor ex) : executor_(std::move(ex)) {}

  base::Status openStreams();
  asio::awaitable<base::Result<H3ConnectResponse>> connectIp(std::shared_ptr<H3Core> self,
                                                             std::string authority);

  // The IP connection's side.
  asio::awaitable<base::Result<std::span<const std::uint8_t>>> readPacket(
      std::shared_ptr<H3Core> self);
  // An empty vector means there is nothing to hand back, whether the packet was sent or dropped;
  // otherwise it holds an ICMP answer for the sender of a packet that was too big.
  asio::awaitable<base::Result<std::vector<std::uint8_t>>> writePacket(
      std::shared_ptr<H3Core> self, std::span<std::uint8_t> buffer, std::size_t length);
  void closeIpConn();

  void closeConnection(std::uint64_t code, std::string_view reason) {
    if (quic_) quic_->close(code, reason);
  }

  // The connection, once its handshake is done; what had to be done to it
  // before then (the service can send its streams as the handshake ends)
  // is done now.
  void attach(std::shared_ptr<QuicConnection> quic) {
    quic_ = std::move(quic);
    // These streams were refused while quic_ was still null, so the refusals wait for this point.
    // The pending error goes last, as it closes the connection.
    for (auto stream : pendingShutdowns_) quic_->shutdownRead(stream, kH3StreamCreationError);
    pendingShutdowns_.clear();
    if (pendingError_) quic_->close(pendingError_->first, pendingError_->second);
  }

  // QuicConnection::Handler
  void onStreamData(std::int64_t stream, std::span<const std::uint8_t> data, bool fin) override;
  void onStreamReset(std::int64_t stream, std::uint64_t code) override;
  void onStopSending(std::int64_t stream, std::uint64_t code) override;
  void onDatagram(std::span<const std::uint8_t> payload) override;
  void onClosed(const base::Error& why) override;

 private:
  void onControlData(PeerUniStream& s, std::span<const std::uint8_t> data);
  void onRequestData(std::span<const std::uint8_t> data, bool fin);
  base::Status onResponseHeaders(std::span<const std::uint8_t> block);
  base::Status handleCapsule(const Capsule& capsule);
  void requestFailed(base::Error why);
  void connectionError(std::uint64_t code, std::string reason);
  void sendDecoderInstructions();
  base::Error closedError() const;

  asio::any_io_executor executor_;
  std::shared_ptr<QuicConnection> quic_;
  std::vector<std::int64_t> pendingShutdowns_;
  // Just the first error found before attach is kept, since a connection closes with one code.
  std::optional<std::pair<std::uint64_t, std::string>> pendingError_;
  Qpack qpack_;
  std::int64_t controlStream_ = -1;
  std::int64_t encoderStream_ = -1;
  std::int64_t decoderStream_ = -1;
  // Entries stay after a stream ends, and onStreamReset looks up the stream's type here.
  std::map<std::int64_t, PeerUniStream> peerStreams_;
  std::optional<H3Settings> peerSettings_;
  bool peerControlSeen_ = false;
  // Set by onClosed alone; closing the connection from our side doesn't set it directly.
  std::optional<base::Error> connectionEnded_;
  base::Notify event_;  // settings, the answer, packets, or an end arrived

  // The CONNECT-IP request.
  std::int64_t request_ = -1;
  H3FrameReader requestFrames_;
  // The final status. Interim answers never land here, so a value also means that the wait for the
  // answer is over.
  std::optional<int> status_;
  std::optional<base::Error> requestError_;  // the stream failed
  CapsuleDecoder capsules_{CapsuleDecoder::Keep::kAll};
  IncomingPacketCheck incomingCheck_;
  std::deque<std::vector<std::uint8_t>> packets_;
  std::vector<std::uint8_t> reading_;  // the packet ReadPacket returned last
  SpareCopies spare_{kSparePackets};   // packet storage for reuse
  // Set once and never cleared; it stops the queueing of datagrams and ends reads and writes.
  bool ipConnClosed_ = false;

  // A 2xx answer makes an IP connection: only then does the end of the
  // request stream concern anyone.
  bool tunnelOpen() const { return status_ && *status_ >= 200 && *status_ <= 299; }
};

// Needs quic_, so attach comes first. The control stream opens ahead of the others and carries our
// SETTINGS. None of the three gets a fin, because HTTP/3 treats the end of such a stream as a
// connection error. On failure, streams already opened are left for the caller, which closes the
// connection.
base::Status H3Core::openStreams() {
  auto control = quic_->openUniStream();
  if (!control) return control.error();
  controlStream_ = *control;
  quic_->send(controlStream_, controlStreamPreface(), false);
  auto encoder = quic_->openUniStream();
  if (!encoder) return encoder.error();
  encoderStream_ = *encoder;
  const std::uint8_t encoderType = kH3StreamQpackEncoder;
  quic_->send(encoderStream_, {&encoderType, 1}, false);
  auto decoder = quic_->openUniStream();
  if (!decoder) return decoder.error();
  decoderStream_ = *decoder;
  const std::uint8_t decoderType = kH3StreamQpackDecoder;
  quic_->send(decoderStream_, {&decoderType, 1}, false);
  return {};
}

// Serves one request per connection: request_, status_ and the capsule state exist once and aren't
// reset. The self argument lives in the coroutine frame and keeps the core alive across the waits.
asio::awaitable<base::Result<H3ConnectResponse>> H3Core::connectIp(
    [[maybe_unused]] std::shared_ptr<H3Core> self, std::string authority) {
  // The service's SETTINGS first: they say whether datagrams are on.
  while (!peerSettings_ && !connectionEnded_) {
    const bool woken = co_await event_.wait();
    if (!woken) co_return base::Error("context canceled", &base::kCanceled);
  }
  if (!peerSettings_) co_return *connectionEnded_;
  // A service that leaves the setting out counts as one that turned datagrams off.
  if (settingValue(*peerSettings_, kH3SettingH3Datagram).value_or(0) != 1) {
    co_return base::Error("connect-ip: server didn't enable datagrams");
  }

  auto stream = quic_->openBidiStream();
  if (!stream)
    co_return base::Error::wrap("connect-ip: failed to open request stream: ", stream.error());
  request_ = *stream;

  const auto headers = connectIpRequestHeaders(authority);
  // The entries point into the strings of headers without copying them, so headers must outlive
  // the encode call.
  std::vector<nghttp3_nv> nva;
  for (const auto& [name, value] : headers) {
    nva.push_back(nghttp3_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                             reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                             name.size(), value.size(), NGHTTP3_NV_FLAG_NONE});
  }
  nghttp3_buf prefix;
  nghttp3_buf fields;
  nghttp3_buf encoderInstructions;
  nghttp3_buf_init(&prefix);
  nghttp3_buf_init(&fields);
  nghttp3_buf_init(&encoderInstructions);
  const int rv = nghttp3_qpack_encoder_encode(
      qpack_.encoder, &prefix, &fields, &encoderInstructions, request_, nva.data(), nva.size());
  std::vector<std::uint8_t> frame;
  if (rv == 0) {
    // The encoder gives the field section in two parts, and the frame's length covers both. It
    // precedes them on the wire, so the header can be written only after encoding.
    const std::size_t blockSize = nghttp3_buf_len(&prefix) + nghttp3_buf_len(&fields);
    appendFrameHeader(frame, kH3FrameHeaders, blockSize);
    frame.insert(frame.end(), prefix.pos, prefix.last);
    frame.insert(frame.end(), fields.pos, fields.last);
    // Encoder instructions go to their own stream ahead of the HEADERS frame, since a field
    // section may depend on them.
    if (nghttp3_buf_len(&encoderInstructions) > 0) {
      quic_->send(encoderStream_, {encoderInstructions.pos, encoderInstructions.last}, false);
    }
  }
  // Freed before the result is examined, so the failure path releases the buffers too.
  nghttp3_buf_free(&prefix, nghttp3_mem_default());
  nghttp3_buf_free(&fields, nghttp3_mem_default());
  nghttp3_buf_free(&encoderInstructions, nghttp3_mem_default());
  if (rv != 0) {
    co_return base::Error::wrap("connect-ip: failed to send request: ",
                                base::Error(fmt::format("qpack: {}", nghttp3_strerror(rv))));
  }
  // Without this check a connection that is already over would be reported as a failure to read
  // the response.
  if (connectionEnded_) {
    co_return base::Error::wrap("connect-ip: failed to send request: ", *connectionEnded_);
  }
  quic_->send(request_, frame, false);

  // event_ is also raised for settings and packets, so a wake-up proves nothing by itself and all
  // three conditions are tested again.
  while (!status_ && !requestError_ && !connectionEnded_) {
    const bool woken = co_await event_.wait();
    if (!woken) co_return base::Error("context canceled", &base::kCanceled);
  }
  // A status wins over an error that arrived along with it. For a 2xx answer the first ReadPacket
  // then reports that error.
  if (!status_) {
    co_return base::Error::wrap("connect-ip: failed to read response: ",
                                requestError_ ? *requestError_ : *connectionEnded_);
  }
  H3ConnectResponse response;
  response.status = *status_;
  co_return response;
}

// Before the request is opened request_ is -1, which matches no real stream ID. A stream's type is
// worked out once, and what follows it goes to the matching reader, in this call and in later
// ones.
void H3Core::onStreamData(std::int64_t stream, std::span<const std::uint8_t> data, bool fin) {
  if (stream == request_) {
    onRequestData(data, fin);
    return;
  }
  if (!isServerUniStream(stream)) return;
  PeerUniStream& s = peerStreams_[stream];
  if (!s.type) {
    // Bytes are taken one at a time so that data is left at the first byte after the type. With a
    // two-byte varint such as 0x40 0x54, the first byte alone can't be read and the second
    // completes the type.
    while (!data.empty() && !s.type) {
      s.typeBytes.push_back(data[0]);
      data = data.subspan(1);
      if (auto v = readVarint(s.typeBytes)) s.type = v->value;
    }
    // The type is still incomplete; its bytes stay in typeBytes for the next delivery.
    if (!s.type) return;
    if (*s.type == kH3StreamControl) {
      if (peerControlSeen_) {
        connectionError(kH3StreamCreationError, "second control stream");
        return;
      }
      peerControlSeen_ = true;
    } else if (*s.type != kH3StreamQpackEncoder && *s.type != kH3StreamQpackDecoder) {
      // Push and unknown (reserved) stream types: not read.
      if (quic_) {
        // Before attach there is no connection to call, as the service's streams can arrive while
        // the handshake is finishing.
        quic_->shutdownRead(stream, kH3StreamCreationError);
      } else {
        pendingShutdowns_.push_back(stream);
      }
    }
  }
  switch (*s.type) {
    case kH3StreamControl:
      // The data goes first, so that SETTINGS delivered together with the fin are still taken in
      // before the connection is closed.
      onControlData(s, data);
      if (fin) connectionError(kH3ClosedCriticalStream, "control stream closed");
      break;
    case kH3StreamQpackEncoder:
      // The decoder must see these bytes in stream order. A negative result is nghttp3's error,
      // and the compression state can't be relied on after it, so the whole connection ends.
      if (!data.empty() &&
          nghttp3_qpack_decoder_read_encoder(qpack_.decoder, data.data(), data.size()) < 0) {
        connectionError(kQpackEncoderStreamError, "bad QPACK encoder stream");
      }
      break;
    case kH3StreamQpackDecoder:
      if (!data.empty() &&
          nghttp3_qpack_encoder_read_decoder(qpack_.encoder, data.data(), data.size()) < 0) {
        connectionError(kQpackDecoderStreamError, "bad QPACK decoder stream");
      }
      break;
    default:
      break;
  }
}

// Takes one step of the frame reader at a time. A step without a frame means the input ran out
// inside one or a frame of unknown type was skipped.
void H3Core::onControlData(PeerUniStream& s, std::span<const std::uint8_t> data) {
  while (!data.empty() && !connectionEnded_) {
    auto step = s.frames.next(data);
    if (!step) {
      connectionError(kH3FrameUnexpected, step.error().message());
      return;
    }
    data = data.subspan(step->consumed);
    if (!step->frame) continue;
    const auto& frame = *step->frame;
    if (!s.sawSettings) {
      if (frame.type != kH3FrameSettings) {
        connectionError(kH3MissingSettings, "control stream without SETTINGS first");
        return;
      }
      // From here on another SETTINGS frame falls through to the check below and is refused.
      s.sawSettings = true;
      auto settings = parseSettings(frame.payload);
      if (!settings) {
        connectionError(kH3SettingsError, settings.error().message());
        return;
      }
      peerSettings_ = std::move(*settings);
      // Wakes connectIp, which sends nothing until the settings are known.
      event_.notifyAll();
      continue;
    }
    if (frame.type != kH3FrameGoaway) {
      // A second SETTINGS, HEADERS or DATA have no place here.
      connectionError(kH3FrameUnexpected, "unexpected frame on the control stream");
      return;
    }
    // GOAWAY: our one request runs on; the connection ends on its own.
  }
}

// Unpacks two layers: HTTP/3 frames, then the capsules inside DATA. Capsules needn't line up with
// frames, so capsules_ keeps its state from one DATA piece to the next.
void H3Core::onRequestData(std::span<const std::uint8_t> data, bool fin) {
  while (!data.empty() && !requestError_) {
    auto step = requestFrames_.next(data);
    if (!step) {
      requestFailed(step.error());
      return;
    }
    data = data.subspan(step->consumed);
    if (!step->frame) continue;
    const auto& frame = *step->frame;
    if (frame.type == kH3FrameHeaders) {
      if (status_) continue;  // trailers: nothing we need
      if (auto st = onResponseHeaders(frame.payload); !st) {
        requestFailed(st.error());
        return;
      }
      continue;
    }
    // DATA ahead of the final status has no answer to belong to, and SETTINGS or GOAWAY don't
    // belong on a request stream.
    if (frame.type != kH3FrameData || !status_) {
      requestFailed(base::Error("h3: unexpected frame on the request stream"));
      return;
    }
    // The capsule stream of the answer's body.
    auto chunk = frame.payload;
    while (!chunk.empty() && !requestError_) {
      auto capsule = capsules_.next(chunk);
      if (!capsule) {
        requestFailed(capsule.error());
        return;
      }
      chunk = chunk.subspan(capsule->consumed);
      if (capsule->capsule) {
        if (auto st = handleCapsule(*capsule->capsule); !st) {
          requestFailed(st.error());
          return;
        }
      }
    }
  }
  // Even an orderly end counts as a failure: it ends an open tunnel, and before any answer it
  // makes connectIp return EOF as the cause. After an answer other than 2xx it is merely recorded.
  if (fin && !requestError_) requestFailed(base::Error("EOF"));
}

base::Status H3Core::onResponseHeaders(std::span<const std::uint8_t> block) {
  auto status = decodeResponseStatus(qpack_.decoder, request_, block);
  // Sent before the result is looked at, so whatever the decoder has queued goes out even when the
  // block yields no usable status.
  sendDecoderInstructions();
  if (!status) return status.error();
  if (!*status) return base::Error("h3: response without a valid :status");
  // For example, a 103 leaves status_ empty and the next HEADERS frame is read as the answer,
  // while a 200 or 404 is stored and wakes connectIp.
  if (**status >= 200) {  // interim (1xx) answers are passed over
    status_ = **status;
    event_.notifyAll();
  }
  return {};
}

// Passes on what the QPACK decoder wants to tell the service's encoder. nghttp3 writes into a
// buffer the caller provides, so the vector is sized to the exact length it announces.
void H3Core::sendDecoderInstructions() {
  const std::size_t len = nghttp3_qpack_decoder_get_decoder_streamlen(qpack_.decoder);
  if (len == 0 || decoderStream_ < 0) return;
  std::vector<std::uint8_t> bytes(len);
  nghttp3_buf buf;
  buf.begin = buf.pos = buf.last = bytes.data();
  buf.end = bytes.data() + bytes.size();
  nghttp3_qpack_decoder_write_decoder(qpack_.decoder, &buf);
  quic_->send(decoderStream_, {buf.pos, buf.last}, false);
}

// Addresses and routes go to incomingCheck_, which readPacket applies to each packet. An error
// returned here reaches requestFailed and ends the tunnel.
base::Status H3Core::handleCapsule(const Capsule& capsule) {
  switch (capsule.type) {
    case kCapsuleAddressAssign: {
      auto prefixes = parseAddressAssign(capsule.value);
      if (!prefixes) return prefixes.error();
      incomingCheck_.setAssigned(std::move(*prefixes));
      return {};
    }
    case kCapsuleRouteAdvertisement: {
      auto routes = parseRouteAdvertisement(capsule.value);
      if (!routes) return routes.error();
      incomingCheck_.setRoutes(std::move(*routes));
      return {};
    }
    case kCapsuleAddressRequest:
      return base::Error("connect-ip: unexpected ADDRESS_REQUEST capsule");
    default:
      return base::Error(fmt::format("connect-ip: unknown capsule type: {}", capsule.type));
  }
}

// The first failure wins and later ones are ignored. It is recorded before the IP connection is
// closed, so that closedError can name the cause.
void H3Core::requestFailed(base::Error why) {
  if (requestError_) return;
  requestError_ = why;
  if (tunnelOpen()) {
    // Its control stream is over, and so is the tunnel.
    if (!ipConnClosed_) base::logf("handling stream failed: {}", why);
    closeIpConn();
  }
  event_.notifyAll();
}

// Ends the whole connection, not just the request. Before attach the first code and reason are
// stored, and attach closes with them.
void H3Core::connectionError(std::uint64_t code, std::string reason) {
  if (quic_) {
    quic_->close(code, reason);
  } else if (!pendingError_) {
    pendingError_.emplace(code, std::move(reason));
  }
}

void H3Core::onStreamReset(std::int64_t stream, std::uint64_t code) {
  if (stream == request_) {
    requestFailed(base::Error(fmt::format("stream reset by the service (code {:#x})", code)));
  } else if (auto it = peerStreams_.find(stream);
             it != peerStreams_.end() && it->second.type == kH3StreamControl) {
    connectionError(kH3ClosedCriticalStream, "control stream reset");
  }
}

// The service no longer reads our side of the request stream, which for an open tunnel is the end
// of it. Before a 2xx answer this is ignored, and connectIp goes on waiting for the status.
void H3Core::onStopSending(std::int64_t stream, std::uint64_t code) {
  if (stream != request_ || !tunnelOpen()) return;
  if (!ipConnClosed_) {
    base::logf("writing to stream failed: {}",
               fmt::format("stream stopped by the service (code {:#x})", code));
  }
  closeIpConn();
}

// The payload is a quarter stream ID, a context ID and the bare packet; request stream 4, for
// instance, appears as 1. Datagrams may overtake the answer, so they are queued as soon as the
// request stream exists.
void H3Core::onDatagram(std::span<const std::uint8_t> payload) {
  if (request_ < 0 || ipConnClosed_) return;
  const auto stream = readVarint(payload);
  if (!stream || stream->value != static_cast<std::uint64_t>(request_) / 4) return;
  const auto context = splitContextId(payload.subspan(stream->size));
  if (!context || context->contextId != 0) return;  // not a packet of ours
  // With the queue full the new packet is dropped and those already waiting stay.
  if (packets_.size() >= kH3MaxQueuedPackets) return;
  // The payload belongs to the caller, so it is copied, into recycled storage where possible to
  // spare an allocation per packet.
  std::vector<std::uint8_t> copy = spare_.take();
  copy.assign(context->payload.begin(), context->payload.end());
  packets_.push_back(std::move(copy));
  event_.notify();
}

void H3Core::onClosed(const base::Error& why) {
  connectionEnded_ = why;
  event_.notifyAll();
}

// The request's own failure is named ahead of the connection's. With neither recorded, as after a
// local Close, the plain closed error is given.
base::Error H3Core::closedError() const {
  if (ipConnClosed_ && !requestError_ && !connectionEnded_) return connectionClosedError();
  if (requestError_) {
    return base::Error::wrap("connect-ip: connection closed: ", *requestError_,
                             base::kConnectionClosed);
  }
  if (connectionEnded_) {
    return base::Error::wrap("connect-ip: connection closed: ", *connectionEnded_,
                             base::kConnectionClosed);
  }
  return connectionClosedError();
}

// The returned span points into reading_ and holds until the next call, which recycles that
// storage. There is one such slot, so reads must not overlap.
asio::awaitable<base::Result<std::span<const std::uint8_t>>> H3Core::readPacket(
    [[maybe_unused]] std::shared_ptr<H3Core> self) {
  for (;;) {
    // Tested before the queue, so packets still waiting when the connection ends are not
    // delivered.
    if (ipConnClosed_ || connectionEnded_) co_return closedError();
    if (!packets_.empty()) {
      spare_.give(std::move(reading_));
      reading_ = std::move(packets_.front());
      packets_.pop_front();
      // Checked on reading rather than on arrival, so address and route capsules that came in
      // between already count. A refused packet is logged and the loop takes the next one.
      if (auto st = incomingCheck_.check(reading_); !st) {
        base::logLine(droppedIncomingLine(st.error()));
        continue;
      }
      co_return std::span<const std::uint8_t>(reading_);
    }
    const bool woken = co_await event_.wait();
    if (!woken) co_return base::Error("connect-ip: read canceled", &base::kCanceled);
  }
}

// The packet starts at offset 1 of buffer, and the byte before it is overwritten with the context
// ID. The buffer must stay valid until the coroutine finishes, as it may wait for room and send
// from it afterwards.
asio::awaitable<base::Result<std::vector<std::uint8_t>>> H3Core::writePacket(
    [[maybe_unused]] std::shared_ptr<H3Core> self, std::span<std::uint8_t> buffer,
    std::size_t length) {
  auto packet = packetInBuffer(buffer, 1, length);
  if (!packet) co_return packet.error();
  if (ipConnClosed_ || connectionEnded_) co_return closedError();
  std::array<std::uint8_t, 8> streamPrefix{};
  const std::size_t prefixSize = datagramStreamPrefix(streamPrefix, request_);
  auto tooBig = [&]() -> base::Result<std::vector<std::uint8_t>> {
    auto icmp = composeTooBigIcmp(*packet);
    if (!icmp) {
      base::logLine(droppedOutgoingLine(length, icmp.error()));
      return std::vector<std::uint8_t>{};
    }
    return std::move(*icmp);
  };
  // The size counts the stream prefix and the context byte: on request stream 0, a 1280-byte
  // packet needs 1 + 1 + 1280 = 1282 bytes.
  if (!quic_->datagramFits(prefixSize + 1 + length)) co_return tooBig();
  if (auto st = prepareOutgoingPacket(*packet); !st) {
    base::logLine(droppedOutgoingLine(length, st.error()));
    co_return std::vector<std::uint8_t>{};
  }
  // The quarter stream ID from our own bytes, context ID 0 in the buffer's
  // free byte, then the packet where it lies: no copy before ngtcp2's.
  auto payload = datagramWithContextId(buffer, 1, length);
  if (!payload) co_return payload.error();
  const std::array<std::span<const std::uint8_t>, 2> pieces{
      std::span<const std::uint8_t>(streamPrefix.data(), prefixSize), *payload};
  for (;;) {
    switch (quic_->sendDatagram(pieces)) {
      case QuicConnection::DatagramResult::kTooLarge:
        // The connection can still refuse the size at the send itself; the sender gets the same
        // answer as from the earlier check.
        co_return tooBig();
      case QuicConnection::DatagramResult::kClosed:
        co_return closedError();
      case QuicConnection::DatagramResult::kFull: {
        const bool room = co_await quic_->waitDatagramRoom();
        // closeIpConn wakes this wait too, so closure is tested first and isn't mistaken for a
        // canceled write.
        if (ipConnClosed_ || connectionEnded_) co_return closedError();
        if (!room) co_return base::Error("connect-ip: write canceled", &base::kCanceled);
        // Room may be gone again by now, so the same pieces are simply offered once more.
        continue;
      }
      default:
        co_return std::vector<std::uint8_t>{};
    }
  }
}

// Reached from Close, the IP connection's destructor, a failed request and a stopped stream, so
// repeated calls must do nothing. The flag is set before anything is woken, so that waiting reads
// and writes find it.
void H3Core::closeIpConn() {
  if (ipConnClosed_) return;
  ipConnClosed_ = true;
  packets_.clear();
  event_.notifyAll();
  if (quic_) quic_->wakeDatagramWaiters();
  // Ends both directions of the request stream, reading by shutdown and writing by fin, and leaves
  // the QUIC connection open. A request ID exists only once quic_ is set, so it needs no test
  // here.
  if (request_ >= 0 && !connectionEnded_) {
    quic_->shutdownRead(request_, kH3NoError);
    quic_->send(request_, {}, true);
  }
}

namespace {

// A thin handle on the core. Destroying it closes the tunnel, while a read or write still running
// keeps the core alive through its own reference.
class H3IpConn final : public IpConn {
 public:
  explicit H3IpConn(std::shared_ptr<H3Core> core) : core_(std::move(core)) {}
  ~H3IpConn() override { Close(); }

  asio::awaitable<base::Result<std::span<const std::uint8_t>>> ReadPacket() override {
    co_await asio::this_coro::throw_if_cancelled(false);  // see base/task.h
    std::shared_ptr<H3Core> core = core_;                 // kept alive while the read runs
    auto read = core->readPacket(core);
    co_return co_await std::move(read);
  }

  asio::awaitable<base::Result<std::vector<std::uint8_t>>> WritePacket(
      std::span<std::uint8_t> buffer, std::size_t length) override {
    co_await asio::this_coro::throw_if_cancelled(false);  // see base/task.h
    std::shared_ptr<H3Core> core = core_;                 // kept alive while the write runs
    auto write = core->writePacket(core, buffer, length);
    co_return co_await std::move(write);
  }

  void Close() override { core_->closeIpConn(); }

 private:
  std::shared_ptr<H3Core> core_;
};

}  // namespace

asio::awaitable<base::Result<std::shared_ptr<Http3Client>>> Http3Client::dial(
    std::shared_ptr<UdpSocket> socket, asio::ip::address remote, std::uint16_t port,
    const TlsConfig& tls, QuicSettings quic) {
  co_await asio::this_coro::throw_if_cancelled(false);  // see base/task.h
  auto core = std::make_shared<H3Core>(socket->socket().get_executor());
  // The handler must exist before dialing, as stream events can arrive during the handshake; the
  // core holds back its reactions to them until attach.
  std::weak_ptr<QuicConnection::Handler> handler = core;
  auto dial = QuicConnection::dial(socket, remote, port, tls, quic, handler);
  auto conn = co_await std::move(dial);
  if (!conn) co_return conn.error();
  core->attach(std::move(*conn));
  if (auto st = core->openStreams(); !st) {
    core->closeConnection(0, "");
    co_return st.error();
  }
  // The constructor is private, which std::make_shared can't reach.
  co_return std::shared_ptr<Http3Client>(new Http3Client(core));
}

// Sends no close: it drops the client's share of the core, and an IP connection still in use holds
// another.
Http3Client::~Http3Client() = default;

asio::awaitable<base::Result<H3ConnectResponse>> Http3Client::connectIp(std::string authority) {
  co_await asio::this_coro::throw_if_cancelled(false);  // see base/task.h
  std::shared_ptr<H3Core> core = core_;
  auto exchange = core->connectIp(core, std::move(authority));
  auto response = co_await std::move(exchange);
  if (!response) co_return response.error();
  // For any other status ipConn stays null and the caller gets the status alone.
  if (response->status >= 200 && response->status <= 299) {
    response->ipConn = std::make_unique<H3IpConn>(core_);
  }
  co_return std::move(*response);
}

void Http3Client::closeWithError(std::uint64_t code, std::string_view reason) {
  core_->closeConnection(code, reason);
}

void Http3Client::Close() {
  core_->closeConnection(kH3NoError, "");
}

}  // namespace pexil::internal
