// The shell operations that other modules call: message boxes, quitting and
// restarting. The application implements them; tests give fakes. Box styles
// and answers are platform::kBox... and platform::kId... (platform/system.h).
#pragma once

#include <string_view>

namespace runtime {

class Shell {
 public:
  virtual ~Shell() = default;
  // Returns the button pressed.
  virtual int showBox(std::string_view title, std::string_view text, unsigned style) = 0;
  // Logs, shows an error box and ends the process with exit code 1.
  [[noreturn]] virtual void fatalBox(std::string_view message) = 0;
  // Gives back the link handler, then ends the tray loop (or the process).
  virtual void quitApp() = 0;
  // Starts a new copy with the same arguments, then quits.
  virtual void restartSelf() = 0;
};

}  // namespace runtime
