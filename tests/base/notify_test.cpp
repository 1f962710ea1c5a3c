#include "base/blocking.h"
#include "base/notify.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

TEST(Notify, TwoNotificationsWithoutAWaitLeaveExactlyOne) {
  base::Notify n;
  n.notify();
  n.notify();
  EXPECT_TRUE(n.tryTake());
  EXPECT_FALSE(n.tryTake());
}

TEST(Notify, WaitRacesATimer) {
  asio::io_context io;
  base::Notify n;
  int woken = 0, timedOut = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
        auto r = co_await (n.wait() || t.async_wait(asio::use_awaitable));
        (r.index() == 0 ? woken : timedOut)++;
        asio::steady_timer t2(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
        auto r2 = co_await (n.wait() || t2.async_wait(asio::use_awaitable));
        (r2.index() == 0 ? woken : timedOut)++;
      },
      asio::detached);
  std::thread sender([&] { n.notify(); });
  io.run();
  sender.join();
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(timedOut, 1);
  EXPECT_FALSE(n.tryTake());  // the cancelled wait took nothing
}

TEST(Channel, OfferDropsWhenFull) {
  base::Channel<std::string> ch(1);
  EXPECT_TRUE(ch.offer("first"));
  EXPECT_FALSE(ch.offer("second"));
  EXPECT_EQ(ch.tryReceive(), "first");
  EXPECT_EQ(ch.tryReceive(), std::nullopt);
}

TEST(Channel, ReceiveWaitsAndEndsOnClose) {
  asio::io_context io;
  base::Channel<std::string> ch(1);
  std::vector<std::optional<std::string>> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        got.push_back(co_await ch.receive());
        got.push_back(co_await ch.receive());
      },
      asio::detached);
  std::thread sender([&] {
    while (!ch.offer("token")) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ch.close();
  });
  io.run();
  sender.join();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "token");
  EXPECT_EQ(got[1], std::nullopt);
}

TEST(RunBlocking, ResumesWithTheResultOffTheIoThread) {
  asio::io_context io;
  std::thread::id ioThread, workThread;
  int result = 0;
  bool caught = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        ioThread = std::this_thread::get_id();
        result = co_await base::runBlocking([&] {
          workThread = std::this_thread::get_id();
          return 42;
        });
        try {
          co_await base::runBlocking([]() -> void { throw std::runtime_error("boom"); });
        } catch (const std::runtime_error&) {
          caught = true;
        }
      },
      asio::detached);
  io.run();
  EXPECT_EQ(result, 42);
  EXPECT_TRUE(caught);
  EXPECT_NE(ioThread, workThread);
}

}  // namespace
