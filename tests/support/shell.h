// A runtime::Shell for tests: records every message box and answers it with a
// chosen button, counts quits and restarts, and turns a fatal box into an
// exception a test can catch (fatalBox must not return).
#pragma once

#include "platform/system.h"
#include "runtime/shell.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace testshell {

struct Box {
  std::string title;
  std::string text;
  unsigned style;
};

struct FatalBoxShown {
  std::string message;
};

class RecordingShell : public runtime::Shell {
 public:
  std::atomic<int> answer{platform::kIdOk};  // the button every box returns

  int showBox(std::string_view title, std::string_view text, unsigned style) override {
    std::lock_guard lock(mu_);
    boxes_.push_back(Box{std::string(title), std::string(text), style});
    return answer;
  }
  [[noreturn]] void fatalBox(std::string_view message) override {
    throw FatalBoxShown{std::string(message)};
  }
  void quitApp() override {
    std::lock_guard lock(mu_);
    ++quits_;
    cv_.notify_all();
  }
  void restartSelf() override {
    std::lock_guard lock(mu_);
    ++restarts_;
  }

  std::vector<Box> boxes() const {
    std::lock_guard lock(mu_);
    return boxes_;
  }
  int quits() const {
    std::lock_guard lock(mu_);
    return quits_;
  }
  int restarts() const {
    std::lock_guard lock(mu_);
    return restarts_;
  }
  // Waits (within a generous bound) for the first quit; the number so far.
  int waitForQuit() const {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return quits_ > 0; });
    return quits_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Box> boxes_;
  int quits_ = 0;
  int restarts_ = 0;
};

}  // namespace testshell
