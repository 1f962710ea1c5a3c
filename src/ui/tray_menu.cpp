/*
 * Builds the tray menu, keeps its icon and texts in step with the runtime status, and carries out
 * clicks. The backend's loop holds the calling thread, while two coroutines on the executor do the
 * rest: one redraws on a status change or a timer, the other takes clicks from a queue. Handlers
 * mostly change the shared status and notify, and the redraw follows from that. Both coroutines
 * share ownership of the tray object, and they are told to finish once the loop returns.
 */
#include "ui/tray_menu.h"

#include "base/log.h"
#include "base/queue.h"
#include "base/task.h"
#include "icon/gem_icon.h"
#include "platform/system.h"
#include "runtime/names.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <mutex>

namespace ui {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using ItemId = platform::TrayBackend::ItemId;

constexpr std::chrono::seconds kRefreshPeriod{15};

// Has to be owned by a shared_ptr before ready() runs, since ready() calls shared_from_this().
// That ownership covers this object only: the backend and the context are held by reference and
// must outlive both tasks.
class Tray : public std::enable_shared_from_this<Tray> {
 public:
  Tray(platform::TrayBackend& backend, asio::any_io_executor ex, const runtime::Context& ctx,
       TrayActions actions)
      : backend_(backend), ex_(ex), ctx_(ctx), actions_(std::move(actions)), icons_(trayIcons()) {}

  // Items appear in the order they are added. Their ids must be stored before refresh() retitles
  // status_ and update_, and before a click can be compared with them.
  void ready(const std::function<void()>& markReady) {
    markReady();
    backend_.setIcon(icons_["idle"]);
    backend_.setTooltip("Tessaline");

    status_ = backend_.addItem("Tessaline", "");
    backend_.setEnabled(status_, false);
    backend_.addSeparator();
    open_ = backend_.addItem("Открыть статус", "Страница Tessaline в браузере");
    pause_ = backend_.addCheckbox(
        "Пауза", "Временно не возить трафик (расширение перейдёт на другой путь)", false);
    update_ = backend_.addItem("Проверить обновления", "");
    autostartOn_ = actions_.autostartEnabled();
    autostart_ = backend_.addCheckbox("Запускать вместе с Windows", "", autostartOn_);
    backend_.addSeparator();
    signInAgain_ = backend_.addItem("Войти заново…",
                                    "Забыть ключ этого компьютера и войти в Cloudflare снова");
    uninstall_ = backend_.addItem("Удалить Tessaline", "");
    quit_ = backend_.addItem("Выйти", "");

    refresh();
    // The tasks own the tray; the backend only points at it.
    backend_.onClick([weak = weak_from_this()](ItemId id) {
      // Only queues the id, so the action runs in clickTask on ex_ and not inside the backend's
      // callback. Once the tray is gone the click is dropped.
      if (auto self = weak.lock()) self->clicks_.offer(id);
    });
    base::spawn(ex_, "tray refresh", refreshTask(shared_from_this()));
    base::spawn(ex_, "tray clicks", clickTask(shared_from_this()));
  }

  // The loop has ended: let the tasks go so nothing outlives the tray.
  void stop() {
    // Closing the queue ends clickTask at its next receive, after an action already running has
    // finished; the notify ends refreshTask.
    clicks_.close();
    stopped_.notify();
  }

  // The first matching state wins: not enrolled, paused, connected, then no link. With rttMs 42
  // and update 1.4.0 the status item reads "Подключено · 42 мс · есть 1.4.0", and the tooltip puts
  // "Tessaline — " before it.
  void refresh() {
    // ready() and refreshTask may call this from different threads. The lock keeps one call's
    // icon, tooltip and title together; isEnrolled runs under it and must not call back into
    // refresh().
    std::lock_guard lock(mu_);
    const runtime::RuntimeStatus& s = ctx_.status;
    std::string text;
    std::string icon;
    if (!actions_.isEnrolled()) {
      text = "Не выполнен вход в Cloudflare";
      icon = "idle";
    } else if (s.paused.load()) {
      text = "На паузе";
      icon = "warn";
    } else if (s.connected.load()) {
      text = fmt::format("Подключено · {} мс", s.rttMs.load());
      icon = "ok";
    } else {
      text = "Нет связи с сервером";
      icon = "err";
    }
    if (const std::string version = s.availableUpdate.load(); !version.empty()) {
      text += " · есть " + version;
      backend_.setTitle(update_, "Обновить до " + version);
    }
    backend_.setIcon(icons_[icon]);
    backend_.setTooltip("Tessaline — " + text);
    backend_.setTitle(status_, text);
  }

