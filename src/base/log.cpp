/*
 * Formats each message into one timestamped line and delivers it under one mutex. A capture, when
 * set, takes the line alone; otherwise it goes to standard error, the attached file or both. The
 * mutex and these choices sit in a single Logger, so logToFile() and LogCapture can change them
 * while other threads log.
 */
#include "base/log.h"

#include "base/clock.h"

#include <ctime>
#include <mutex>

namespace base {
namespace {

struct Logger {
  std::mutex mu;
  std::FILE* file = nullptr;
  bool alsoStderr = false;
  std::function<void(std::string_view)> capture;
};

Logger& logger() {
  static Logger* instance = new Logger;  // never destroyed: tasks may log during exit
  return *instance;
}

void writeAll(std::FILE* out, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

}  // namespace

std::string logTimestamp(std::time_t when) {
  const std::tm tm = localTime(when);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void logLine(std::string_view message) {
  std::string line = logTimestamp(std::time(nullptr));
  line.append(message);
  if (line.empty() || line.back() != '\n') line += '\n';

  Logger& l = logger();
  // Held through the writes, so lines stay whole. A capture sink runs under it too and must not
  // log itself: the mutex is not recursive.
  std::lock_guard lock(l.mu);
  if (l.capture) {
    l.capture(line);
    return;
  }
  if (l.file == nullptr) {
    writeAll(stderr, line);
    return;
  }
  if (l.alsoStderr) writeAll(stderr, line);
  writeAll(l.file, line);
}

void logToFile(std::FILE* file, bool alsoStderr) {
  Logger& l = logger();
  std::lock_guard lock(l.mu);
  // The logger owns the previous file, so it is closed here. A null file sends entries back to
  // standard error.
  if (l.file != nullptr) std::fclose(l.file);
  l.file = file;
  l.alsoStderr = alsoStderr;
}

bool logReachesStderr() {
  Logger& l = logger();
  std::lock_guard lock(l.mu);
  return !l.capture && (l.file == nullptr || l.alsoStderr);
}

LogCapture::LogCapture(std::function<void(std::string_view)> sink) {
  Logger& l = logger();
  std::lock_guard lock(l.mu);
  l.capture = std::move(sink);
}

LogCapture::~LogCapture() {
  Logger& l = logger();
  std::lock_guard lock(l.mu);
  // Captures do not nest: the end of one clears the sink, whichever capture set it.
  l.capture = nullptr;
}

}  // namespace base
