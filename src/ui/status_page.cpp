// The status page: one self-contained document (inline style and script) that
// loads nothing but this server's /status.
#include "ui/page_template.h"

namespace ui {

namespace {

// Markup and script meet through element ids: an id renamed on one side only makes el() return
// null, and tick then throws before it has updated the rest. When the answer says not enrolled,
// only the sign-in card shows. Otherwise paused wins over connected for the text, so a paused link
// reads «На паузе», while connected with rttMs 42 adds «до сервера 42 мс». A failed fetch returns
// early and leaves the other cards as the last answer set them. Server text goes in through
// textContent, so it is not parsed as markup. The raw literal ends at its html delimiter, which
// the page must not contain.
constexpr std::string_view kSource = R"html(<!doctype html>
<html lang="ru">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width,initial-scale=1">
<meta name="color-scheme" content="dark light">
<title>Tessaline</title>
<style>
:root{color-scheme:dark light;--bg:#1f1e1d;--fg:#ece9e4;--mut:#a39e96;--card:#2a2826;--line:#3a3734;--acc:#d97757;--ok:#7bb37b;--bad:#d9705f}
@media (prefers-color-scheme:light){:root{--bg:#faf9f5;--fg:#1f1e1d;--mut:#6b665f;--card:#fff;--line:#e5e1d8}}
body{margin:0;background:var(--bg);color:var(--fg);font:16px/1.5 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif}
main{max-width:640px;margin:0 auto;padding:32px 16px}
h1{font:600 26px/1.2 Georgia,"Times New Roman",serif;margin:0 0 4px}
.mut{color:var(--mut)}
.card{background:var(--card);border:1px solid var(--line);border-radius:14px;padding:18px 20px;margin:18px 0}
.big{font-size:20px;font-weight:600}
.ok{color:var(--ok)}
.bad{color:var(--bad)}
ol{padding-left:20px}
li{margin:8px 0}
pre{white-space:pre-wrap;word-break:break-all;background:var(--bg);border:1px solid var(--line);border-radius:8px;padding:10px;margin:8px 0}
code,pre,textarea{font:13px ui-monospace,Consolas,monospace}
a,button{color:var(--acc)}
button{background:none;border:1px solid var(--acc);border-radius:999px;padding:6px 16px;font:inherit;cursor:pointer}
form{margin-top:12px}
textarea{box-sizing:border-box;width:100%;background:var(--bg);color:var(--fg);border:1px solid var(--line);border-radius:8px;padding:8px}
[hidden]{display:none!important}
</style>
</head>
<body>
<main>
<h1>Tessaline</h1>
<div class="mut">версия {{.Version}} · живёт в трее, эту страницу можно закрыть</div>

<div class="card" id="signin" hidden>
<div class="big">Первый вход</div>
<ol>
<li><a href="{{.WarpURL}}" target="_blank" rel="noopener">Открой страницу входа</a> и войди по почте.</li>
<li>После входа Firefox спросит, чем открыть ссылку: выбери <b>Tessaline</b> и нажми «Открыть ссылку».</li>
<li>Через пару секунд эта страница сама покажет «Подключено».</li>
</ol>
<details>
<summary class="mut">Если Firefox ничего не спросил</summary>
<p class="mut">На странице «Success!» нажми F12 → «Консоль», выполни строку ниже и за минуту вставь результат сюда (Ctrl+V):</p>
<pre id="snip">copy(document.querySelector("meta[http-equiv='refresh']").content.split("=")[2])</pre>
<button id="copy" type="button">Скопировать строку</button>
<form method="post" action="/token" enctype="application/x-www-form-urlencoded">
<textarea name="t" rows="4"></textarea>
<p><button type="submit">Отправить</button></p>
</form>
</details>
<p id="enrollErr" class="bad"></p>
</div>

<div class="card" id="conn" hidden>
<div class="big" id="state">…</div>
<div class="mut" id="detail"></div>
</div>

<div class="card" id="howto" hidden>
<div class="big">Как подключить расширение</div>
<ol>
<li>Один раз открой <a href="https://127.0.0.1:45876/" target="_blank">https://127.0.0.1:45876</a> и прими сертификат (так же, как для сервера).</li>
<li>В попапе VQ3 выбери путь <b>Cloudflare</b> (или в настройках: «Как подключаться к серверу» → «Через Cloudflare»).</li>
</ol>
</div>
</main>
<script>
"use strict";
const el = (id) => document.getElementById(id);

el("copy").addEventListener("click", () => {
  navigator.clipboard.writeText(el("snip").textContent).then(() => {
    el("copy").textContent = "Скопировано";
  });
});

async function tick() {
  let s;
  try {
    const r = await fetch("/status", {cache: "no-store"});
    s = await r.json();
  } catch (e) {
    // Not running or not answering: say so where the connection state goes.
    el("state").textContent = "Tessaline не запущен";
    el("state").className = "big bad";
    el("conn").hidden = false;
    return;
  }
  const enrolled = s.enrolled === true;
  el("signin").hidden = enrolled;
  el("conn").hidden = !enrolled;
  el("howto").hidden = !enrolled;
  el("enrollErr").textContent = s.enrollError || "";
  if (enrolled) {
    const state = el("state");
    state.textContent = s.paused ? "На паузе"
        : s.connected ? "Подключено через Cloudflare" : "Подключаюсь…";
    state.className = s.connected ? "big ok" : "big";
    el("detail").textContent = s.connected ? "до сервера " + s.rttMs + " мс" : (s.error || "");
  }
}

tick();
setInterval(tick, 2000);
</script>
</body>
</html>
)html";

}  // namespace

// Hands out the template, not a finished page: {{.Version}} and {{.WarpURL}} are still in the text
// and have to be filled in before a browser gets it. The first stands in element text and the
// second inside a double-quoted href, so each value must be escaped for its place. The page
// declares utf-8 and carries Cyrillic text, so the literal's bytes have to be UTF-8 as well.
std::string_view statusPageSource() {
  // Copies only a pointer and a length. The characters belong to a string literal with static
  // lifetime, so the view, and any part cut from it, stays valid for the whole process.
  return kSource;
}

}  // namespace ui
