// How the TLS stream writes: the records of one write leave in one send,
// and when the stream below takes only part of them (or nothing), the rest
// waits and goes out on the caller's next try, byte for byte. The far end is
// an in-memory GnuTLS server.
#include "pexil/internal/tls/tls_stream.h"

#include "masque_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>

namespace {

using masquetest::Bytes;

// The service's side, driven by the client's transport whenever the client
// waits: it answers the handshake and collects the plaintext it receives.
class Server {
 public:
  Server() : key_(masquetest::newKey()) {
    masquetest::check(gnutls_certificate_allocate_credentials(&creds_), "credentials");
    const std::string der = masquetest::selfSigned(key_.get());
    gnutls_x509_crt_t crt = nullptr;
    masquetest::check(gnutls_x509_crt_init(&crt), "crt");
    const gnutls_datum_t in{reinterpret_cast<unsigned char*>(const_cast<char*>(der.data())),
                            static_cast<unsigned>(der.size())};
    masquetest::check(gnutls_x509_crt_import(crt, &in, GNUTLS_X509_FMT_DER), "import");
    masquetest::check(gnutls_certificate_set_x509_key(creds_, &crt, 1, key_.get()), "set key");
    gnutls_x509_crt_deinit(crt);
    masquetest::check(gnutls_init(&session_, GNUTLS_SERVER | GNUTLS_NONBLOCK), "init");
    masquetest::check(gnutls_set_default_priority(session_), "priority");
    masquetest::check(gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, creds_), "creds");
    gnutls_certificate_server_set_request(session_, GNUTLS_CERT_IGNORE);
    gnutls_transport_set_ptr(session_, this);
    gnutls_transport_set_pull_function(session_, &Server::pull);
    gnutls_transport_set_push_function(session_, &Server::push);
  }
  ~Server() {
    gnutls_deinit(session_);
    gnutls_certificate_free_credentials(creds_);
  }

  std::string keyPem() const { return masquetest::publicKeyPem(key_.get()); }

  // Takes in what the client sent and answers what it can.
  void step() {
    if (!established_) {
      const int rc = gnutls_handshake(session_);
      if (rc == GNUTLS_E_SUCCESS) {
        established_ = true;
      } else if (rc != GNUTLS_E_AGAIN && gnutls_error_is_fatal(rc)) {
        ADD_FAILURE() << "server handshake: " << gnutls_strerror(rc);
        return;
      } else {
        return;
      }
    }
    std::uint8_t buf[16384];
    for (;;) {
      const ssize_t n = gnutls_record_recv(session_, buf, sizeof buf);
      if (n <= 0) break;
      received.insert(received.end(), buf, buf + n);
    }
  }

  // Sends data as records of at most 16 KiB, then close_notify.
  void sendAndEnd(const Bytes& data) {
    for (std::size_t done = 0; done < data.size();) {
      const ssize_t n = gnutls_record_send(session_, data.data() + done,
                                           std::min<std::size_t>(data.size() - done, 16384));
      ASSERT_GT(n, 0) << gnutls_strerror(static_cast<int>(n));
      done += static_cast<std::size_t>(n);
    }
    ASSERT_EQ(gnutls_bye(session_, GNUTLS_SHUT_WR), GNUTLS_E_SUCCESS);
  }

  gnutls_cipher_algorithm_t cipher() const { return gnutls_cipher_get(session_); }

  std::deque<std::uint8_t> toServer, toClient;
  Bytes received;

 private:
  static ssize_t pull(gnutls_transport_ptr_t p, void* data, size_t size) {
    auto* self = static_cast<Server*>(p);
    if (self->toServer.empty()) {
      gnutls_transport_set_errno(self->session_, EAGAIN);
      return -1;
    }
    const std::size_t n = std::min(size, self->toServer.size());
    std::copy_n(self->toServer.begin(), n, static_cast<std::uint8_t*>(data));
    self->toServer.erase(self->toServer.begin(), self->toServer.begin() + n);
    return static_cast<ssize_t>(n);
  }
  static ssize_t push(gnutls_transport_ptr_t p, const void* data, size_t size) {
    auto* self = static_cast<Server*>(p);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    self->toClient.insert(self->toClient.end(), bytes, bytes + size);
    return static_cast<ssize_t>(size);
  }

  masquetest::X509Key key_;
  gnutls_certificate_credentials_t creds_ = nullptr;
  gnutls_session_t session_ = nullptr;
  bool established_ = false;
};

// The client's transport to the server. With a limit it takes at most that
// many bytes per call, and nothing at all every other call, as a socket
// with a full send buffer does.
class Transport final : public pexil::internal::ByteStream {
 public:
  Transport(Server& server, std::size_t limit) : server_(server), limit_(limit) {}

  base::Result<std::size_t> tryRead(std::span<std::uint8_t> buffer) override {
    server_.step();
    const std::size_t n = std::min(buffer.size(), server_.toClient.size());
    std::copy_n(server_.toClient.begin(), n, buffer.begin());
    server_.toClient.erase(server_.toClient.begin(), server_.toClient.begin() + n);
    return n;
  }
  base::Result<std::size_t> tryWrite(std::span<const std::uint8_t> data) override {
    if (limit_ > 0) {
      full_ = !full_;
      if (full_) return std::size_t{0};
    }
    const std::size_t n = limit_ > 0 ? std::min(data.size(), limit_) : data.size();
    server_.toServer.insert(server_.toServer.end(), data.begin(), data.begin() + n);
    ++writes;
    return n;
  }
  boost::asio::awaitable<base::Status> waitReadable() override {
    server_.step();
    co_return base::Status{};
  }
  boost::asio::awaitable<base::Status> waitWritable() override {
    server_.step();
    co_return base::Status{};
  }
  void close() override {}

