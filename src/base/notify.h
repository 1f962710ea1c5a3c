// Queues that tasks post to without ever waiting.
//
// Notify is a queue of notifications with capacity 1: a notification sent
// while one is pending is absorbed. Channel<T> is a bounded queue of values
// whose offer drops the value when the queue is full. Both are safe from
// any thread; receivers are coroutines and may race a wait against a timer
// with the || operator of asio's awaitable operators.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>

namespace base {

class Notify {
 public:
  Notify() : ch_(boost::asio::system_executor(), 1) {}

  // Never blocks; does nothing when a notification is already waiting.
  void notify() { ch_.try_send(boost::system::error_code()); }

  // Takes the waiting notification, waiting for one if need be.
  boost::asio::awaitable<void> wait() {
    co_await ch_.async_receive(boost::asio::use_awaitable);
  }

  // Takes a waiting notification without waiting; false when none waits.
  bool tryTake() {
    bool got = false;
    ch_.try_receive([&](boost::system::error_code) { got = true; });
    return got;
  }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : ch_(boost::asio::system_executor(), capacity) {}

  // Never blocks: false (and the value dropped) when the queue is full or closed.
  bool offer(T value) {
    return ch_.try_send(boost::system::error_code(), std::optional<T>(std::move(value)));
  }

  // The next value, or nullopt once the channel is closed.
  boost::asio::awaitable<std::optional<T>> receive() {
    auto [ec, value] = co_await ch_.async_receive(
        boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return value;
  }

  std::optional<T> tryReceive() {
    std::optional<T> out;
    ch_.try_receive([&](boost::system::error_code ec, std::optional<T> value) {
      if (!ec) out = std::move(value);
    });
    return out;
  }

  void close() { ch_.close(); }

 private:
  // Values travel as optionals: the channel needs a default-constructible type.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<T>)>
      ch_;
};

}  // namespace base
