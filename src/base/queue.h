// A bounded queue of values that senders fill without ever waiting.
//
// offer() never blocks and may come from any thread: it drops the value
// (and says so) when the queue is full or closed. receive() waits for the
// next value; it gives nothing once the queue is closed and empty, or when
// the awaiting task is cancelled.
#pragma once

#include "base/notify.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace base {

template <typename T>
class Queue {
 public:
  explicit Queue(std::size_t capacity) : capacity_(capacity) {}

  bool offer(T value) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(value));
    }
    ready_.notify();
    return true;
  }

  // The next value, or nullopt once the queue is closed and empty or the
  // awaiting task was cancelled.
  boost::asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      if (auto value = tryReceive()) co_return value;
      {
        std::lock_guard lock(mu_);
        if (closed_) co_return std::nullopt;
      }
      const bool woken = co_await ready_.wait();
      if (!woken) co_return std::nullopt;
    }
  }

  std::optional<T> tryReceive() {
    std::optional<T> out;
    bool more = false;
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) return out;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
      more = !items_.empty();
    }
    // A notification absorbed while this one waited belongs to the next taker.
    if (more) ready_.notify();
    return out;
  }

  // Later offers fail; receivers get what is queued, then nothing.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    ready_.notifyAll();
  }

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::deque<T> items_;
  bool closed_ = false;
  Notify ready_;
};

}  // namespace base
