/*
 * Checks the coroutine tools: Notify, Queue, AsyncMutex, BlockingPool and spawn. A typical test
 * starts coroutines on a local io_context, triggers them from a posted handler or a second thread,
 * runs the loop until the work is done and then compares what was recorded. Posted handlers run in
 * the order they were queued, and several tests use that to have tasks waiting before the trigger
 * comes. State touched just by coroutines on the loop's single thread needs no lock.
 */
#include "base/notify.h"
#include "base/async_mutex.h"
#include "base/blocking.h"
#include "base/queue.h"
#include "base/task.h"
#include "support/log_lines.h"

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <mutex>
#include <stdexcept>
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
        // The hour is never meant to pass: the first race has to be won by the notification. No
        // second one is sent, so the later race against one millisecond goes to the timer. Index 0
        // means that the wait finished first.
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
        auto r = co_await (n.wait() || t.async_wait(asio::use_awaitable));
        (r.index() == 0 ? woken : timedOut)++;
        asio::steady_timer t2(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
        auto r2 = co_await (n.wait() || t2.async_wait(asio::use_awaitable));
        (r2.index() == 0 ? woken : timedOut)++;
      },
      asio::detached);
  // May run before or after the coroutine starts to wait; a notification that comes early is kept
  // for it.
  std::thread sender([&] { n.notify(); });
  io.run();
  sender.join();
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(timedOut, 1);
  EXPECT_FALSE(n.tryTake());  // the cancelled wait took nothing
}

// notify() wakes one waiter, notifyAll() every one; a waiter resumes on its
// own executor, never inside the notifying call.
asio::awaitable<void> countWake(base::Notify& n, int& woken, const bool& inside) {
  // True means a notification was taken, false that the wait was cancelled.
  const bool notified = co_await n.wait();
  if (notified) {
    EXPECT_FALSE(inside);
    ++woken;
  }
}

TEST(Notify, OneOrAllWaitersAndNeverInline) {
  asio::io_context io;
  base::Notify n;
  int woken = 0;
  bool inside = false;
  for (int i = 0; i < 3; ++i) base::spawn(io.get_executor(), "waiter", countWake(n, woken, inside));
  // Queued after the three waiters, so they are already suspended when it runs. The flag is true
  // just during notify(), and a waiter resumed within that call would see it set.
  asio::post(io, [&] {
    inside = true;
    n.notify();
    inside = false;
  });
  // Two waiters are still suspended at this point, so the run is limited in time.
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(woken, 1);
  // A context that has stopped would return from run() at once without this.
  io.restart();
  asio::post(io, [&] { n.notifyAll(); });
  io.run();
  EXPECT_EQ(woken, 3);
  EXPECT_FALSE(n.tryTake()) << "every notification was taken by a waiter";
}

// A task cancelled before it waits must hear of it: a cancellation that came
// between two waits would otherwise be lost.
asio::awaitable<void> waitTwiceAfterCancel(base::Notify& n, std::vector<bool>& results) {
  // The long timer keeps the task suspended until the cancellation arrives, and as_tuple returns
  // the timer's error as a value so that the coroutine carries on.
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));  // cancelled here
  results.push_back(co_await base::cancelled());
  results.push_back(co_await n.wait());
  results.push_back(co_await n.wait());
}

TEST(Notify, CancelledTaskWaitsNotAndTakesNothing) {
  asio::io_context io;
  // Starts with a notification already waiting. Both waits must still return false, because
  // cancellation takes precedence, and the notification has to be there at the end.
  base::Notify n(true);
  asio::cancellation_signal stop;
  std::vector<bool> results;
  base::spawn(io.get_executor(), "waiter", waitTwiceAfterCancel(n, results),
              {.cancel = stop.slot()});
  asio::post(io, [&] { stop.emit(asio::cancellation_type::terminal); });
  io.run();
  EXPECT_EQ(results, (std::vector<bool>{true, false, false}));
  EXPECT_TRUE(n.tryTake()) << "the cancelled task took the waiting notification";
}

// A waiter cancelled after a notification was already on its way to it
// hands it on: the other waiter gets it, nothing is lost.
asio::awaitable<void> waitInto(base::Notify& n, std::optional<bool>& result) {
  result = co_await n.wait();
}

TEST(Notify, ANotificationToACancelledWaiterGoesToTheNext) {
  asio::io_context io;
  base::Notify n;
  asio::cancellation_signal stopFirst;
  // Empty means the task never resumed, which the comparisons below tell apart from a wait that
  // returned false.
  std::optional<bool> first, second;
  base::spawn(io.get_executor(), "first", waitInto(n, first), {.cancel = stopFirst.slot()});
  base::spawn(io.get_executor(), "second", waitInto(n, second));
  asio::post(io, [&] {
    n.notify();                                         // on its way to the first waiter...
    stopFirst.emit(asio::cancellation_type::terminal);  // ...which is cancelled before it runs
  });
  io.run();
  EXPECT_EQ(first, false);
  EXPECT_EQ(second, true);
}

TEST(Queue, OfferDropsWhenFull) {
  base::Queue<std::string> q(1);
  EXPECT_TRUE(q.offer("first"));
  EXPECT_FALSE(q.offer("second"));
  EXPECT_EQ(q.tryReceive(), "first");
  EXPECT_EQ(q.tryReceive(), std::nullopt);
}

