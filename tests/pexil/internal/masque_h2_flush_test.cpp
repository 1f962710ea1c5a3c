// How packets written to the HTTP/2 tunnel reach the transport: a burst
// written in one turn of the io thread leaves in one write (one
// TLS record, one send), and a lone packet still leaves without any further
// activity. The far end is an in-memory nghttp2 server.
#include "pexil/internal/h2/h2_ip_conn.h"
#include "pexil/internal/wire/capsule.h"

#include "base/notify.h"
#include "test_bytes.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using pexil::internal::ByteStream;
using testbytes::Bytes;

// The service's side: answers the CONNECT with 200 and collects the body.
class Server {
 public:
  Server() {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_send_callback(cb, &Server::onSend);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &Server::onFrame);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &Server::onData);
    nghttp2_session_server_new(&session_, cb, this);
    nghttp2_session_callbacks_del(cb);
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 16 << 20}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1);
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, 64 << 20);
  }
  ~Server() { nghttp2_session_del(session_); }

  // Takes what the client wrote; what the server answers lands in toClient.
  void receive(std::span<const std::uint8_t> data) {
    ASSERT_GE(nghttp2_session_mem_recv(session_, data.data(), data.size()), 0);
    nghttp2_session_send(session_);
  }

  Bytes toClient;
  Bytes body;  // the request body: the client's capsules

 private:
  static ssize_t onSend(nghttp2_session*, const std::uint8_t* data, std::size_t n, int,
                        void* user) {
    auto* self = static_cast<Server*>(user);
    self->toClient.insert(self->toClient.end(), data, data + n);
    return static_cast<ssize_t>(n);
  }
  static int onFrame(nghttp2_session* s, const nghttp2_frame* frame, void*) {
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      static const char kStatus[] = ":status";
      static const char k200[] = "200";
      nghttp2_nv nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(kStatus)),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(k200)), 7, 3,
                    NGHTTP2_NV_FLAG_NONE};
      nghttp2_data_provider body{};
      body.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t,
                              std::uint32_t*, nghttp2_data_source*, void*) -> ssize_t {
        return NGHTTP2_ERR_DEFERRED;  // the answer body stays open and empty
      };
      nghttp2_submit_response(s, frame->hd.stream_id, &nv, 1, &body);
    }
    return 0;
  }
  static int onData(nghttp2_session*, std::uint8_t, std::int32_t, const std::uint8_t* data,
                    std::size_t n, void* user) {
    auto* self = static_cast<Server*>(user);
    self->body.insert(self->body.end(), data, data + n);
    return 0;
  }

  nghttp2_session* session_ = nullptr;
};

// Shared between the stream (owned by the connection) and the test.
struct Wire {
  Server server;
  std::vector<std::size_t> writes;  // size of each write the client made
  base::Notify readable;
  bool closed = false;
};

class MemoryStream final : public ByteStream {
 public:
  explicit MemoryStream(std::shared_ptr<Wire> wire) : wire_(std::move(wire)) {}

  base::Result<std::size_t> tryRead(std::span<std::uint8_t> buffer) override {
    if (wire_->closed) return base::Error("closed");
    Bytes& in = wire_->server.toClient;
    const std::size_t n = std::min(buffer.size(), in.size());
    std::copy_n(in.begin(), n, buffer.begin());
    in.erase(in.begin(), in.begin() + static_cast<long>(n));
    return n;
  }
  base::Result<std::size_t> tryWrite(std::span<const std::uint8_t> data) override {
    if (wire_->closed) return base::Error("closed");
    wire_->writes.push_back(data.size());
    wire_->server.receive(data);
    if (!wire_->server.toClient.empty()) wire_->readable.notify();
    return data.size();
  }
  asio::awaitable<base::Status> waitReadable() override {
    if (wire_->server.toClient.empty() && !wire_->closed) co_await wire_->readable.wait();
    if (wire_->closed) co_return base::Error("closed");
    co_return base::Status{};
  }
  asio::awaitable<base::Status> waitWritable() override { co_return base::Status{}; }
  void close() override {
    wire_->closed = true;
    wire_->readable.notify();
  }

 private:
  std::shared_ptr<Wire> wire_;
};

// A UDP packet from the tunnel address (100.96.0.7 to 10.0.0.5, TTL 64),
// payload bytes all equal to tag; checksums are left zero.
Bytes udpPacket(std::uint8_t tag, std::uint8_t payload) {
  const auto total = static_cast<std::uint8_t>(28 + payload);
  const auto udpLength = static_cast<std::uint8_t>(8 + payload);
  Bytes p = testbytes::concat({testbytes::fromHex("4500 00"),
                               {total},
                               testbytes::fromHex("0000 4000 4011 0000 6460 0007 0a00 0005"),
                               testbytes::fromHex("3039 b274 00"),
                               {udpLength},
                               testbytes::fromHex("0000")});
  p.resize(p.size() + payload, tag);
  return p;
}

