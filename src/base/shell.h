// The shell operations that other modules call: message boxes, quitting and
// restarting. The application implements them; tests give fakes.
#pragma once

#include <string_view>

namespace base {

// Message box styles and answers (the Windows values).
inline constexpr unsigned kBoxIconError = 0x10;
inline constexpr unsigned kBoxIconQuestion = 0x20;
inline constexpr unsigned kBoxIconInformation = 0x40;
inline constexpr unsigned kBoxYesNo = 0x4;
inline constexpr unsigned kBoxSetForeground = 0x10000;
inline constexpr int kIdOk = 1;
inline constexpr int kIdYes = 6;
inline constexpr int kIdNo = 7;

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

}  // namespace base