TEST(Queue, ReceiveWaitsAndEndsOnClose) {
  asio::io_context io;
  base::Queue<std::string> q(1);
  std::vector<std::optional<std::string>> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        got.push_back(co_await q.receive());
        got.push_back(co_await q.receive());
      },
      asio::detached);
  std::thread sender([&] {
    while (!q.offer("token")) std::this_thread::yield();
    // Gives the receiver time to take the token and wait again, so that close() normally finds it
    // suspended.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    q.close();
  });
  io.run();
  sender.join();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "token");
  EXPECT_EQ(got[1], std::nullopt);
  EXPECT_FALSE(q.offer("late"));
}

// Several receivers each get one of several values offered from another
// thread; none is lost, none is given twice.
asio::awaitable<void> receiveAll(base::Queue<int>& q, std::vector<int>& got) {
  while (auto v = co_await q.receive()) got.push_back(*v);
}

TEST(Queue, ManyValuesReachManyReceivers) {
  asio::io_context io;
  // The capacity exceeds the 500 values, so no offer can fail for lack of room however slowly the
  // receivers run.
  base::Queue<int> q(1000);
  std::vector<int> got;
  for (int r = 0; r < 4; ++r) base::spawn(io.get_executor(), "receiver", receiveAll(q, got));
  std::thread sender([&] {
    for (int i = 0; i < 500; ++i) ASSERT_TRUE(q.offer(i));
    // Closing ends the receivers' loops once the values still queued have been handed out; without
    // it io.run() would not return.
    q.close();
  });
  io.run();
  sender.join();
  // The values are spread over four receivers, so the order of arrival is not part of the check.
  std::sort(got.begin(), got.end());
  ASSERT_EQ(got.size(), 500u);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], i);
}

// The name is taken by value because the coroutine runs after the caller's loop has moved on. The
// mutex and the list are references and must outlive the run.
asio::awaitable<void> holdInTurn(base::AsyncMutex& mu, std::string name,
                                 std::vector<std::string>& order) {
  EXPECT_TRUE(co_await mu.lock());
  order.push_back(name + "+");
  // Suspends while holding the lock, which gives the other tasks a chance to run; a broken mutex
  // would let their "+" in before this "-".
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  order.push_back(name + "-");
  mu.unlock();
}

TEST(AsyncMutex, OneHolderAtATimeInTurn) {
  asio::io_context io;
  base::AsyncMutex mu;
  std::vector<std::string> order;
  for (const char* name : {"a", "b", "c"}) {
    base::spawn(io.get_executor(), name, holdInTurn(mu, name, order));
  }
  io.run();
  EXPECT_EQ(order, (std::vector<std::string>{"a+", "a-", "b+", "b-", "c+", "c-"}));
}

TEST(BlockingPool, ResumesWithTheResultOffTheIoThread) {
  asio::io_context io;
  base::BlockingPool pool(2);
  std::thread::id ioThread, workThread, resumedOn;
  int result = 0;
  bool caught = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        ioThread = std::this_thread::get_id();
        result = co_await pool.run([&] {
          workThread = std::this_thread::get_id();
          return 42;
        });
        resumedOn = std::this_thread::get_id();
        try {
          // The exception is thrown on a pool thread and must come out of co_await in the waiting
          // coroutine.
          co_await pool.run([]() -> void { throw std::runtime_error("boom"); });
        } catch (const std::runtime_error&) {
          caught = true;
        }
      },
      asio::detached);
  io.run();
  EXPECT_EQ(result, 42);
  EXPECT_TRUE(caught);
  EXPECT_NE(ioThread, workThread);
  EXPECT_EQ(ioThread, resumedOn);
}

// Calls beyond the pool's size wait their turn instead of starting threads.
struct PoolLoad {
  // The counters running and most are changed on pool threads and need the mutex; done is changed
  // after the co_await, back on the loop's thread, and does not.
  std::mutex mu;
  int running = 0, most = 0, done = 0;
};

asio::awaitable<void> slowCall(base::BlockingPool& pool, PoolLoad& load) {
  co_await pool.run([&load] {
    {
      std::lock_guard lock(load.mu);
      load.most = std::max(load.most, ++load.running);
    }
    // Sleeps with the lock released, so that calls can overlap and be counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard lock(load.mu);
    --load.running;
  });
  ++load.done;
}

TEST(BlockingPool, IsBounded) {
  asio::io_context io;
  base::BlockingPool pool(2);
  PoolLoad load;
  for (int i = 0; i < 6; ++i) base::spawn(io.get_executor(), "call", slowCall(pool, load));
  io.run();
  EXPECT_EQ(load.done, 6);
  // Equality checks both sides: never more than two calls at once, and two really did run in
  // parallel.
  EXPECT_EQ(load.most, 2);
}

asio::awaitable<void> failing() {
  throw std::runtime_error("no memory for the stack");
  // Never reached, but it makes the function a coroutine, so the exception is thrown when the task
  // runs and not when failing() is called.
  co_return;
}

asio::awaitable<void> setFlag(bool& flag) {
  flag = true;
  co_return;
}

TEST(Spawn, AnEscapedExceptionIsLoggedUnderTheTasksName) {
  testlog::LogLines log;
  asio::io_context io;
  std::string failure;
  bool other = false;
  // The callback receives the bare exception text, while the log line puts the task's name in
  // front of it.
  base::spawn(io.get_executor(), "sign-in and tunnel", failing(),
              {.onFailure = [&](const std::string& what) { failure = what; }});
  base::spawn(io.get_executor(), "other", setFlag(other));
  io.run();
  EXPECT_TRUE(other);
  EXPECT_EQ(failure, "no memory for the stack");
  EXPECT_EQ(
      log.lines(),
      (std::vector<std::string>{"sign-in and tunnel: the task ended: no memory for the stack"}));
}

}  // namespace
