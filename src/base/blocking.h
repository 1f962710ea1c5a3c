// A small, bounded pool of threads for calls that block by nature (libcurl,
// message boxes), so the io thread never waits on them. A call queued while
// every thread is busy waits its turn.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>

namespace base {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads) : pool_(threads) {}
  // Waits for the calls that run; queued ones are dropped.
  ~BlockingPool() {
    pool_.stop();
    pool_.join();
  }
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs f() on the pool and resumes the awaiting task on its own executor
  // with f's result; an exception f throws is thrown there.
  template <typename F>
  auto run(F f) -> boost::asio::awaitable<std::invoke_result_t<F&>>;

 private:
  boost::asio::thread_pool pool_;
};

template <typename F>
auto BlockingPool::run(F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F&>;
  using Outcome = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  const asio::any_io_executor home = co_await asio::this_coro::executor;
  auto start = [this, home](auto handler, F fn) {
    // Keeps the awaiting side's context alive until the result is back.
    auto work = asio::make_work_guard(home);
    asio::post(pool_, [fn = std::move(fn), handler = std::move(handler), home,
                       work = std::move(work)]() mutable {
      std::exception_ptr failure;
      Outcome outcome{};
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
        } else {
          outcome.emplace(fn());
        }
      } catch (...) {
        failure = std::current_exception();
      }
      asio::post(home, [handler = std::move(handler), failure, outcome = std::move(outcome),
                        work = std::move(work)]() mutable {
        std::move(handler)(failure, std::move(outcome));
      });
    });
  };
  [[maybe_unused]] Outcome out = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                                               void(std::exception_ptr, Outcome)>(
      start, asio::use_awaitable, std::move(f));
  if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}

}  // namespace base
