// The local status server on 127.0.0.1:45880 and the record it shares with
// the sign-in flow and the tray.
#pragma once

#include "base/queue.h"
#include "runtime/context.h"
#include "ui/page_template.h"

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace ui {

class UiState {
 public:
  UiState(const runtime::Context& ctx, base::Queue<std::string>& tokens, const PageTemplate& page)
      : ctx_(ctx), tokens_(tokens), page_(page) {}

  // Sets enrolled and tells the tray (statusChanged).
  void setEnrolled(bool value);
  bool isEnrolled() const;
  void setEnrollErr(std::string text);
  std::string enrollErr() const;
  // enrolled and enrollErr, read together.
  std::pair<bool, std::string> enrollment() const;
  // "https://" + team + accessDomainSuffix.
  std::string teamOrigin() const { return ctx_.settings.teamOrigin(); }

  const runtime::Context& context() const { return ctx_; }
  base::Queue<std::string>& tokens() { return tokens_; }
  const PageTemplate& page() const { return page_; }

 private:
  const runtime::Context& ctx_;
  base::Queue<std::string>& tokens_;
  const PageTemplate& page_;
  mutable std::mutex mu_;
  bool enrolled_ = false;
  std::string enrollErr_;
};

// Starts serving on 127.0.0.1:45880 with tasks on ex and returns at once.
// tokenQueue and page live as long as the process.
std::shared_ptr<UiState> startUI(boost::asio::any_io_executor ex,
                                 base::Queue<std::string>& tokenQueue, const runtime::Context& ctx,
                                 const PageTemplate& page);

}  // namespace ui
