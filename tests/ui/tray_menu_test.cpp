/*
 * Runs ui::runTray against an in-memory backend and checks the menu, icon, tooltip and side
 * effects that come out. The fixture keeps the tray loop on one thread and an io_context on
 * another, while the test thread clicks items or changes the shared status and then polls until
 * the effect shows. A test must call start() before it clicks or looks up items, because that
 * launches the loop and waits for the click handler. Teardown ends the loop first and the
 * io_context last.
 */
#include "ui/tray_menu.h"

#include "base/log.h"
#include "support/shell.h"

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Records what the tray logic shows; clicks are simulated by the test.
class FakeBackend final : public platform::TrayBackend {
 public:
  // One record serves plain items, checkboxes and separators. The add methods fill it by position,
  // so the field order matters: {"", "", false, false, true, true} sets enabled and separator.
  struct Item {
    std::string title, tooltip;
    bool checkbox = false, checked = false, enabled = true, separator = false;
  };
  // Guards the recorded state, the click handler and quitAsked, which the tray side changes while
  // the test thread polls.
  std::mutex mu;
  std::string icon, tooltip;
  std::vector<Item> items;  // ids are indexes
  std::function<void(ItemId)> click;

  // Like a real loop: ready, then wait for quit.
  void run(std::function<void()> onReady) override {
    // Must run before mu is taken: the add and set methods lock it themselves, and std::mutex
    // cannot be locked twice by one thread.
    onReady();
    std::unique_lock l(mu);
    // The predicate also covers a quit that came before this wait began; the loop then returns at
    // once.
    quitCv.wait(l, [&] { return quitAsked; });
  }
  // Setting the flag under the lock keeps the waiter from missing it between its check and its
  // sleep. The flag is not cleared again, so one backend serves one run.
  void quit() override {
    std::lock_guard l(mu);
    quitAsked = true;
    quitCv.notify_all();
  }
  std::condition_variable quitCv;
  bool quitAsked = false;
  std::atomic<bool> ready{false};
  void setIcon(std::string_view b) override {
    std::lock_guard l(mu);
    icon = b;
  }
  void setTooltip(std::string_view t) override {
    std::lock_guard l(mu);
    tooltip = t;
  }
  ItemId addItem(std::string_view title, std::string_view tip) override {
    std::lock_guard l(mu);
    items.push_back({std::string(title), std::string(tip)});
    return static_cast<ItemId>(items.size() - 1);
  }
  ItemId addCheckbox(std::string_view title, std::string_view tip, bool checked) override {
    std::lock_guard l(mu);
    items.push_back({std::string(title), std::string(tip), true, checked});
    return static_cast<ItemId>(items.size() - 1);
  }
  void addSeparator() override {
    std::lock_guard l(mu);
    // A separator uses up an index although no id is returned, so ids after it are shifted: with a
    // status line at 0 and a separator at 1, the next item gets id 2.
    items.push_back({"", "", false, false, true, true});
  }
  void setTitle(ItemId id, std::string_view t) override {
    std::lock_guard l(mu);
    items[id].title = t;
  }
  void setEnabled(ItemId id, bool e) override {
    std::lock_guard l(mu);
    items[id].enabled = e;
  }
  void setChecked(ItemId id, bool c) override {
    std::lock_guard l(mu);
    items[id].checked = c;
  }
  void onClick(std::function<void(ItemId)> h) override {
    std::lock_guard l(mu);
    click = std::move(h);
  }
  bool hasClick() {
    std::lock_guard l(mu);
    return click != nullptr;
  }
  // Copies the handler under the lock and calls it after release, so the handler is free to call
  // back into the backend. It runs on the caller's thread.
  void doClick(ItemId id) {
    std::function<void(ItemId)> h;
    {
      std::lock_guard l(mu);
      h = click;
    }
    h(id);
  }

