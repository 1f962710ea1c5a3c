// Placeholder until the status server lands.
#include "ui/ui.h"

#include "base/log.h"

namespace ui {
namespace {
// Null until startUI has run, and sharedUI then returns null too. A second startUI replaces the
// state, while earlier holders keep the old one alive.
std::shared_ptr<UiState> gShared;
}

std::shared_ptr<UiState> startUI(boost::asio::any_io_executor, base::Channel<std::string>& tokens,
                                 const base::Context& ctx) {
  gShared = std::make_shared<UiState>(ctx, tokens);
  base::logLine("local page 127.0.0.1:45880: the status server is not built yet");
  return gShared;
}

std::shared_ptr<UiState> sharedUI() { return gShared; }

}  // namespace ui
