// The process-wide log: "2006/01/02 15:04:05 message" lines, serialised so
// lines from different tasks never interleave. Standard error until a file
// is attached.
#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace base {

// Writes one entry; a line end is added when the message has none.
void logLine(std::string_view message);

template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

// From now on entries go to file (owned by the logger from here on), and
// also to standard error when alsoStderr is set.
void logToFile(std::FILE* file, bool alsoStderr);

// Whether entries currently reach standard error.
bool logReachesStderr();

// Formats the prefix of an entry for the given Unix time in local time.
std::string logTimestamp(std::time_t when);

// Test hook: while a capture lives, entries go to it instead of the outputs.
class LogCapture {
 public:
  explicit LogCapture(std::function<void(std::string_view line)> sink);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
};

}  // namespace base
