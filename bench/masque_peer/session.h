// One client connection: TLS 1.3 (GnuTLS on the raw nonblocking socket) and a
// server-side HTTP/2 session whose CONNECT stream carries DATAGRAM capsules.
#pragma once

#include <gnutls/gnutls.h>
#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "pexil/internal/wire/capsule.h"
#include "tls_identity.h"

namespace peer {

using Headers = std::vector<std::pair<std::string, std::string>>;

class Connection {
 public:
  struct Hooks {
    std::function<void(std::span<const std::uint8_t>)> packet;  // an IP packet from the client
    std::function<void(const Headers&)> request;                // every request's header block
    std::function<void(Connection*)> tunnelOpened;              // a CONNECT was answered 200
  };

  Connection(int fd, const TlsIdentity& identity, Hooks hooks);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return fd_; }
  // Moves the connection on after its socket was ready; false once it is over.
  bool onReady();
  // Sends what is queued; false once the connection is over.
  bool flush();
  bool wantsWrite() const { return wantWrite_; }
  // GnuTLS holds decrypted input that epoll cannot see.
  bool hasBufferedInput() const;

  bool hasTunnel() const { return streamId_ != 0; }
  std::size_t queuedBytes() const { return capsules_.size() - capsulesSent_; }
  // Queues one packet from the TUN device as a capsule; flush() sends it.
  void queuePacket(std::span<const std::uint8_t> packet);

 private:
  static nghttp2_session_callbacks* callbacks();
  static ssize_t onSend(nghttp2_session*, const std::uint8_t* data, size_t length, int, void* user);
  static int onSendData(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd,
                        size_t length, nghttp2_data_source*, void* user);
  static ssize_t onReadData(nghttp2_session*, int32_t, std::uint8_t*, size_t length,
                            std::uint32_t* flags, nghttp2_data_source*, void* user);
  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                      size_t namelen, const std::uint8_t* value, size_t valuelen, std::uint8_t,
                      void* user);
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int onDataChunk(nghttp2_session*, std::uint8_t, int32_t stream, const std::uint8_t* data,
                         size_t length, void* user);
  static int onStreamClose(nghttp2_session*, int32_t stream, std::uint32_t, void* user);

  bool handshake();
  bool startHttp2();
  bool receive();
  void answer(int32_t stream);
  void fail(const std::string& why);

  int fd_;
  const TlsIdentity& identity_;
  Hooks hooks_;
  gnutls_session_t tls_ = nullptr;
  nghttp2_session* h2_ = nullptr;
  bool handshaken_ = false;
  bool wantWrite_ = false;
  bool resend_ = false;  // GnuTLS holds a record the socket refused

  std::vector<std::uint8_t> out_;  // HTTP/2 bytes on their way into TLS records
  std::size_t outSent_ = 0;
  std::vector<std::uint8_t> capsules_;  // the response body not yet framed
  std::size_t capsulesSent_ = 0;
  std::unique_ptr<std::uint8_t[]> in_;

  int32_t streamId_ = 0;   // the CONNECT stream the TUN's packets go to
  int32_t requestId_ = 0;  // the request whose headers are arriving
  Headers headers_;
  pexil::internal::CapsuleDecoder reader_;  // DATAGRAM capsules only; others are skipped
};

}  // namespace peer