  // Gives the first item whose title starts with prefix, or -1 if there is none. Matching the
  // start lets "Обновить до" find "Обновить до 0.3.3".
  ItemId find(const std::string& prefix) {
    std::lock_guard l(mu);
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (items[i].title.rfind(prefix, 0) == 0) return static_cast<ItemId>(i);
    }
    return -1;
  }
  std::string tooltipNow() {
    std::lock_guard l(mu);
    return tooltip;
  }
  std::string iconNow() {
    std::lock_guard l(mu);
    return icon;
  }
  // Returns a copy, so the caller can look at it without the lock. The id must be a valid index.
  Item item(ItemId id) {
    std::lock_guard l(mu);
    return items[id];
  }
};

using FakeShell = testshell::RecordingShell;

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_.answer = platform::kIdNo;  // questions are turned down unless a test says yes
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ =
        std::filesystem::temp_directory_path() / ("tessaline-tray-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    settings_.dataDir = dir_.string();
    // With nothing queued, run() would return at once; the work_ guard keeps this thread serving
    // until teardown.
    threads_.emplace_back([this] { io_.run(); });
  }
  // The order matters: the io thread must still be running while the tray's tasks finish, since
  // stop() would leave queued handlers unrun. A test that never called start() has no tray thread
  // and skips that part.
  void TearDown() override {
    if (trayThread_.joinable()) {
      backend_.quit();
      trayThread_.join();
      // The tray's tasks end once the loop has returned, and with them the
      // last owner of the actions.
      waitFor([this] { return alive_.expired(); });
    }
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    std::filesystem::remove_all(dir_);
  }

  // Builds actions steered by the fixture's flags, launches the tray thread and returns once a
  // click handler is registered, which the tests take as the sign that the menu is complete.
  void start() {
    ui::TrayActions a;
    a.isEnrolled = [this] { return enrolled_.load(); };
    a.autostartEnabled = [] { return true; };
    a.setAutostart = [this](bool on) -> base::Status {
      // Recorded before the outcome is decided, so failed attempts appear in the list too.
      autostartCalls_.push_back(on);
      if (autostartFails_) return base::Error("Access is denied.");
      return {};
    };
    a.runUninstaller = [this] { return uninstallerStarts_.load(); };
    a.checkForUpdate = [this]() -> asio::awaitable<void> {
      ++updateChecks_;
      co_return;
    };
    // A lifetime token: each copy of the actions shares it through openBrowser, so alive_ expires
    // only when the last copy is gone.
    auto alive = std::make_shared<int>(0);
    alive_ = alive;
    a.openBrowser = [this, alive](const std::string& url) { opened_ = url; };
    trayThread_ = std::thread([this, a] {
      ui::runTray(
          backend_, io_.get_executor(), ctx_,
          [this] {
            readyMarked_ = true;
            readyBeforeItems_ = backend_.items.empty();
          },
          a);
    });
    waitFor([this] { return backend_.hasClick(); });
  }
  std::thread trayThread_;
  std::weak_ptr<int> alive_;

  // Polls up to 2000 times with 5 ms between tries, about 10 seconds. It stops at the first true,
  // so a predicate that consumes something, such as tryTake, is not called again after success. A
  // timeout returns from this helper only; the calling test carries on.
  void waitFor(const std::function<bool()>& pred) {
    bool ok = false;
    for (int i = 0; i < 2000 && !(ok = pred()); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(ok);
  }
  void click(const std::string& title) {
    auto id = backend_.find(title);
    ASSERT_GE(id, 0) << title;
    backend_.doClick(id);
  }

  std::filesystem::path dir_;
  runtime::Settings settings_;
  runtime::RuntimeStatus status_;
  FakeShell shell_;
  base::BlockingPool ctxPool_{2};
  // Built from the four members above, which therefore have to be declared before it.
  runtime::Context ctx_{settings_, status_, shell_, ctxPool_};
  FakeBackend backend_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  std::atomic<bool> enrolled_{false}, autostartFails_{false}, uninstallerStarts_{false};
  std::atomic<bool> readyMarked_{false}, readyBeforeItems_{false};
  std::atomic<int> updateChecks_{0};
  std::vector<bool> autostartCalls_;
  std::string opened_;
};

