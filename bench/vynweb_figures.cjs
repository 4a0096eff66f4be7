// vynweb's figures with a 10,000-block application (bench/vynweb_figures.sh
// starts the engine with it and vynweb, and sets the environment):
//  1. time to first values: from opening the page until the first slot
//     value shows, in headless chromium; then selecting a folder of 250
//     blocks until its values show;
//  2. engine change to event stream: 1,000 Ramp outputs changing every
//     50 ms are watched on one event stream, and the App's scanPeriod with
//     them; 200 writes of scanPeriod through the API, each timed from the
//     request until its value arrives on the stream (median, p99). The
//     Ramp reports received meanwhile are counted, to show the load is real.
'use strict';
const { chromium } = require('playwright-core');
const env = process.env;
const url = env.VYNWEB_URL;

async function firstValues() {
  const isRoot = process.getuid() === 0;
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'];
  if (isRoot) args.push('--no-sandbox');
  const ctx = await chromium.launchPersistentContext(env.PROFILE_DIR, { executablePath: env.CHROMIUM, headless: true, args, chromiumSandbox: !isRoot });
  const page = ctx.pages()[0] || await ctx.newPage();
  let t = Date.now();
  await page.goto(url);
  await page.waitForFunction(() => { const c = document.querySelector('[data-slot="scanPeriod"]'); return c && /\d/.test(c.textContent); }, null, { timeout: 60000, polling: 5 });
  console.log('figure: page open to first values (App selected): ' + (Date.now() - t) + ' ms');
  t = Date.now();
  await page.evaluate(() => { location.hash = '#5'; });
  await page.waitForFunction(() => document.getElementById('title').textContent.startsWith('F0') && document.querySelectorAll('#sheet g').length === 250, null, { timeout: 60000, polling: 5 });
  console.log('figure: select folder F0 (250 blocks) to its values and wiring sheet: ' + (Date.now() - t) + ' ms');
  t = Date.now();
  await page.evaluate(() => { location.hash = '#6'; });
  await page.waitForFunction(() => { const c = document.querySelector('[data-slot="out"]'); return document.getElementById('title').textContent.startsWith('F0/r0') && c && /\d/.test(c.textContent); }, null, { timeout: 60000, polling: 5 });
  console.log('figure: select a Ramp block to its first values: ' + (Date.now() - t) + ' ms');
  await ctx.close();
}

async function delays() {
  const res = await fetch(url + 'api/events');
  const reader = res.body.getReader();
  const dec = new TextDecoder();
  let buf = '', stream = 0, ramps = 0;
  const waiting = new Map();  // value -> resolve
  (async () => {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return;
      buf += dec.decode(value, { stream: true });
      let at;
      while ((at = buf.indexOf('\n\n')) >= 0) {
        const block = buf.slice(0, at);
        buf = buf.slice(at + 2);
        const ev = (block.match(/^event: (.*)$/m) || [])[1];
        const data = (block.match(/^data: (.*)$/m) || [])[1];
        if (ev === 'stream') stream = JSON.parse(data).id;
        if (ev === 'values') {
          for (const x of JSON.parse(data)) {
            if (x.c === 0 && x.s === 5 && waiting.has(x.v)) { waiting.get(x.v)(); waiting.delete(x.v); } else if (x.s === 7) ramps++;
          }
        }
      }
    }
  })();
  while (!stream) await new Promise(r => setTimeout(r, 10));
  const slots = [[0, 5]];
  for (let f = 0; f < 4; f++) for (let b = 1; b <= 250; b++) slots.push([5 + f * 251 + b, 7]);
  const w = await fetch(url + 'api/watch', { method: 'POST', body: JSON.stringify({ stream, slots }) });
  console.log('watch: ' + await w.text());
  await new Promise(r => setTimeout(r, 1000));
  const r0 = ramps, t0 = Date.now();
  const d = [];
  for (let i = 0; i < 200; i++) {
    const v = 200 + (i % 2 === 0 ? i : -i + 1000);
    const got = new Promise(r => waiting.set(v, r));
    const start = process.hrtime.bigint();
    const resp = await fetch(url + 'api/write', { method: 'POST', headers: { 'X-Vyn-Token': env.VYNWEB_TOKEN }, body: JSON.stringify({ id: 0, slot: 5, value: String(v) }) });
    if (!resp.ok) throw new Error(await resp.text());
    await got;
    d.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  const secs = (Date.now() - t0) / 1000;
  d.sort((a, b) => a - b);
  console.log('figure: write to event stream with 1,000 changing slots watched, 200 writes: median ' + d[100].toFixed(1) +
    ' ms, p99 ' + d[197].toFixed(1) + ' ms, max ' + d[199].toFixed(1) + ' ms');
  console.log('load: ' + Math.round((ramps - r0) / secs) + ' Ramp output reports per second reached the stream meanwhile');
  process.exit(0);
}

(async () => { await firstValues(); await delays(); })().catch(e => { console.log('FAILED: ' + e.message); process.exit(1); });
