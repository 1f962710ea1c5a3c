// The program's log, as a test sees it: while a LogLines lives, every entry
// is kept without its "2006/01/02 15:04:05 " stamp and its line end.
#pragma once

#include "base/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace testlog {

class LogLines {
 public:
  LogLines()
      : capture_([this](std::string_view line) {
          std::string_view text = line.substr(line.size() >= 20 ? 20 : 0);
          if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
          std::lock_guard lock(mu_);
          lines_.emplace_back(text);
          cv_.notify_all();
        }) {}

  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

  // Every line, each followed by "\n".
  std::string all() const {
    std::lock_guard lock(mu_);
    return joinLocked();
  }

  // How many lines are exactly text.
  int count(std::string_view text) const {
    std::lock_guard lock(mu_);
    return countLocked(text);
  }

  // Waits until count lines are exactly text (for 30 s at the most).
  void waitFor(std::string_view text, int count = 1) const {
    std::unique_lock lock(mu_);
    const bool ok =
        cv_.wait_for(lock, std::chrono::seconds(30), [&] { return countLocked(text) >= count; });
    ASSERT_TRUE(ok) << "no line \"" << text << "\" (x" << count << "); got:\n" << joinLocked();
  }

 private:
  int countLocked(std::string_view text) const {
    return static_cast<int>(std::count(lines_.begin(), lines_.end(), text));
  }
  std::string joinLocked() const {
    std::string out;
    for (const std::string& l : lines_) out += l + "\n";
    return out;
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
  base::LogCapture capture_;
};

}  // namespace testlog
