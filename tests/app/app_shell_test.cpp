/*
 * Tests how the application shell quits, restarts and reports a fatal error. A fake tray counts
 * the quit requests it gets. Paths that end the process run as death tests, in which gtest checks
 * the exit code and standard error of a child process.
 */
#include "app/app_shell.h"

#include "runtime/settings.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

class FakeTray final : public platform::TrayBackend {
 public:
  std::atomic<int> quits{0};
  // Reports readiness at once and returns, with no event loop behind it.
  void run(std::function<void()> onReady) override { onReady(); }
  void quit() override { ++quits; }
  void setIcon(std::string_view) override {}
  void setTooltip(std::string_view) override {}
  ItemId addItem(std::string_view, std::string_view) override { return 0; }
  ItemId addCheckbox(std::string_view, std::string_view, bool) override { return 0; }
  void addSeparator() override {}
  void setTitle(ItemId, std::string_view) override {}
  void setEnabled(ItemId, bool) override {}
  void setChecked(ItemId, bool) override {}
  void onClick(std::function<void(ItemId)>) override {}
};

runtime::Settings settingsIn(const std::string& dir) {
  runtime::Settings s;
  s.dataDir = dir;
  return s;
}

// With a ready tray, quitApp returns and leaves the stopping to the tray; three calls must reach
// it as one.
TEST(AppShell, QuitAsksAReadyTrayOnceAndReturns) {
  const runtime::Settings settings = settingsIn("/nonexistent/tessaline-test");
  app::AppShell shell(settings, {});
  FakeTray tray;
  shell.setTray(&tray);
  shell.markTrayReady();
  shell.quitApp();
  shell.quitApp();
  shell.quitApp();
  EXPECT_EQ(tray.quits.load(), 1);
}

TEST(AppShellDeathTest, QuitWithoutReadyTrayExitsAtOnceWithZero) {
  const runtime::Settings settings = settingsIn("/nonexistent/tessaline-test");
  app::AppShell shell(settings, {});
  FakeTray tray;
  // Since markTrayReady is not called, quitApp may not rely on the tray and has to end the process
  // itself.
  shell.setTray(&tray);  // present but not ready yet
  EXPECT_EXIT(shell.quitApp(), ::testing::ExitedWithCode(0), "");
}

TEST(AppShellDeathTest, RestartWithoutExecutableLogsAndStillQuits) {
  runtime::Settings settings = settingsIn("/nonexistent/tessaline-test");
  // An empty path leaves nothing to start, yet the failed restart must still end in exit code 0.
  settings.exePath = "";
  app::AppShell shell(settings, {"-no-tray"});
  EXPECT_EXIT(shell.restartSelf(), ::testing::ExitedWithCode(0), "restart: exec: no command");
}

TEST(AppShellDeathTest, RestartStartsTheExecutableWithTheSameArguments) {
  // The "executable" is a shell that records its arguments; the quit that
  // follows ends this process with 0.
  char dir[] = "/tmp/tessaline-restart-XXXXXX";
  // mkdtemp replaces the X's in place, so dir has to be a writable array.
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string out = std::string(dir) + "/args";
  runtime::Settings settings = settingsIn(dir);
  settings.exePath = "/bin/sh";
  // sh -c takes the argument after the script as $0 and the rest as $@, so printf writes "a b", ""
  // and "-no-tray", each followed by a bar. The space and the empty argument show that arguments
  // arrive unsplit and none is dropped.
  app::AppShell shell(settings,
                      {"-c", "printf '%s|' \"$0\" \"$@\" > " + out, "a b", "", "-no-tray"});
  EXPECT_EXIT(shell.restartSelf(), ::testing::ExitedWithCode(0), "");
  std::string got;
  // The started shell may outlive the process that EXPECT_EXIT waits for, so its output is polled
  // for up to 200 times 20 ms, about 4 seconds.
  for (int i = 0; i < 200 && got.empty(); ++i) {
    if (FILE* f = std::fopen(out.c_str(), "r")) {
      char buf[256] = {};
      got = std::string(buf, std::fread(buf, 1, sizeof buf - 1, f));
      std::fclose(f);
    }
    if (got.empty()) usleep(20000);
  }
  EXPECT_EQ(got, "a b||-no-tray|");
  // rmdir removes only an empty directory, so the file goes first.
  std::remove(out.c_str());
  rmdir(dir);
}

TEST(AppShellDeathTest, FatalBoxLogsShowsAndExitsWithOne) {
  const runtime::Settings settings = settingsIn("/nonexistent/tessaline-test");
  app::AppShell shell(settings, {});
  EXPECT_EXIT(shell.fatalBox("mkdir /x: permission denied"), ::testing::ExitedWithCode(1),
              "mkdir /x: permission denied");
}

}  // namespace
