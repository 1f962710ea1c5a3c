/*
 * Checks the logger's timestamp, its line endings and its behaviour under concurrent writers.
 * Short tests collect lines through a capture callback, while the threaded one writes to a real
 * temporary file and reads it back.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace {

TEST(Log, TimestampIsLocalDateAndTime) {
  // The timestamp is in local time, so the zone is fixed to make the expected text the same on any
  // machine.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(base::logTimestamp(1234567890), "2009/02/13 23:31:30 ");
}

TEST(Log, LinesGetOneLineEnd) {
  std::vector<std::string> lines;
  base::LogCapture capture([&](std::string_view l) { lines.emplace_back(l); });
  base::logLine("no end");
  base::logLine("has end\n");
  base::logf("value {} and {}", 42, "text");
  ASSERT_EQ(lines.size(), 3u);
  const std::regex shape(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*\n)");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, shape)) << l;
  // The timestamp with its trailing space takes 20 characters: ten for the date, eight for the
  // time and two spaces.
  EXPECT_EQ(lines[0].substr(20), "no end\n");
  EXPECT_EQ(lines[1].substr(20), "has end\n");
  EXPECT_EQ(lines[2].substr(20), "value 42 and text\n");
}

// Many writers at once into the real file: every line must come out whole.
TEST(Log, ConcurrentWritersNeverInterleave) {
  char path[] = "/tmp/tessaline-log-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  base::logToFile(fdopen(fd, "a"), false);

  constexpr int kThreads = 8, kLines = 500;
  const std::string payload(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) base::logf("writer {} line {} {}", t, i, payload);
    });
  }
  for (auto& th : threads) th.join();

  // The log is neither flushed nor closed before this, so a full count of 4000 also shows that
  // lines reach the file without a later flush.
  std::ifstream in(path);
  std::string line;
  int count = 0;
  const std::regex shape(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} writer \d+ line \d+ x{300})");
  while (std::getline(in, line)) {
    ++count;
    ASSERT_TRUE(std::regex_match(line, shape)) << line;
  }
  EXPECT_EQ(count, kThreads * kLines);
  std::remove(path);
}

}  // namespace