TEST_F(TrayTest, ReadyStepBuildsTheMenuInOrderAndShowsIdleBeforeSignIn) {
  status_.paused = true;  // paused but not signed in: still the idle state
  start();
  EXPECT_TRUE(readyMarked_);
  EXPECT_TRUE(readyBeforeItems_);
  const auto icons = ui::trayIcons();
  EXPECT_EQ(backend_.iconNow(), icons.at("idle"));
  EXPECT_EQ(backend_.tooltipNow(), "Tessaline — Не выполнен вход в Cloudflare");

  struct Want {
    std::string title, tooltip;
    bool checkbox, checked, enabled, separator;
  };
  // The flags in each row are checkbox, checked, enabled, separator. The status line is disabled,
  // and the pause row expects no mark although paused was set before the start.
  const std::vector<Want> want = {
      {"Не выполнен вход в Cloudflare", "", false, false, false, false},
      {"", "", false, false, true, true},
      {"Открыть статус", "Страница Tessaline в браузере", false, false, true, false},
      {"Пауза", "Временно не возить трафик (расширение перейдёт на другой путь)", true, false, true,
       false},
      {"Проверить обновления", "", false, false, true, false},
      {"Запускать вместе с Windows", "", true, true, true, false},
      {"", "", false, false, true, true},
      {"Войти заново…", "Забыть ключ этого компьютера и войти в Cloudflare снова", false, false,
       true, false},
      {"Удалить Tessaline", "", false, false, true, false},
      {"Выйти", "", false, false, true, false},
  };
  // Stops the test on a mismatch, because the loop indexes both lists by the same i.
  ASSERT_EQ(backend_.items.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& got = backend_.items[i];
    EXPECT_EQ(got.title, want[i].title) << i;
    EXPECT_EQ(got.tooltip, want[i].tooltip) << i;
    EXPECT_EQ(got.checkbox, want[i].checkbox) << i;
    EXPECT_EQ(got.checked, want[i].checked) << i;
    EXPECT_EQ(got.enabled, want[i].enabled) << i;
    EXPECT_EQ(got.separator, want[i].separator) << i;
  }
}

TEST_F(TrayTest, StatusTableAndUpdateFollowStatusChanged) {
  start();
  const auto icons = ui::trayIcons();
  struct Case {
    bool paused, connected;
    std::int64_t rtt;
    std::string update, icon, text;
  };
  // The rows run in order on one tray and state carries over: an empty update stores nothing, so
  // rows with a version must come last. Paused wins over connected, and the round-trip time is
  // shown only when connected and not paused.
  const Case cases[] = {
      {false, false, 0, "", "err", "Нет связи с сервером"},
      {false, true, 37, "", "ok", "Подключено · 37 мс"},
      {true, true, 37, "", "warn", "На паузе"},
      {false, true, 37, "0.3.3", "ok", "Подключено · 37 мс · есть 0.3.3"},
      {false, false, 37, "0.3.3", "err", "Нет связи с сервером · есть 0.3.3"},
  };
  enrolled_ = true;
  for (const Case& c : cases) {
    status_.paused = c.paused;
    status_.connected = c.connected;
    status_.rttMs = c.rtt;
    if (!c.update.empty()) status_.availableUpdate.store(c.update);
    status_.statusChanged.notify();
    // The tooltip is the signal that the change has landed. Icon and first item are then read
    // without waiting, so they must be set before it.
    waitFor([&] { return backend_.tooltipNow() == "Tessaline — " + c.text; });
    EXPECT_EQ(backend_.iconNow(), icons.at(c.icon)) << c.text;
    EXPECT_EQ(backend_.item(0).title, c.text);
  }
  EXPECT_EQ(backend_.item(backend_.find("Обновить до")).title, "Обновить до 0.3.3");
}

