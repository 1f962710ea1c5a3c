// TLS client over any ByteStream, itself a ByteStream: over TCP for the
// tunnel and the HTTPS proxy, over the proxy's TLS for the tunnel behind a
// proxy. GnuTLS reads the stream below directly through its transport
// callbacks; the records of one write are gathered and leave in one send.
// A call that would block comes back as "nothing moved yet" for the caller
// to wait on.
#pragma once

#include "base/result.h"
#include "pexil/internal/tls/byte_stream.h"
#include "pexil/internal/tls/tls_config.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace pexil::internal {

class TlsStream : public ByteStream {
 public:
  // The protocol the server chose by ALPN; empty when none.
  virtual std::string negotiatedProtocol() const = 0;
};

// Runs the client handshake with config over next. On failure next is
// closed and the error names the reason (a received alert as
// "remote error: tls: ...", a refused server certificate with its reason).
boost::asio::awaitable<base::Result<std::unique_ptr<TlsStream>>> tlsHandshake(
    std::unique_ptr<ByteStream> next, const TlsConfig& config);

}  // namespace pexil::internal
