/*
 * Starts detached tasks whose exceptions end up in the log. spawn() wraps the task in runNamed(),
 * which awaits it, logs what it threw and hands that text to onFailure; cancelled() lets a task
 * query its own cancellation state.
 */
#include "base/task.h"

#include "base/log.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>

namespace base {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> runNamed(std::string name, asio::awaitable<void> task,
                               std::function<void(const std::string&)> onFailure) {
  // Otherwise a cancellation before the start would throw at the co_await below, and the task's
  // body would never run.
  co_await asio::this_coro::throw_if_cancelled(false);
  std::string what;
  try {
    co_await std::move(task);
    co_return;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  logf("{}: the task ended: {}", name, what);
  if (onFailure) onFailure(what);
}

}  // namespace

void spawn(const asio::any_io_executor& ex, std::string name, asio::awaitable<void> task,
           TaskOptions options) {
  // runNamed() takes its arguments by value, so the coroutine owns them after spawn() returns.
  auto named = runNamed(std::move(name), std::move(task), std::move(options.onFailure));
  asio::co_spawn(ex, std::move(named),
                 asio::bind_cancellation_slot(options.cancel, [](std::exception_ptr) {}));
}

asio::awaitable<bool> cancelled() {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace base
