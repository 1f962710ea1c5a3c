// The local status server on 127.0.0.1:45880 and the record it shares with
// the sign-in flow and the tray.
#pragma once

#include "base/context.h"
#include "base/queue.h"

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace ui {

class UiState {
 public:
  UiState(const base::Context& ctx, base::Queue<std::string>& tokens)
      : ctx_(ctx), tokens_(tokens) {}

  // Sets enrolled and tells the tray (statusChanged).
  void setEnrolled(bool value);
  bool isEnrolled() const;
  void setEnrollErr(std::string text);
  std::string enrollErr() const;
  // enrolled and enrollErr, read together.
  std::pair<bool, std::string> enrollment() const;
  // "https://" + team + accessDomainSuffix.
  std::string teamOrigin() const { return ctx_.settings.teamOrigin(); }

  const base::Context& context() const { return ctx_; }
  base::Queue<std::string>& tokens() { return tokens_; }

 private:
  const base::Context& ctx_;
  base::Queue<std::string>& tokens_;
  mutable std::mutex mu_;
  bool enrolled_ = false;
  std::string enrollErr_;
};

// Starts serving on 127.0.0.1:45880 with tasks on ex and returns at once.
std::shared_ptr<UiState> startUI(boost::asio::any_io_executor ex,
                                 base::Queue<std::string>& tokenQueue, const base::Context& ctx);

// The record made by startUI, or nullptr before it ran.
std::shared_ptr<UiState> sharedUI();

}  // namespace ui
