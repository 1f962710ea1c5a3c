#include "base/log.h"
#include "update/update.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace update {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> pause(const Pacing& pacing, std::chrono::milliseconds d) {
  if (pacing.sleep) {
    co_await pacing.sleep(d);
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

std::int64_t nowMs(const Pacing& pacing) {
  if (pacing.nowMs) return pacing.nowMs();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A message box blocks until the user closes it. The lambda captures only
// references: g++ 12 may destroy a non-trivial temporary of a co_await
// expression twice.
asio::awaitable<void> showInfo(const base::Context& ctx, std::string text) {
  co_await ctx.blocking.run(
      [&ctx, &text] { return ctx.shell.showBox("Tessaline", text, base::kBoxIconInformation); });
}

}  // namespace

// Named values, not temporaries: g++ 12 destroys a temporary passed by value
// to a coroutine inside co_await twice.
asio::awaitable<void> updateLoop(const base::Context& ctx) {
  UpdateChannel channel = builtInChannel();
  Pacing pacing;
  co_await updateLoop(ctx, std::move(channel), pacing);
}

asio::awaitable<void> updateLoop(const base::Context& ctx, UpdateChannel channel, Pacing pacing) {
  if (!channel.exists()) co_return;
  co_await pause(pacing, pacing.firstCheck);
  for (;;) {
    co_await checkAndApplyUpdate(false, ctx, channel, pacing);
    co_await pause(pacing, pacing.period);
  }
}

asio::awaitable<void> checkAndApplyUpdate(bool interactive, const base::Context& ctx) {
  UpdateChannel channel = builtInChannel();
  Pacing pacing;
  co_await checkAndApplyUpdate(interactive, ctx, std::move(channel), pacing);
}

asio::awaitable<void> checkAndApplyUpdate(bool interactive, const base::Context& ctx,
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
  if (!newer(m.Version, ctx.settings.version)) {
    if (interactive) {
      co_await showInfo(ctx, "Установлена последняя версия (" + ctx.settings.version + ").");
    }
    co_return;
  }
  ctx.status.availableUpdate.store(m.Version);
  ctx.status.statusChanged.notify();

  if (!interactive) {
    // 0 (no connection yet) counts as long ago.
    while (nowMs(pacing) - ctx.status.lastUseMs.load() < pacing.quietFor.count()) {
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