// The DATAGRAM capsules' values in a body.
std::vector<Bytes> datagrams(const Bytes& body) {
  pexil::internal::CapsuleDecoder decoder;
  std::vector<Bytes> out;
  std::span<const std::uint8_t> rest(body);
  while (!rest.empty()) {
    auto step = decoder.next(rest);
    EXPECT_TRUE(step.ok());
    if (!step) break;
    rest = rest.subspan(step->consumed);
    if (step->capsule) out.emplace_back(step->capsule->value.begin(), step->capsule->value.end());
  }
  return out;
}

class H2FlushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runner_ = std::thread([this] { io_.run(); });
    wire_ = std::make_shared<Wire>();
    std::optional<base::Result<pexil::internal::H2ConnectResponse>> opened;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          // Named values, not temporaries, across a co_await: see base/task.h.
          std::unique_ptr<ByteStream> stream = std::make_unique<MemoryStream>(wire_);
          std::vector<std::pair<std::string, std::string>> headers = {
              {"cf-connect-proto", "cf-connect-ip"}};
          auto connecting =
              pexil::internal::connectIpOverHttp2(io_.get_executor(), std::move(stream),
                                                  "cloudflareaccess.com:443", std::move(headers));
          opened = co_await std::move(connecting);
        },
        asio::use_future)
        .get();
    ASSERT_TRUE(opened->ok()) << opened->error().message();
    ASSERT_EQ((*opened)->status, 200);
    conn_ = std::move((*opened)->ipConn);
  }
  void TearDown() override {
    if (conn_) conn_->Close();
    asio::co_spawn(
        io_,
        [this]() -> asio::awaitable<void> {
          conn_.reset();
          co_return;
        },
        asio::use_future)
        .get();
    work_.reset();
    runner_.join();
  }

  // Runs fn on the io thread and waits for it.
  template <typename F>
  void onIoThread(F fn) {
    asio::co_spawn(io_, std::move(fn), asio::use_future).get();
  }

  // What the io thread's state shows once everything queued on it has run.
  template <typename T, typename F>
  T settled(F read) {
    T out{};
    for (int i = 0; i < 3; ++i) {
      out = asio::co_spawn(
                io_, [&]() -> asio::awaitable<T> { co_return read(); }, asio::use_future)
                .get();
    }
    return out;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread runner_;
  std::shared_ptr<Wire> wire_;
  std::unique_ptr<pexil::internal::IpConn> conn_;
};

TEST_F(H2FlushTest, ABurstWrittenInOneTurnLeavesInOneWrite) {
  const std::size_t writesBefore = settled<std::size_t>([&] { return wire_->writes.size(); });
  const std::size_t bodyBefore = wire_->server.body.size();
  ASSERT_EQ(bodyBefore, 0u);

  std::vector<Bytes> sent;
  onIoThread([&]() -> asio::awaitable<void> {
    for (std::uint8_t tag = 1; tag <= 10; ++tag) {
      Bytes buffer = udpPacket(tag, 100);
      buffer.insert(buffer.begin(), 0);  // the free first byte
      auto icmp = co_await conn_->WritePacket(buffer, buffer.size() - 1);
      EXPECT_TRUE(icmp.ok());
      if (icmp) {
        EXPECT_TRUE(icmp->empty());
      }
      sent.emplace_back(buffer.begin() + 1, buffer.end());
    }
  });
  const auto writes = settled<std::vector<std::size_t>>([&] { return wire_->writes; });

  ASSERT_EQ(writes.size(), writesBefore + 1) << "the burst should leave in one write";
  EXPECT_GE(writes.back(), 10u * 128u);
  const auto got = datagrams(wire_->server.body);
  ASSERT_EQ(got.size(), 10u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], sent[i]) << "packet " << i;  // with its TTL already lowered
    EXPECT_EQ(got[i][8], 63);
  }
}

TEST_F(H2FlushTest, ALonePacketLeavesWithoutFurtherActivity) {
  onIoThread([&]() -> asio::awaitable<void> {
    Bytes buffer = udpPacket(7, 40);
    buffer.insert(buffer.begin(), 0);
    auto icmp = co_await conn_->WritePacket(buffer, buffer.size() - 1);
    EXPECT_TRUE(icmp.ok());
  });
  // Nothing else is written; the packet must still reach the service.
  std::vector<Bytes> got;
  for (int i = 0; i < 200 && got.empty(); ++i) {
    got = settled<std::vector<Bytes>>([&] { return datagrams(wire_->server.body); });
    if (got.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), 68u);
}

}  // namespace
