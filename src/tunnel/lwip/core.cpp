#include "tunnel/lwip/core.h"

#include <boost/asio/io_context.hpp>

#include <cassert>

namespace tunnel::lwip {

namespace asio = boost::asio;

void checkStackThread([[maybe_unused]] const asio::any_io_executor& ex) {
#ifndef NDEBUG
  // Off the io thread is fine only once that thread no longer runs (the
  // program's shutdown, a test's teardown).
  if (const auto* io = ex.target<asio::io_context::executor_type>()) {
    assert(io->running_in_this_thread() || io->context().stopped());
  }
#endif
}

Timeouts::Timeouts(asio::any_io_executor ex) : timer_(std::move(ex)) {}

void Timeouts::reschedule() {
  if (stopped_) return;
  const u32_t sleep = sys_timeouts_sleeptime();
  if (sleep == SYS_TIMEOUTS_SLEEPTIME_INFINITE) return;  // nothing to run
  const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(sleep);
  if (armed_ && due_ <= due) return;
  armed_ = true;
  due_ = due;
  timer_.expires_at(due);  // a wait already pending ends with operation_aborted
  timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->fire();
  });
}

void Timeouts::fire() {
  armed_ = false;
  if (stopped_) return;
  sys_check_timeouts();
  reschedule();
}

void Timeouts::stop() {
  stopped_ = true;
  armed_ = false;
  timer_.cancel();
}

}  // namespace tunnel::lwip
