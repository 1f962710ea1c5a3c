// An awaitable notification with room for one: the program's one primitive
// for "something changed, look again" between tasks and threads.
//
// notify() never blocks and may come from any thread (the tray's, lwIP's):
// it wakes one waiting task, or, when none waits, leaves one notification
// for the next wait (a second one is absorbed). notifyAll() wakes every task
// waiting now. A woken task resumes on its own executor, never inside
// notify(). wait() takes a waiting notification without suspending; it
// returns false, taking nothing, when the awaiting task is cancelled (also
// when that happens after a notification was on its way to it: it is passed
// on), so it can race a timer with asio's || operator and lose nothing.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <list>
#include <memory>
#include <mutex>

namespace base {

class Notify {
 public:
  // pending: start with one notification waiting (a token that is free).
  explicit Notify(bool pending = false) : pending_(pending) {}
  // Waiters must be gone by then: a Notify outlives the tasks that wait on it.
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify();
  void notifyAll();

  // Takes a waiting notification without waiting; false when none waits.
  bool tryTake();

  // True once notified; false when the awaiting task was cancelled first.
  boost::asio::awaitable<bool> wait();

 private:
  struct Waiter;
  static void complete(std::shared_ptr<Waiter> waiter, bool notified);
  void cancel(const std::shared_ptr<Waiter>& waiter);

  std::mutex mu_;
  bool pending_;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace base
