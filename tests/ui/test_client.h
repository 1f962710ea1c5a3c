// A small HTTP/1.1 client over real TCP for driving the status server: each
// call runs its own io_context until the operation completes, with a
// generous bound so a misbehaving server fails the test instead of hanging it.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace uitest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

using Reply = http::response<http::string_body>;

class TestClient {
 public:
  static constexpr auto kBound = std::chrono::seconds(30);

  explicit TestClient(std::uint16_t port) {
    run([&](auto done) {
      stream_.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                            [done](boost::system::error_code ec) { done(ec); });
    });
  }

  // Sends bytes as they are.
  boost::system::error_code send(std::string_view bytes) {
    return run([&](auto done) {
      asio::async_write(stream_, asio::buffer(bytes),
                        [done](boost::system::error_code ec, std::size_t) { done(ec); });
    });
  }

  // Reads one answer; a HEAD answer has a header only.
  boost::system::error_code read(Reply& reply, bool head = false) {
    http::response_parser<http::string_body> parser;
    parser.skip(head);
    parser.body_limit(boost::none);
    const auto ec = run([&](auto done) {
      http::async_read(stream_, buffer_, parser,
                       [done](boost::system::error_code ec, std::size_t) { done(ec); });
    });
    if (!ec) reply = parser.release();
    return ec;
  }

  // One request with the given Host (none when host is null) and headers.
  Reply request(std::string_view method, std::string_view target, const char* host,
                std::vector<std::pair<std::string, std::string>> headers = {},
                std::string body = {}) {
    std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    if (host) text += "Host: " + std::string(host) + "\r\n";
    for (const auto& [k, v] : headers) text += k + ": " + v + "\r\n";
    if (!body.empty() || method == "POST") {
      text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    text += "\r\n" + body;
    Reply reply;
    lastError = send(text);
    if (!lastError) lastError = read(reply, method == "HEAD");
    return reply;
  }

  // Raw bytes the server sends next (at least one byte), or empty at the end.
  std::string readSome() {
    std::string out;
    if (buffer_.size() > 0) {
      out = beast::buffers_to_string(buffer_.data());
      buffer_.consume(buffer_.size());
      return out;
    }
    char chunk[4096];
    // Try at once first: after the end of the stream was seen once, the
    // reactor gets no new readiness event, and an async read would wait.
    boost::system::error_code ignored;
    stream_.socket().non_blocking(true, ignored);
    std::size_t got = stream_.socket().read_some(asio::buffer(chunk), lastError);
    stream_.socket().non_blocking(false, ignored);
    if (lastError != asio::error::would_block) return std::string(chunk, got);
    lastError = run([&](auto done) {
      stream_.async_read_some(asio::buffer(chunk),
                              [&got, done](boost::system::error_code ec, std::size_t n) {
                                got = n;
                                done(ec);
                              });
    });
    return std::string(chunk, got);
  }

  // Waits until the server ends the connection; false when it was still
  // open at the bound (or sent more data).
  bool waitForClose() {
    const std::string more = readSome();
    return more.empty() &&
           (lastError == asio::error::eof || lastError == asio::error::connection_reset);
  }

  boost::system::error_code lastError;

 private:
  template <typename Start>
  boost::system::error_code run(Start start) {
    boost::system::error_code result = asio::error::would_block;
    stream_.expires_after(kBound);
    start([&result](boost::system::error_code ec) { result = ec; });
    io_.restart();
    io_.run();
    return result;
  }

  asio::io_context io_;
  beast::tcp_stream stream_{io_};
  beast::flat_buffer buffer_;
};

}  // namespace uitest
