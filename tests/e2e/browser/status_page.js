// Drives the status page in headless Chromium for the end-to-end tests.
//
// Reads one job as JSON on standard input:
//   {"base": "http://127.0.0.1:45880", "chromium": "/usr/bin/chromium",
//    "steps": [{"do": "open", "path": "/"}, ...]}
// and prints one JSON result on standard output:
//   {"ok": true|false, "error": "...", "steps": [result per step],
//    "requests": ["GET http://...", ...]}   (every request the page made)
// Exit code 0 when every step passed, 1 otherwise.
//
// Steps:
//   open        {path}                  load a page; result {status, url}
//   state       {}                      what is shown (see snapshot below)
//   wait        {shown?, text?, timeoutMs?}
//                                       until the visible blocks of <main> are
//                                       exactly `shown` and each element id in
//                                       `text` holds that text; result: snapshot
//   screenshot  {path}                  a full-page PNG
//   fetch       {method, path, headers?, body?}
//                                       a request from the page's own script;
//                                       result {status, text}
//   submitToken {token}                 paste into the form and submit; result
//                                       {chain: [{method, url, status, location}],
//                                        url, status, body}
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');

const ARGS = [
  '--no-sandbox', // runs as root in the tests
  '--disable-gpu',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--disable-quic',
];

// What a person sees: the visible children of <main> (by id, or tag and
// class for the heading lines), and the texts the script writes.
function snapshot() {
  const shown = (e) => !!e && e.getClientRects().length > 0;
  const name = (e) => e.id || e.tagName.toLowerCase() + (e.className ? '.' + e.className : '');
  const text = (id) => {
    const e = document.getElementById(id);
    return e ? e.textContent : null;
  };
  const main = document.querySelector('main');
  return {
    shown: main ? [...main.children].filter(shown).map(name) : [],
    texts: { state: text('state'), detail: text('detail'), enrollErr: text('enrollErr') },
    classes: { state: (document.getElementById('state') || {}).className || null },
  };
}

function matches(snap, want) {
  if (want.shown && JSON.stringify(snap.shown) !== JSON.stringify(want.shown)) return false;
  for (const [id, value] of Object.entries(want.text || {})) {
    if (snap.texts[id] !== value) return false;
  }
  return true;
}

async function runStep(page, base, step) {
  switch (step.do) {
    case 'open': {
      const res = await page.goto(base + (step.path || '/'), { waitUntil: 'load' });
      return { status: res ? res.status() : null, url: page.url() };
    }
    case 'state':
      return page.evaluate(snapshot);
    case 'wait': {
      const deadline = Date.now() + (step.timeoutMs || 20000);
      let snap;
      // Polled from here rather than in the page, so the last snapshot can
      // be reported when the wait runs out.
      for (;;) {
        snap = await page.evaluate(snapshot);
        if (matches(snap, step)) return snap;
        if (Date.now() > deadline) {
          const err = new Error('page did not reach ' + JSON.stringify(step));
          err.snapshot = snap;
          throw err;
        }
        await page.waitForTimeout(100);
      }
    }
    case 'screenshot':
      fs.mkdirSync(path.dirname(step.path), { recursive: true });
      await page.screenshot({ path: step.path, fullPage: true });
      return { path: step.path };
    case 'fetch':
      return page.evaluate(async (req) => {
        const r = await fetch(req.path, { method: req.method, headers: req.headers || {},
                                          body: req.body });
        return { status: r.status, text: await r.text() };
      }, step);
    case 'submitToken': {
      // The paste form sits in a collapsed section, as a person finds it.
      await page.click('details > summary');
      await page.fill('textarea[name=t]', step.token);
      const [res] = await Promise.all([
        page.waitForNavigation({ waitUntil: 'load' }),
        page.click('form button[type=submit]'),
      ]);
      const chain = [];
      for (let req = res.request(); req; req = req.redirectedFrom()) {
        const r = await req.response();
        chain.unshift({
          method: req.method(),
          url: req.url(),
          status: r ? r.status() : null,
          location: r ? (await r.allHeaders()).location || null : null,
        });
      }
      const body = await page.evaluate(() => document.body ? document.body.innerText : '');
      return { chain, url: page.url(), status: res.status(), body };
    }
    default:
      throw new Error('unknown step ' + JSON.stringify(step));
  }
}

async function main() {
  const job = JSON.parse(fs.readFileSync(0, 'utf8'));
  const result = { ok: false, error: null, steps: [], requests: [] };
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tessaline-profile-'));
  let context;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: job.chromium || '/usr/bin/chromium',
      headless: true,
      args: ARGS,
      viewport: { width: 800, height: 900 },
    });
    const page = context.pages()[0] || (await context.newPage());
    page.on('request', (r) => result.requests.push(r.method() + ' ' + r.url()));
    for (const step of job.steps) {
      try {
        result.steps.push(await runStep(page, job.base, step));
      } catch (e) {
        result.steps.push({ error: String(e.message || e), snapshot: e.snapshot || null });
        throw e;
      }
    }
    result.ok = true;
  } catch (e) {
    result.error = String((e && e.message) || e);
  } finally {
    if (context) await context.close().catch(() => {});
    fs.rmSync(profile, { recursive: true, force: true });
  }
  process.stdout.write(JSON.stringify(result) + '\n');
  process.exitCode = result.ok ? 0 : 1;
}

main();
