// A text replaced and read as a whole from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>

namespace base {

class AtomicText {
 public:
  void store(std::string text) {
    value_.store(std::make_shared<const std::string>(std::move(text)));
  }
  // A text never stored reads as empty.
  std::string load() const {
    auto p = value_.load();
    return p ? *p : std::string();
  }

 private:
  std::atomic<std::shared_ptr<const std::string>> value_;
};

}  // namespace base
