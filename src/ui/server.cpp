#include "ui/server.h"

#include "base/encoding.h"
#include "base/log.h"
#include "base/task.h"
#include "runtime/names.h"
#include "ui/handlers.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <array>
#include <chrono>
#include <optional>

namespace ui {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Header size accepted before "431". Well below 64 KiB: Beast 1.81 keeps
// field sizes in 16 bits and throws from inside its parser on a field that
// long; any page on localhost can send that much in cookies.
constexpr std::uint32_t kMaxHeaderBytes = 16 * 1024;
// Unread body the server will still read past to keep a connection open.
constexpr std::size_t kDrainLimit = 256 * 1024;
constexpr auto kQuitDelay = 200ms;

// "Sun, 06 Nov 1994 08:49:37 GMT", independent of the locale.
std::string httpDate() {
  static constexpr std::array<const char*, 7> kDays{"Sun", "Mon", "Tue", "Wed",
                                                    "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::chrono::sys_seconds now =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const auto day = std::chrono::floor<std::chrono::days>(now);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss hms(now - day);
  const unsigned weekday = std::chrono::weekday(day).c_encoding();
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[weekday],
                     static_cast<unsigned>(ymd.day()),
                     kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// The percent-decoded path of a request target in origin form
// ("/path?query") or absolute form ("http://host/path"). The host of the
// absolute form is not used: the Host header is what is checked.
struct Target {
  std::string path;
};

std::optional<Target> parseTarget(std::string_view target) {
  Target out;
  std::string_view path = target;
  if (!path.empty() && path.front() != '/') {
    const std::size_t sep = path.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    path.remove_prefix(sep + 3);
    const std::size_t slash = path.find_first_of("/?");
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  path = path.substr(0, path.find('?'));
  if (path.empty()) path = "/";
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out.path += path[i];
      continue;
    }
    if (i + 2 >= path.size()) return std::nullopt;
    const int hi = base::hexDigitValue(path[i + 1]);
    const int lo = base::hexDigitValue(path[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.path += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

asio::awaitable<void> quitLater(runtime::Shell& shell) {
  asio::steady_timer timer(co_await asio::this_coro::executor, kQuitDelay);
  co_await timer.async_wait(kUseTuple);
  // Called in place: it gives back the link handler (a few registry calls)
  // and ends the program, so nothing waits behind it for long.
  shell.quitApp();
}

// Ends a connection so the answer just written still reaches the client:
// closing with unread input would reset the connection and could drop it.
asio::awaitable<void> closeGracefully(beast::tcp_stream& stream) {
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(500ms);
  std::array<char, 4096> sink;
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kUseTuple);
    if (ec) break;
  }
  stream.socket().close(ignored);
}

// Answers a request that cannot be served at all, and ends the connection.
asio::awaitable<void> refuse(beast::tcp_stream& stream, std::chrono::milliseconds timeLimit,
                             std::string_view status, std::string_view detail = {}) {
  const std::string text = fmt::format(
      "HTTP/1.1 {0}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{0}{1}",
      status, detail);
  stream.expires_after(timeLimit);
  co_await asio::async_write(stream, asio::buffer(text), kUseTuple);
  co_await closeGracefully(stream);
}

bool isParseError(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

using Parser = http::request_parser<http::buffer_body>;

// Reads body bytes into out until the body ends or out holds limit bytes
// (skipping them when out is null). Returns false on a read failure; the
// caller sets the stream's time limit.
asio::awaitable<bool> readBody(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                               Parser& parser, std::string* out, std::size_t limit) {
  std::array<char, 8192> chunk;
  std::size_t taken = 0;
  while (!parser.is_done() && taken < limit) {
    const std::size_t want = std::min(chunk.size(), limit - taken);
    parser.get().body().data = chunk.data();
    parser.get().body().size = want;
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kUseTuple);
    if (ec && ec != http::error::need_buffer) co_return false;
    const std::size_t got = want - parser.get().body().size;
    if (out) out->append(chunk.data(), got);
    taken += got;
  }
  co_return true;
}

// What every connection of one server shares.
struct Server {
  std::shared_ptr<UiState> state;
  ServerLimits limits;
  std::shared_ptr<ServerGauge> gauge;
};

// Takes a connection off the gauge's count when its task ends. The accept
// loop counts it, so that the cap holds before the task has started.
class Counted {
 public:
  explicit Counted(ServerGauge& gauge) : gauge_(gauge) {}
  ~Counted() { --gauge_.connections; }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;

 private:
  ServerGauge& gauge_;
};

// Counts a connection and its read buffer in the gauge while it waits
// between requests.
class Waiting {
 public:
  Waiting(ServerGauge& gauge, std::size_t bytes) : gauge_(gauge), bytes_(bytes) {
    ++gauge_.idle;
    gauge_.bufferBytes += bytes_;
  }
  ~Waiting() {
    gauge_.bufferBytes -= bytes_;
    --gauge_.idle;
  }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

 private:
  ServerGauge& gauge_;
  std::size_t bytes_;
};

asio::awaitable<void> serveConnection(tcp::socket socket, std::shared_ptr<Server> server) {
  const Counted counted(*server->gauge);
  const std::shared_ptr<UiState>& state = server->state;
  const ServerLimits& limits = server->limits;
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    // A large request's buffer is not kept for the next one: a few hundred
    // connections that each sent one large header would hold it all.
    if (buffer.capacity() > limits.keptBuffer) buffer.shrink_to_fit();
    if (!first && buffer.size() == 0) {
      const auto space = buffer.prepare(std::max<std::size_t>(limits.keptBuffer, 512));
      const Waiting waiting(*server->gauge, buffer.capacity());
      // The header's time starts with the next request's first byte.
      stream.expires_after(limits.idle);
      auto [ec, n] = co_await stream.async_read_some(space, kUseTuple);
      if (ec) co_return;
      buffer.commit(n);
    }

    Parser parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(boost::none);  // the handlers decide how much they read
    stream.expires_after(limits.header);
    auto [readErr, headerBytes] =
        co_await http::async_read_header(stream, buffer, parser, kUseTuple);
    if (readErr == http::error::header_limit) {
      co_await refuse(stream, limits.body, "431 Request Header Fields Too Large");
      co_return;
    }
    if (isParseError(readErr)) {
      co_await refuse(stream, limits.body, "400 Bad Request");
      co_return;
    }
    if (readErr) co_return;  // closed, reset or too slow: nothing to answer

    const auto& head = parser.get();
    Request req;
    req.method = std::string(head.method_string());
    std::size_t hostFields = 0;
    for (const auto& field : head) {
      if (field.name() == http::field::host) ++hostFields;
      req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    if (hostFields > 1) {
      co_await refuse(stream, limits.body, "400 Bad Request", ": too many Host headers");
      co_return;
    }
    if (head.target() == "*" && req.method == "OPTIONS") {
      req.path = "*";
    } else {
      auto target = parseTarget(head.target());
      if (!target) {
        co_await refuse(stream, limits.body, "400 Bad Request");
        co_return;
      }
      req.path = std::move(target->path);
    }
    // The Host header, even beside a target in absolute form: it is what a
    // page that rebinds a name of its own to this address cannot choose.
    req.host = std::string(req.header("Host"));
    const bool expectsContinue = beast::iequals(req.header("Expect"), "100-continue");
    const unsigned version = head.version();
    bool keepAlive = head.keep_alive();

    // The body, the rest that is skipped and the answer share one limit, so
    // a client that stalls anywhere in them gives its connection back.
    stream.expires_after(limits.body);
    std::string body;
    bool bodyReadFailed = false;
    bool continueSent = false;
    if (readsBody(req) && !parser.is_done()) {
      if (expectsContinue) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [ec, n] = co_await asio::async_write(stream, asio::buffer(kContinue), kUseTuple);
        if (ec) co_return;
        continueSent = true;
      }
      bodyReadFailed = !co_await readBody(stream, buffer, parser, &body, kTokenBodyLimit);
      // Out of time, the connection is closed: nobody is left to answer,
      // and a stalled client is no failed sign-in to show.
      if (bodyReadFailed && !stream.socket().is_open()) co_return;
    }

    Response res;
    if (req.path == "*") {
      res = Response{};  // "OPTIONS *" asks about the server, not a resource
    } else {
      res = handle(*state, req, body);
    }
    if (res.quitAfter) {
      base::spawn(stream.get_executor(), "quit request", quitLater(state->context().shell));
    }

    // What the client sent beyond what was read: skip a modest rest to keep
    // the connection, otherwise close it after this answer.
    if (bodyReadFailed) {
      keepAlive = false;
    } else if (!parser.is_done()) {
      if (expectsContinue && !continueSent) {
        keepAlive = false;  // the client waits for our word before sending it
      } else {
        const bool drained = co_await readBody(stream, buffer, parser, nullptr, kDrainLimit);
        if (!drained || !parser.is_done()) keepAlive = false;
      }
    }

    http::response<http::string_body> out(static_cast<http::status>(res.status), version);
    out.set(http::field::date, httpDate());
    for (const auto& [name, value] : res.headers) out.set(name, value);
    if (req.method == "HEAD") {
      out.content_length(res.body.size());
    } else {
      out.body() = std::move(res.body);
      out.prepare_payload();
    }
    out.keep_alive(keepAlive);
    auto [writeErr, written] = co_await http::async_write(stream, out, kUseTuple);
    if (writeErr) co_return;
    if (!keepAlive) {
      co_await closeGracefully(stream);
      co_return;
    }
  }
}

// Failures of accept that pass (too many open files, a connection dropped
// while queued): wait a little and go on rather than give up the page.
bool acceptFailurePasses(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset || ec == asio::error::try_again ||
         ec == asio::error::timed_out;
}

asio::awaitable<void> listenAndServe(std::shared_ptr<Server> server, std::string address,
                                     std::uint16_t port, ListenReport onListening) {
  const auto ex = co_await asio::this_coro::executor;
  const std::string label = fmt::format("{}:{}", address, port);
  const auto fail = [&](std::string_view step, const boost::system::error_code& ec) {
    base::Error err(fmt::format("listen tcp {}: {}: {}", label, step, ec.message()));
    base::logf("local page {}: {}", label, err);
    if (onListening) onListening(err);
  };

  boost::system::error_code ec;
  const asio::ip::address ip = asio::ip::make_address(address, ec);
  if (ec) co_return fail("address", ec);
  const tcp::endpoint endpoint(ip, port);
  tcp::acceptor acceptor(ex);
  if (acceptor.open(endpoint.protocol(), ec); ec) co_return fail("socket", ec);
#ifndef _WIN32
  // Lets a restarted copy bind while the old copy's connections linger; on
  // Windows the same option would let another program take the port over.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
#endif
  if (acceptor.bind(endpoint, ec); ec) co_return fail("bind", ec);
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    co_return fail("listen", ec);
  }
  if (onListening) onListening(acceptor.local_endpoint().port());

  ServerGauge& gauge = *server->gauge;
  std::optional<std::chrono::steady_clock::time_point> lastFullLog;
  auto pause = 0ms;
  for (;;) {
    auto [acceptErr, socket] = co_await acceptor.async_accept(kUseTuple);
    if (acceptErr) {
      if (!acceptFailurePasses(acceptErr)) {
        base::logf("local page {}: accept tcp {}: {}", label, label, acceptErr.message());
        co_return;
      }
      pause = pause == 0ms ? 5ms : std::min(pause * 2, std::chrono::milliseconds(1s));
      asio::steady_timer timer(ex, pause);
      co_await timer.async_wait(kUseTuple);
      continue;
    }
    pause = 0ms;
    // Beyond the cap a connection is closed at once: its descriptor is worth
    // more to the forwarded ports and the tunnel than to one more client.
    if (gauge.connections >= server->limits.maxConnections) {
      // Said at most once a minute: a client that keeps it full would fill the log.
      const auto now = std::chrono::steady_clock::now();
      if (!lastFullLog || now - *lastFullLog >= 1min) {
        base::logf("local page {}: {} connections open, refusing more", label,
                   server->limits.maxConnections);
        lastFullLog = now;
      }
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    ++gauge.connections;
    base::spawn(ex, "status page connection", serveConnection(std::move(socket), server));
  }
}

}  // namespace

void startServer(asio::any_io_executor ex, std::shared_ptr<UiState> state, std::string address,
                 std::uint16_t port, ListenReport onListening, ServerLimits limits,
                 std::shared_ptr<ServerGauge> gauge) {
  if (!gauge) gauge = std::make_shared<ServerGauge>();
  auto server = std::make_shared<Server>(Server{std::move(state), limits, std::move(gauge)});
  base::spawn(ex, "status page",
              listenAndServe(std::move(server), std::move(address), port, std::move(onListening)));
}

std::shared_ptr<UiState> startUI(asio::any_io_executor ex, base::Queue<std::string>& tokenQueue,
                                 const runtime::Context& ctx, const PageTemplate& page) {
  auto state = std::make_shared<UiState>(ctx, tokenQueue, page);
  startServer(std::move(ex), state, std::string(runtime::kStatusHost), runtime::kStatusPort);
  return state;
}

}  // namespace ui
