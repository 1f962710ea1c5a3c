/*
 * Keeps the sign-in record behind one mutex; getters return copies, so no caller holds a reference
 * into guarded data.
 */
#include "ui/ui.h"

namespace ui {

void UiState::setEnrolled(bool value) {
  {
    std::lock_guard lock(mu_);
    enrolled_ = value;
  }
  // Outside the lock, so a woken reader can call isEnrolled() without waiting for this thread.
  ctx_.status.statusChanged.notify();
}

bool UiState::isEnrolled() const {
  std::lock_guard lock(mu_);
  return enrolled_;
}

void UiState::setEnrollErr(std::string text) {
  std::lock_guard lock(mu_);
  enrollErr_ = std::move(text);
}

std::string UiState::enrollErr() const {
  std::lock_guard lock(mu_);
  return enrollErr_;
}

std::pair<bool, std::string> UiState::enrollment() const {
  std::lock_guard lock(mu_);
  return {enrolled_, enrollErr_};
}

}  // namespace ui
