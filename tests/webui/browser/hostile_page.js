// A hostile page in headless Chromium fires requests at the login callback
// while a login window is open; then the real sign-in redirect follows.
//   node hostile_page.js
// Environment (set by hostile_page_test.py): UI_URL (http://127.0.0.1:PORT),
// HOSTILE_URL (the hostile page, served on another loopback address),
// SIGN_IN_URL (plays the service's site: a redirect to the callback with
// SITE_KEY), CREDENTIALS (the program's credentials.json), OLD_KEY (the key
// stored there before), PROFILE (a fresh folder for the browser).
// Prints one line per step; exits 1 on the first failed check.
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { chromium } = require('playwright-core');

const UI = process.env.UI_URL;
const storedKey = () => JSON.parse(fs.readFileSync(process.env.CREDENTIALS, 'utf8')).api_key;

(async () => {
  const ctx = await chromium.launchPersistentContext(process.env.PROFILE, {
    executablePath: '/usr/bin/chromium', headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'] });
  try {
    const page = ctx.pages()[0] || await ctx.newPage();
    // Every callback request the browser makes, with its answer's status
    // (none where the browser drops the answer before the page sees it).
    const callbacks = new Map();
    ctx.on('request', (req) => {
      const u = new URL(req.url());
      if (u.origin !== new URL(UI).origin || u.pathname !== '/api/auth/callback') return;
      const key = u.searchParams.get('key');
      callbacks.set(key, null);
      req.response().then((res) => { if (res) callbacks.set(key, res.status()); }, () => {});
    });

    await page.goto(process.env.HOSTILE_URL);
    await page.waitForFunction(() => document.title === 'fired', null, { timeout: 30000 });
    const fired = ['vrex_attacker_img', 'vrex_attacker_nocors', 'vrex_attacker_cors', 'vrex_attacker_frame',
      'vrex_attacker_script'];
    for (const key of fired) assert.ok(callbacks.has(key), 'the page asked for the callback with ' + key);
    for (const [key, status] of callbacks) {
      if (status !== null) assert.equal(status, 403, key + ' refused');
    }
    assert.equal(storedKey(), process.env.OLD_KEY, 'nothing stored');
    console.log('hostile requests refused: ' + JSON.stringify([...callbacks]));

    // The service's site sends the sign-in tab to the callback.
    const reply = page.waitForResponse((res) => new URL(res.url()).pathname === '/api/auth/callback');
    await page.goto(process.env.SIGN_IN_URL);
    assert.equal((await reply).status(), 200);
    await page.waitForFunction(() => document.title === 'Login Successful', null, { timeout: 10000 });
    assert.equal(storedKey(), process.env.SITE_KEY, 'the real key is stored');
    console.log('scenario hostile_page: ok');
    await ctx.close();
  } catch (e) {
    console.error('scenario hostile_page failed: ' + (e.stack || e));
    await ctx.close().catch(() => {});
    process.exit(1);
  }
})();