 private:
  asio::awaitable<void> refreshTask(std::shared_ptr<Tray> /*keep*/) {
    for (;;) {
      // A new timer each round, so the period counts from the last redraw: a status change after
      // 10 s puts the next timed redraw 15 s after that change.
      asio::steady_timer tick(ex_, kRefreshPeriod);
      auto woke = co_await (ctx_.status.statusChanged.wait() ||
                            tick.async_wait(asio::use_awaitable) || stopped_.wait());
      // The index follows the order of the operands above, so 2 is stopped_; reordering them would
      // change which event ends the task.
      if (woke.index() == 2) co_return;
      refresh();
    }
  }

  // One click at a time; later clicks wait in the queue while an action
  // (a message box, the uninstaller) runs.
  asio::awaitable<void> clickTask(std::shared_ptr<Tray> /*keep*/) {
    for (;;) {
      std::optional<ItemId> id = co_await clicks_.receive();
      if (!id) co_return;
      co_await handle(*id);
    }
  }

  asio::awaitable<void> handle(ItemId id) {
    runtime::RuntimeStatus& s = ctx_.status;
    if (id == open_) {
      actions_.openBrowser(std::string(runtime::kStatusUrl));
    } else if (id == pause_) {
      const bool nowPaused = !pausedMark_;
      pausedMark_ = nowPaused;
      backend_.setChecked(pause_, nowPaused);
      // Stored before the notifies below, so a task they wake already reads the new value.
      s.paused.store(nowPaused);
      if (!nowPaused) s.probeWake.notify();
      base::logf("paused: {}", nowPaused);
      s.statusChanged.notify();
    } else if (id == update_) {
      // Spawned instead of awaited, so a long download does not hold up later clicks such as quit.
      base::spawn(ex_, "update check", actions_.checkForUpdate());
    } else if (id == autostart_) {
      const bool want = !autostartOn_;
      // Runs off the coroutine's thread. The captured locals stay valid because this frame is
      // suspended until the call returns. The tick changes only on success, so a failure leaves
      // the last confirmed setting.
      const base::Status st =
          co_await ctx_.blocking.run([&] { return actions_.setAutostart(want); });
      if (!st) {
        base::logf("autostart: {}", st.error());
      } else {
        autostartOn_ = want;
        backend_.setChecked(autostart_, want);
      }
    } else if (id == signInAgain_) {
      const int answer = co_await ctx_.blocking.run([&] {
        return ctx_.shell.showBox(
            "Войти заново?",
            "Tessaline забудет ключ этого компьютера и попросит войти в Cloudflare снова. "
            "Старое устройство можно удалить в Cloudflare One → Devices.",
            platform::kBoxYesNo | platform::kBoxIconQuestion);
      });
      // Any answer but Yes changes nothing. The key file goes first, so that the restarted process
      // starts without it.
      if (answer == platform::kIdYes) {
        (void)platform::removeFile(platform::joinPath(ctx_.settings.dataDir, runtime::kDeviceFile));
        ctx_.shell.restartSelf();
      }
    } else if (id == uninstall_) {
      const bool started = co_await ctx_.blocking.run([&] { return actions_.runUninstaller(); });
      if (started) ctx_.shell.quitApp();
    } else if (id == quit_) {
      ctx_.shell.quitApp();
    }
  }

  platform::TrayBackend& backend_;
  asio::any_io_executor ex_;
  const runtime::Context& ctx_;
  TrayActions actions_;
  std::map<std::string, std::string> icons_;
  base::Queue<ItemId> clicks_{64};
  base::Notify stopped_;
  std::mutex mu_;

  ItemId status_ = 0, open_ = 0, pause_ = 0, update_ = 0, autostart_ = 0, signInAgain_ = 0,
         uninstall_ = 0, quit_ = 0;
  bool pausedMark_ = false;
  bool autostartOn_ = false;
};

}  // namespace

// The keys must cover every name refresh() and ready() use: they look icons up with operator[],
// which would quietly add an empty icon for an unknown name.
std::map<std::string, std::string> trayIcons() {
  return {
      {"ok", icon::iconFor(75, 209, 139, 255)},
      {"warn", icon::iconFor(232, 166, 74, 255)},
      {"err", icon::iconFor(255, 122, 107, 255)},
      {"idle", icon::iconFor(141, 141, 141, 255)},
  };
}

void runTray(platform::TrayBackend& tray, asio::any_io_executor ex, const runtime::Context& ctx,
             std::function<void()> markReady, TrayActions actions) {
  auto logic = std::make_shared<Tray>(tray, ex, ctx, std::move(actions));
  tray.run([&] { logic->ready(markReady); });
  // Reached only after run() has returned. The tasks hold their own references, so the object may
  // live on briefly after this function ends.
  logic->stop();
}

}  // namespace ui
