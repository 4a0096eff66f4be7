// The page of a running vynweb in headless chromium (see
// test_vynweb_browser.sh, which starts the engine and vynweb and sets the
// environment). Exit 0 when every check held; 77 when the browser cannot
// start here.
'use strict';
const { chromium } = require('playwright-core');
const { execFileSync, spawn } = require('child_process');
const fs = require('fs');

const env = process.env;
const ctl = (...args) => execFileSync(env.VYNCTL, ['--timeout', '5', ...args], { encoding: 'utf8' });
function check(cond, what) {
  if (!cond) throw new Error('check failed: ' + what);
  console.log('ok: ' + what);
}
const sleep = ms => new Promise(r => setTimeout(r, ms));

(async () => {
  const isRoot = process.getuid && process.getuid() === 0;
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'];
  if (isRoot) args.push('--no-sandbox');
  fs.mkdirSync(env.PROFILE_DIR, { recursive: true });
  let context;
  try {
    context = await chromium.launchPersistentContext(env.PROFILE_DIR, {
      executablePath: env.CHROMIUM, headless: true, args, chromiumSandbox: !isRoot, timeout: 60000,
    });
  } catch (e) {
    console.log('SKIPPED: the browser does not start here: ' + e.message.split('\n')[0]);
    process.exit(77);
  }
  let failed = false;
  let engine = null;  // an engine this script started
  try {
    const page = context.pages()[0] || await context.newPage();
    const offsite = [];
    page.on('request', r => { if (!r.url().startsWith(env.VYNWEB_URL)) offsite.push(r.url()); });
    const t0 = Date.now();
    await page.goto(env.VYNWEB_URL);
    const cell = page.locator('[data-slot="scanPeriod"]');
    await cell.waitFor({ timeout: 10000 });
    await page.waitForFunction(() => /^\d+/.test(document.querySelector('[data-slot="scanPeriod"]').textContent), null, { timeout: 10000 });
    console.log('figure: first values on the page after ' + (Date.now() - t0) + ' ms');
    check(await page.locator('#tree .row', { hasText: 'core.sys::Folder' }).filter({ hasText: 'Service' }).count() === 1, 'the tree shows the default application');
    check((await cell.textContent()).startsWith(ctl('read', '.', 'scanPeriod', '--raw').split('= ')[1].trim()), 'the value matches vynctl read');
    // Wait for the live stream before changing anything.
    await page.waitForFunction(() => document.getElementById('status').textContent === 'live', null, { timeout: 10000 });
    await sleep(200);

    // Values written with vynctl appear within a second.
    const delays = [];
    for (let i = 0; i < 20; i++) {
      const v = String(100 + i);
      const start = Date.now();
      ctl('write', '.', 'scanPeriod', v);
      await page.waitForFunction(want => document.querySelector('[data-slot="scanPeriod"]').textContent.startsWith(want), v, { timeout: 5000, polling: 5 });
      delays.push(Date.now() - start);
    }
    delays.sort((a, b) => a - b);
    console.log('figure: vynctl write to page, 20 writes: median ' + delays[10] + ' ms, max ' + delays[19] + ' ms');
    check(delays[19] < 1000, 'a value written with vynctl appears within a second');

    // A write from the page reaches the engine.
    const row = cell.locator('xpath=..');
    await page.fill('#token', env.VYNWEB_TOKEN);
    await row.locator('input.edit').fill('77');
    await row.locator('button.set').click();
    let back = '';
    for (let i = 0; i < 50 && !back.startsWith('scanPeriod = 77'); i++) { await sleep(50); back = ctl('read', '.', 'scanPeriod'); }
    check(back.startsWith('scanPeriod = 77'), 'a write from the page reaches the engine (' + back.trim() + ')');

    // Without the token the write is refused and changes nothing.
    await page.fill('#token', '');
    await row.locator('input.edit').fill('88');
    await row.locator('button.set').click();
    await page.waitForFunction(() => /token/.test(document.getElementById('msg').textContent), null, { timeout: 5000 });
    await sleep(300);
    check(ctl('read', '.', 'scanPeriod').startsWith('scanPeriod = 77'), 'a write without the token is refused and changes nothing');

    // Inputs as the catalog allows them: names for an enumeration, none for
    // a read-only slot.
    const level = page.locator('[data-slot="logLevel"]').locator('xpath=..');
    check(await level.locator('select.edit option').count() === 5, 'logLevel offers its five names');
    check((await level.locator('select.edit option').first().textContent()) === 'none (0)', 'each name shows its number');
    const fw = page.locator('[data-slot="frameworkVersion"]').locator('xpath=..');
    check(await fw.locator('input, select').count() === 0, 'a read-only slot has no input');
    await page.fill('#token', env.VYNWEB_TOKEN);
    await level.locator('select.edit').selectOption('3');
    back = '';
    for (let i = 0; i < 50 && !back.startsWith('logLevel = message (3)'); i++) { await sleep(50); back = ctl('read', '.', 'logLevel'); }
    check(back.startsWith('logLevel = message (3)'), 'a name picked on the page reaches the engine (' + back.trim() + ')');
    await page.waitForFunction(() => /^message \(3\)/.test(document.querySelector('[data-slot="logLevel"]').textContent),
      null, { timeout: 5000 }).catch(() => {});
    const shownLevel = await page.locator('[data-slot="logLevel"]').textContent();
    check(/^message \(3\)/.test(shownLevel), 'the value column shows the enumeration by name (' + shownLevel + ')');

    // The links of a component are clickable paths; the wiring sheet is drawn.
    ctl('add', '.', 'Plant', 'core.sys::Folder');
    ctl('add', 'Plant', 'a', 'core.sys::Folder');
    ctl('add', 'Plant', 'b', 'core.sys::Folder');
    ctl('link', 'Plant/a', 'meta', 'Plant/b', 'meta');
    await page.goto(env.VYNWEB_URL + '#' + ctl('--json', 'tree', 'Plant/b').match(/"id":(\d+)/)[1]);
    await page.locator('#links a').first().waitFor({ timeout: 10000 });
    check((await page.locator('#links').textContent()).includes('meta \u2190 Plant/a meta'), 'the link in is shown by path and slot');
    await page.locator('#links a').first().click();
    await page.waitForFunction(() => document.getElementById('title').textContent.startsWith('Plant/a'), null, { timeout: 5000 });
    check(true, 'clicking the link selects its other end');
    await page.locator('#sheet line').first().waitFor({ state: 'attached', timeout: 5000 });
    check(await page.locator('#sheet g').count() === 2, 'the wiring sheet draws the folder\'s two blocks and their link');

    // The engine stops: the page says so at once; it comes back: the page
    // is live again without a reload and its values flow again.
    const status = () => page.evaluate(() => document.getElementById('status').textContent);
    await page.goto(env.VYNWEB_URL + '#0');
    await page.waitForFunction(() => document.getElementById('status').textContent === 'live', null, { timeout: 10000 });
    await cell.waitFor({ timeout: 10000 });
    process.kill(Number(env.ENGINE_PID), 'SIGTERM');
    const stopped = Date.now();
    await page.waitForFunction(() => document.getElementById('status').textContent === 'engine offline', null, { timeout: 5000 });
    console.log('figure: "engine offline" on the page ' + (Date.now() - stopped) + ' ms after the engine was told to stop');
    check(true, 'the page says "engine offline" when the engine stops');
    for (let i = 0; i < 100; i++) { try { process.kill(Number(env.ENGINE_PID), 0); await sleep(50); } catch (e) { break; } }
    engine = spawn(env.ENGINE, ['--home=' + env.ENGINE_HOME], { stdio: 'ignore' });
    await page.waitForFunction(() => document.getElementById('status').textContent === 'live', null, { timeout: 20000 });
    check(true, 'the page is live again once the engine is back (' + await status() + ')');
    for (let i = 0; i < 100; i++) { try { ctl('read', '.', 'scanPeriod'); break; } catch (e) { await sleep(100); } }
    ctl('write', '.', 'scanPeriod', '123');
    await page.waitForFunction(() => document.querySelector('[data-slot="scanPeriod"]').textContent.startsWith('123'), null, { timeout: 10000 });
    check(true, 'a value written after the restart reaches the page without a reload');
    const log = fs.readFileSync(env.WEB_LOG, 'utf8');
    check(/lost the engine/.test(log) && /reconnected to the engine/.test(log), 'vynweb\'s log tells of the loss and the reconnection');

    check(offsite.length === 0, 'the page loads nothing from elsewhere' + (offsite.length ? ': ' + offsite.join(' ') : ''));
    await page.screenshot({ path: env.SCREENSHOT, fullPage: true });
    check(fs.statSync(env.SCREENSHOT).size > 0, 'screenshot kept as ' + env.SCREENSHOT);
  } catch (e) {
    console.log('FAILED: ' + e.message);
    failed = true;
  }
  await context.close();
  if (engine !== null) {
    engine.kill('SIGTERM');
    await new Promise(r => { engine.on('exit', r); setTimeout(r, 10000); });
  }
  process.exit(failed ? 1 : 0);
})();
