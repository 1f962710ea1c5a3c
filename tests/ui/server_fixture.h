// A status server on a free loopback port, with its own settings, runtime
// status, token queue and a shell that records quit requests.
#pragma once

#include "base/blocking.h"
#include "base/encoding.h"
#include "runtime/context.h"
#include "support/shell.h"
#include "ui/server.h"
#include "ui/ui.h"

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

namespace uitest {

using RecordingShell = testshell::RecordingShell;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings.team = "acme";
    ASSERT_TRUE(page.ok()) << page.error().message();
    state = std::make_shared<ui::UiState>(ctx, tokens, *page);
    std::promise<base::Result<std::uint16_t>> ready;
    ui::startServer(
        io.get_executor(), state, "127.0.0.1", 0,
        [&ready](base::Result<std::uint16_t> r) { ready.set_value(std::move(r)); }, limits(),
        gauge);
    // One thread, as the program runs its network side.
    for (auto& t : threads) t = std::thread([this] { io.run(); });
    auto future = ready.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto bound = future.get();
    ASSERT_TRUE(bound.ok()) << bound.error().message();
    port = *bound;
  }

  void TearDown() override {
    io.stop();
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }

  // A sign-in token of this team that expires in an hour.
  std::string goodToken(std::string_view subject = "user") const {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const std::string claims = "{\"iss\":\"" + settings.teamOrigin() +
                               "\",\"exp\":" + std::to_string(now + 3600) + ",\"sub\":\"" +
                               std::string(subject) + "\"}";
    return "eyJhbGciOiJSUzI1NiJ9." + base::base64UrlEncodeRaw(claims) + ".c2lnbmF0dXJl";
  }

  // The server's limits; a test of the limits makes them small.
  virtual ui::ServerLimits limits() const { return {}; }

  // True once pred holds, false when it still does not after a generous bound.
  template <typename Pred>
  static bool eventually(Pred pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  runtime::Settings settings;
  runtime::RuntimeStatus status;
  RecordingShell shell;
  base::BlockingPool ctxPool{2};
  runtime::Context ctx{settings, status, shell, ctxPool};
  base::Queue<std::string> tokens{1};
  const base::Result<ui::PageTemplate> page = ui::parseStatusPage();
  std::shared_ptr<ui::UiState> state;
  std::shared_ptr<ui::ServerGauge> gauge = std::make_shared<ui::ServerGauge>();
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::array<std::thread, 1> threads;
  std::uint16_t port = 0;
};

inline constexpr char kHost[] = "127.0.0.1:45880";

}  // namespace uitest
