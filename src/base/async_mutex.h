// A lock that tasks wait for without blocking their thread. Taking it when
// it is free does not suspend.
#pragma once

#include "base/notify.h"

#include <boost/asio/awaitable.hpp>

namespace base {

class AsyncMutex {
 public:
  // False, without the lock, when the awaiting task was cancelled.
  boost::asio::awaitable<bool> lock() { return free_.wait(); }
  void unlock() { free_.notify(); }

 private:
  Notify free_{true};  // the one notification is the lock, free while it waits
};

}  // namespace base
