// A wake-up that lwIP's side (under the core lock, on any thread) gives to
// coroutines waiting for a change of state. It never runs a waiter inline:
// the waiter is resumed through its own executor. One pending wake-up is
// kept when nobody waits, so a change between a check and the wait is not
// missed; a waiter that takes one and leaves work behind must pass it on.
// The channel lives on the system executor, so a stack or connection that
// outlives an io_context (at exit, in tests) is still safe to destroy.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tunnel::lwip {

class Wakeup {
 public:
  Wakeup() : ch_(boost::asio::system_executor(), 1) {}

  // Never blocks; absorbed when a wake-up is already pending.
  void notify() { ch_.try_send(boost::system::error_code()); }

  // True when woken, false when the awaiting coroutine was cancelled.
  // Awaiting anything in a coroutine whose cancellation has fired throws
  // (asio's default), so callers await this inside a try block.
  boost::asio::awaitable<bool> wait() {
    auto [ec] = co_await ch_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !ec;
  }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

}  // namespace tunnel::lwip