  int writes = 0;  // calls that took bytes

 private:
  Server& server_;
  std::size_t limit_;
  bool full_ = false;
};

Bytes randomBytes(std::size_t n) {
  std::mt19937 gen(7);
  Bytes b(n);
  for (auto& c : b) c = static_cast<std::uint8_t>(gen());
  return b;
}

struct Case {
  const char* name;
  std::size_t limit;  // 0: the transport takes everything at once
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class TlsStreamWrites : public ::testing::TestWithParam<Case> {};

TEST_P(TlsStreamWrites, EverythingArrivesInOrder) {
  Server server;
  auto device = masquetest::newKey();
  const auto config = masquetest::tunnelTls(device.get(), server.keyPem());
  auto owned = std::make_unique<Transport>(server, GetParam().limit);
  Transport* transport = owned.get();
  const Bytes data = randomBytes(256 * 1024);

  masquetest::runAsync([&]() -> boost::asio::awaitable<void> {
    auto stream = co_await pexil::internal::tlsHandshake(std::move(owned), config);
    CO_ASSERT_TRUE(stream.ok());
    const int before = transport->writes;
    // One write of four full records: they leave in one send when the
    // transport takes them.
    const std::span<const std::uint8_t> first(data.data(), 64 * 1024);
    auto n = (*stream)->tryWrite(first);
    CO_ASSERT_TRUE(n.ok());
    if (GetParam().limit == 0) {
      EXPECT_EQ(*n, first.size());
      EXPECT_EQ(transport->writes - before, 1) << "one send for the records of one write";
    }
    // The caller's contract: come back with the same bytes in front.
    std::size_t done = *n;
    while (done < data.size()) {
      auto more = (*stream)->tryWrite(std::span<const std::uint8_t>(data).subspan(done));
      CO_ASSERT_TRUE(more.ok());
      if (*more == 0) {
        auto waited = co_await (*stream)->waitWritable();
        CO_ASSERT_TRUE(waited.ok());
      }
      done += *more;
    }
    // What the last call still holds goes out on the next tries.
    for (int i = 0; i < 1000 && server.received.size() < data.size(); ++i) {
      auto flushed = (*stream)->tryWrite({});
      CO_ASSERT_TRUE(flushed.ok());
      server.step();
    }
  });
  server.step();
  ASSERT_EQ(server.received.size(), data.size());
  EXPECT_TRUE(server.received == data) << "the plaintext arrived changed or out of order";
}

// Reads lend each record's plaintext where it was decrypted (the scratch
// given is empty), copying reads may come in between, everything arrives in
// order, and the peer's close_notify ends the stream. The client's cipher
// order is the one the server follows.
TEST(TlsStreamReads, RecordsAreLentInPlaceAndArriveInOrder) {
  Server server;
  auto device = masquetest::newKey();
  const auto config = masquetest::tunnelTls(device.get(), server.keyPem());
  const Bytes data = randomBytes(100 * 1024);
  Bytes got;
  bool ended = false;

  masquetest::runAsync([&]() -> boost::asio::awaitable<void> {
    auto stream =
        co_await pexil::internal::tlsHandshake(std::make_unique<Transport>(server, 0), config);
    CO_ASSERT_TRUE(stream.ok());
    server.step();  // takes the client's Finished
    EXPECT_EQ(server.cipher(), GNUTLS_CIPHER_AES_128_GCM);
    server.sendAndEnd(data);
    for (int call = 0; call < 1000 && !ended; ++call) {
      std::size_t n = 0;
      if (call % 3 == 2) {
        std::uint8_t buf[1000];
        auto r = (*stream)->tryRead(buf);
        if (!r) {
          EXPECT_TRUE(r.error().is(pexil::internal::kEndOfStream)) << r.error().message();
          ended = true;
          break;
        }
        got.insert(got.end(), buf, buf + *r);
        n = *r;
      } else {
        auto view = (*stream)->tryReadView({});
        if (!view) {
          EXPECT_TRUE(view.error().is(pexil::internal::kEndOfStream)) << view.error().message();
          ended = true;
          break;
        }
        EXPECT_LE(view->size(), 16384u) << "one record at a time";
        got.insert(got.end(), view->begin(), view->end());
        n = view->size();
      }
      if (n == 0) {
        auto waited = co_await (*stream)->waitReadable();
        CO_ASSERT_TRUE(waited.ok());
      }
    }
  });
  EXPECT_TRUE(ended) << "close_notify did not end the stream";
  ASSERT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data) << "the plaintext arrived changed or out of order";
}

INSTANTIATE_TEST_SUITE_P(Transports, TlsStreamWrites,
                         ::testing::Values(Case{"takes_all", 0}, Case{"takes_5000_at_a_time", 5000},
                                           Case{"takes_one_byte_at_a_time", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
