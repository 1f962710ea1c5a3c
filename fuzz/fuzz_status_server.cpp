// The status server fed raw bytes as a local client sends them: each input
// goes over one loopback connection to a server running in this process
// (on the fuzzer's thread), the client's half then closes, and the server's
// answer is read to its end. Besides what the sanitizers catch, the server
// must end every such connection by itself, and whatever it answers starts
// like an HTTP/1.x response.
#include "runtime/context.h"
#include "ui/page_template.h"
#include "ui/server.h"
#include "ui/ui.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

void check(bool ok) {
  if (!ok) std::abort();
}

// Quitting is a no-op here; a box is a programming error.
class QuietShell : public runtime::Shell {
 public:
  int showBox(std::string_view, std::string_view, unsigned) override { std::abort(); }
  [[noreturn]] void fatalBox(std::string_view) override { std::abort(); }
  void quitApp() override {}
  void restartSelf() override {}
};

struct Harness {
  Harness() {
    settings.team = "acme";
    settings.build.accessDomainSuffix = ".cloudflareaccess.com";
    settings.build.version = "0.3.2";
    check(page.ok());
    state = std::make_shared<ui::UiState>(ctx, tokens, *page);
    // Short limits: a request that waits for more than the client sends
    // must still end well inside libFuzzer's -timeout.
    ui::ServerLimits limits;
    limits.header = 2s;
    limits.idle = 2s;
    limits.body = 2s;
    ui::startServer(
        io.get_executor(), state, "127.0.0.1", 0,
        [this](base::Result<std::uint16_t> r) {
          check(r.ok());
          port = *r;
        },
        limits);
    while (port == 0) io.run_one();
  }

  runtime::Settings settings;
  runtime::RuntimeStatus status;
  QuietShell shell;
  base::BlockingPool pool{1};
  runtime::Context ctx{settings, status, shell, pool};
  base::Queue<std::string> tokens{1};
  const base::Result<ui::PageTemplate> page = ui::parseStatusPage();
  std::shared_ptr<ui::UiState> state;
  asio::io_context io;
  std::uint16_t port = 0;
};

Harness& harness() {
  static Harness* h = new Harness;  // lives until the process ends
  return *h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Harness& h = harness();
  tcp::socket client(h.io);
  // libFuzzer's own timer signals can cut a blocking connect short: that
  // attempt is dropped and a new socket tries again.
  boost::system::error_code connected;
  for (int attempt = 0; attempt < 100; ++attempt) {
    client = tcp::socket(h.io);
    client.connect({asio::ip::make_address("127.0.0.1"), h.port}, connected);
    if (connected != asio::error::interrupted) break;
  }
  check(!connected);

  bool written = false;
  std::optional<boost::system::error_code> readEnd;
  std::string answer;
  asio::async_write(client, asio::buffer(data, size),
                    [&](boost::system::error_code ec, std::size_t) {
                      written = true;
                      boost::system::error_code ignored;
                      if (!ec) client.shutdown(tcp::socket::shutdown_send, ignored);
                    });
  asio::async_read(client, asio::dynamic_buffer(answer),
                   [&](boost::system::error_code ec, std::size_t) { readEnd = ec; });
  const auto deadline = std::chrono::steady_clock::now() + 8s;
  while (!(written && readEnd)) {
    check(std::chrono::steady_clock::now() < deadline);  // the server ended it itself
    h.io.run_one_for(100ms);
  }
  check(*readEnd == asio::error::eof || *readEnd == asio::error::connection_reset);
  if (!answer.empty())
    check(answer.rfind("HTTP/1.1 ", 0) == 0 || answer.rfind("HTTP/1.0 ", 0) == 0);

  // A token taken leaves the queue free for the next input.
  (void)h.tokens.tryReceive();
  return 0;
}