TEST_F(TrayTest, PauseTogglesWakesTheProbeAndLogs) {
  std::vector<std::string> lines;
  std::mutex mu;
  base::LogCapture capture([&](std::string_view l) {
    std::lock_guard lock(mu);
    // Drops the first 20 characters so the rest can be compared exactly; a shorter line would make
    // substr throw. The trailing newline stays.
    lines.emplace_back(l.substr(20));
  });
  start();
  click("Пауза");
  waitFor([&] { return status_.paused.load(); });
  EXPECT_TRUE(backend_.item(backend_.find("Пауза")).checked);
  // Pausing must leave no wake for the probe; only the second click, which resumes, is expected
  // to.
  EXPECT_FALSE(status_.probeWake.tryTake());
  click("Пауза");
  waitFor([&] { return !status_.paused.load(); });
  waitFor([&] { return status_.probeWake.tryTake(); });
  std::lock_guard lock(mu);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "paused: true\n"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "paused: false\n"), lines.end());
}

TEST_F(TrayTest, AutostartFailureKeepsTheMark) {
  std::vector<std::string> lines;
  std::mutex mu;
  base::LogCapture capture([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l.substr(20));
  });
  start();
  const auto id = backend_.find("Запускать");
  autostartFails_ = true;
  click("Запускать");
  // A failed change leaves nothing new to see in the menu, so the log line tells when the click
  // has been handled.
  waitFor([&] {
    std::lock_guard lock(mu);
    return std::find(lines.begin(), lines.end(), "autostart: Access is denied.\n") != lines.end();
  });
  EXPECT_TRUE(backend_.item(id).checked);
  autostartFails_ = false;
  click("Запускать");
  waitFor([&] { return !backend_.item(id).checked; });
  // Both clicks ask for off: the failure kept the mark set, so the second click repeats the
  // request. Had the mark flipped, the second value would be true.
  EXPECT_EQ(autostartCalls_, (std::vector<bool>{false, false}));
}

TEST_F(TrayTest, SignInAgainAsksAndOnlyYesForgetsTheKey) {
  start();
  const auto config = dir_ / "device.json";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // click.
  std::ofstream(config) << "{}";
  click("Войти заново");
  waitFor([&] { return shell_.boxes().size() == 1; });
  {
    const auto box = shell_.boxes()[0];
    EXPECT_EQ(box.title, "Войти заново?");
    EXPECT_EQ(box.text,
              "Tessaline забудет ключ этого компьютера и попросит войти в Cloudflare снова. "
              "Старое устройство можно удалить в Cloudflare One → Devices.");
    EXPECT_EQ(box.style, 36u);
  }
  // A refusal gives no event to wait for, so this pause gives a wrong deletion or restart time to
  // show up.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(std::filesystem::exists(config));
  EXPECT_EQ(shell_.restarts(), 0);

  shell_.answer = platform::kIdYes;
  click("Войти заново");
  waitFor([&] { return shell_.restarts() == 1; });
  // Checked as soon as the restart is seen, so the key file has to be removed before the restart
  // is asked for.
  EXPECT_FALSE(std::filesystem::exists(config));
}

TEST_F(TrayTest, OtherItems) {
  start();
  click("Открыть статус");
  click("Удалить Tessaline");  // uninstaller missing: keeps running
  click("Проверить обновления");
  waitFor([&] { return updateChecks_.load() == 1; });
  EXPECT_EQ(shell_.quits(), 0);
  EXPECT_EQ(opened_, "http://127.0.0.1:45880/");
  uninstallerStarts_ = true;
  click("Удалить Tessaline");
  waitFor([&] { return shell_.quits() == 1; });
  click("Выйти");
  // The count is a running total: one quit from the uninstaller and one from this item.
  waitFor([&] { return shell_.quits() == 2; });
}

}  // namespace
