// Runs a call that blocks by nature (libcurl, a message box) on a thread of
// its own and resumes the awaiting coroutine on its executor with the result.
// Never block an io_context thread; await this instead.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <thread>
#include <type_traits>

namespace base {

template <typename F>
auto runBlocking(F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F&>;
  // The work guard travels with the completion and only an untracked
  // executor stays on the worker thread: once the completion is posted, the
  // awaiting side may finish and destroy the io_context at any moment.
  auto start = [](auto handler, F fn) {
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    std::thread([fn = std::move(fn), handler = std::move(handler),
                 work = std::move(work)]() mutable {
      std::exception_ptr failure;
      if constexpr (std::is_void_v<R>) {
        try {
          fn();
        } catch (...) {
          failure = std::current_exception();
        }
        auto ex = asio::prefer(work.get_executor(), asio::execution::outstanding_work.untracked);
        asio::post(ex, [handler = std::move(handler), failure, work = std::move(work)]() mutable {
          std::move(handler)(failure);
        });
      } else {
        std::optional<R> result;
        try {
          result.emplace(fn());
        } catch (...) {
          failure = std::current_exception();
        }
        auto ex = asio::prefer(work.get_executor(), asio::execution::outstanding_work.untracked);
        asio::post(ex, [handler = std::move(handler), failure, result = std::move(result),
                        work = std::move(work)]() mutable {
          std::move(handler)(failure, std::move(result));
        });
      }
    }).detach();
  };
  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        start, asio::use_awaitable, std::move(f));
  } else {
    std::optional<R> r = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                                       void(std::exception_ptr, std::optional<R>)>(
        start, asio::use_awaitable, std::move(f));
    co_return std::move(*r);
  }
}

}  // namespace base
