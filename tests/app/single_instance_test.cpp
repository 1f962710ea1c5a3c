/*
 * Checks waiting for a TCP port to become free in three situations: free already, held throughout,
 * and released during the wait.
 */
#include "app/single_instance.h"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <thread>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(WaitForPort, FreePortAnswersAtOnce) {
  asio::io_context io;
  // Port 0 lets the system choose an unused port; closing the probe then frees that number for the
  // call under test.
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = probe.local_endpoint().port();
  probe.close();
  EXPECT_TRUE(app::waitForPort("127.0.0.1", port, 10s));
}

TEST(WaitForPort, TakenPortGivesUpAfterTheLimit) {
  asio::io_context io;
  asio::ip::tcp::acceptor holder(io, {asio::ip::make_address("127.0.0.1"), 0});
  EXPECT_FALSE(app::waitForPort("127.0.0.1", holder.local_endpoint().port(), 700ms));
}

TEST(WaitForPort, TakesOverOnceTheHolderLetsGo) {
  asio::io_context io;
  auto holder = std::make_unique<asio::ip::tcp::acceptor>(
      io, asio::ip::tcp::endpoint{asio::ip::make_address("127.0.0.1"), 0});
  const auto port = holder->local_endpoint().port();
  // The thread uses holder by reference, so it must be joined before holder goes away.
  std::thread releaser([&] {
    std::this_thread::sleep_for(1s);
    holder->close();
  });
  EXPECT_TRUE(app::waitForPort("127.0.0.1", port, 10s));
  releaser.join();
}

}  // namespace
