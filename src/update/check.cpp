/*
 * Looks for a newer release, on a schedule or on request, and installs it. The loop and the menu's
 * check share one path: fetch the manifest, compare versions, publish the find to the tray, then
 * apply. Only the scheduled path waits for a quiet moment, and only the interactive one shows
 * message boxes. Network and install work goes through ctx.blocking, so the coroutine's thread
 * stays free.
 */
#include "base/clock.h"
#include "base/log.h"
#include "platform/system.h"
#include "update/update.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace update {
namespace {

namespace asio = boost::asio;

// A sleep supplied in pacing replaces the real timer. Supply nowMs along with it: with the real
// clock, a sleep that returns at once makes the quiet wait spin.
asio::awaitable<void> pause(const Pacing& pacing, std::chrono::milliseconds d) {
  if (pacing.sleep) {
    co_await pacing.sleep(d);
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

std::int64_t nowMs(const Pacing& pacing) {
  return pacing.nowMs ? pacing.nowMs() : base::unixMillis();
}

// A message box blocks until the user closes it.
asio::awaitable<void> showInfo(const runtime::Context& ctx, std::string text) {
  co_await ctx.blocking.run([&ctx, &text] {
    return ctx.shell.showBox("Tessaline", text, platform::kBoxIconInformation);
  });
}

}  // namespace

asio::awaitable<void> updateLoop(const runtime::Context& ctx, UpdateChannel channel,
                                 Pacing pacing) {
  if (!channel.exists()) co_return;
  co_await pause(pacing, pacing.firstCheck);
  for (;;) {
    // A failed check is logged inside and returns normally, so the loop tries again after the next
    // period.
    co_await checkAndApplyUpdate(false, ctx, channel, pacing);
    co_await pause(pacing, pacing.period);
  }
}

asio::awaitable<void> checkAndApplyUpdate(bool interactive, const runtime::Context& ctx,
                                          UpdateChannel channel, Pacing pacing) {
  if (!channel.exists()) {
    if (interactive) co_await showInfo(ctx, "В этой сборке нет канала обновлений.");
    co_return;
  }
  auto fetched = co_await ctx.blocking.run([&channel] { return fetchManifest(channel); });
  if (!fetched) {
    base::logf("update check: {}", fetched.error());
    if (interactive) {
      co_await showInfo(ctx, "Не удалось проверить обновления: " + fetched.error().message());
    }
    co_return;
  }
  const manifest m = std::move(fetched).value();
  if (!newer(m.Version, ctx.settings.version())) {
    if (interactive) {
      co_await showInfo(ctx, "Установлена последняя версия (" + ctx.settings.version() + ").");
    }
    co_return;
  }
  // Published before the quiet wait, so the tray can offer the version while the install is still
  // held back.
  ctx.status.availableUpdate.store(m.Version);
  ctx.status.statusChanged.notify();

  if (!interactive) {
    // 0 (no connection yet) counts as long ago.
    while (nowMs(pacing) - ctx.status.lastUseMs.load() < pacing.quietFor.count()) {
      // lastUseMs is read again after each step, so new traffic extends the wait. With quietFor at
      // 600000 and last use 400000 ms ago, at least 200000 ms remain.
      co_await pause(pacing, pacing.quietStep);
    }
  }
  const base::Status st =
      co_await ctx.blocking.run([&m, &ctx, &channel] { return applyUpdate(m, ctx, channel); });
  if (!st) {
    base::logf("update {}: {}", m.Version, st.error());
    if (interactive) co_await showInfo(ctx, "Обновление не установлено: " + st.error().message());
  }
}

}  // namespace update
