// Starting tasks, and the rules every task follows.
//
// The async model of the program:
// - One io_context runs the network side on one thread. Every long-lived
//   task is a coroutine started with spawn(), under a name.
// - Work that blocks by nature (libcurl, message boxes) goes to a
//   BlockingPool (blocking.h); an io thread never sleeps or blocks.
// - Tasks meet through Notify (a notification with room for one) and
//   Queue<T> (a bounded queue that senders never wait on); both may be fed
//   from any thread and always resume a waiter on its own executor.
// - Cancellation never arrives as an exception: spawn() turns asio's
//   throw-on-cancel off for the task, and so does every operation that can
//   be cancelled (its first statement), whoever started the task that
//   awaits it. Every wait reports cancellation as a value instead:
//   Notify::wait() gives false, Queue::receive() nothing, timers an error
//   code through as_tuple, the program's own calls an error of kind
//   base::kCanceled. A loop that must not start new work once cancelled
//   asks cancelled() before it does.
// - An exception that escapes a task ends that task only: spawn() logs it
//   under the task's name and hands its text to the task's onFailure.
//
// Two g++ 12.2 coroutine faults shape how awaits are written everywhere:
// - A brace-initialised temporary, or a lambda with captures, passed by
//   value to a coroutine inside a co_await expression is destroyed twice.
//   Make the awaitable in a statement of its own from named values:
//   `auto step = f(std::move(x)); co_await std::move(step);` rather than
//   `co_await f(Options{...})`.
// - `if (co_await x) co_return y;` (or `!co_await x`) outside a loop leaves
//   the coroutine frame half built: it crashes or spins. Await into a named
//   value first: `const bool got = co_await x; if (!got) co_return y;`.
//   scripts/check-awaits holds the tree to that form.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <functional>
#include <string>

namespace base {

struct TaskOptions {
  // Cancels the task when its signal is emitted (from the task's thread).
  boost::asio::cancellation_slot cancel{};
  // Called with the text of an exception that ended the task, after it was
  // logged; for tasks whose end the user should see.
  std::function<void(const std::string& what)> onFailure{};
};

// Starts task on ex under name and returns at once.
void spawn(const boost::asio::any_io_executor& ex, std::string name,
           boost::asio::awaitable<void> task, TaskOptions options = {});

// Whether the running task has been cancelled.
boost::asio::awaitable<bool> cancelled();

}  // namespace base
