// Hand-written rather than on asio's experimental channels: a channel needs
// an executor of its own (the system executor starts a thread pool for it)
// and completes even a ready receive through the executor's queue, a round
// trip per packet on the hot paths that wait here.
#include "base/notify.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <optional>
#include <utility>

namespace base {

namespace asio = boost::asio;

struct Notify::Waiter {
  // Built in place: Boost 1.81's any_completion_handler move-assignment
  // recurses without end.
  template <typename Handler>
  Waiter(Handler&& h, asio::any_io_executor ex)
      : slot(asio::get_associated_cancellation_slot(h)),
        handler(std::forward<Handler>(h)),
        executor(ex),
        work(std::in_place, ex) {}

  asio::cancellation_slot slot;
  asio::any_completion_handler<void(bool)> handler;
  asio::any_io_executor executor;
  std::optional<asio::executor_work_guard<asio::any_io_executor>> work;
};

Notify::~Notify() = default;

// Resumes the waiter on its own executor. The cancellation slot is cleared
// there, on the waiter's thread, once no cancellation can be running.
void Notify::complete(std::shared_ptr<Waiter> waiter, bool notified) {
  asio::any_io_executor ex = waiter->executor;
  asio::post(ex, [waiter, notified]() mutable {
    if (waiter->slot.is_connected()) waiter->slot.clear();
    auto handler = std::move(waiter->handler);
    waiter->work.reset();
    std::move(handler)(notified);
  });
}

void Notify::cancel(const std::shared_ptr<Waiter>& waiter) {
  {
    std::lock_guard lock(mu_);
    auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
    if (it == waiters_.end()) return;  // already notified: that result stands
    waiters_.erase(it);
  }
  complete(waiter, false);
}

void Notify::notify() {
  std::shared_ptr<Waiter> woken;
  {
    std::lock_guard lock(mu_);
    if (waiters_.empty()) {
      pending_ = true;
      return;
    }
    woken = std::move(waiters_.front());
    waiters_.pop_front();
  }
  complete(std::move(woken), true);
}

void Notify::notifyAll() {
  std::list<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mu_);
    if (waiters_.empty()) {
      pending_ = true;
      return;
    }
    woken.swap(waiters_);
  }
  for (auto& w : woken) complete(std::move(w), true);
}

bool Notify::tryTake() {
  std::lock_guard lock(mu_);
  return std::exchange(pending_, false);
}

asio::awaitable<bool> Notify::wait() {
  co_await asio::this_coro::throw_if_cancelled(false);  // see task.h
  // A task cancelled before it waits would never hear of it again.
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return false;
  if (tryTake()) co_return true;  // no round trip through the executor
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  const bool notified = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      [this, ex](auto handler) {
        auto waiter = std::make_shared<Waiter>(std::move(handler), ex);
        {
          std::lock_guard lock(mu_);
          if (!std::exchange(pending_, false)) {
            if (waiter->slot.is_connected()) {
              waiter->slot.assign(
                  [this, w = std::weak_ptr<Waiter>(waiter)](asio::cancellation_type) {
                    if (auto alive = w.lock()) cancel(alive);
                  });
            }
            waiters_.push_back(std::move(waiter));
            return;
          }
        }
        // Notified between the first look and now.
        complete(std::move(waiter), true);
      },
      asio::use_awaitable);
  // Cancelled after the notification was on its way (a lost race with a
  // timer, say): the task will not act on it, so it goes to the next waiter.
  const asio::cancellation_state after = co_await asio::this_coro::cancellation_state;
  if (notified && after.cancelled() != asio::cancellation_type::none) {
    notify();
    co_return false;
  }
  co_return notified;
}

}  // namespace base
