// Drives the web UI page in headless Chromium against the running program.
//   node webui_browser.js <scenario>
// Environment (set by browser_test.py): UI_URL (http://127.0.0.1:PORT),
// SITE (the service's web site, played here by request interception),
// SITE_KEY (the key the site hands back), GW_ADMIN (host:port of the test
// gateway's admin port), PROFILE (a fresh folder for the browser), EVIL_ORIGIN
// (another origin, also played by interception), LOCAL_PORT (a local service),
// VX_SCREENSHOTS (optional: a folder for screenshots of the states that
// matter to the eye).
// Prints one line per step; exits 1 on the first failed check. A line
// "@@ NAME" asks browser_test.py for step NAME (stop or start the program);
// it answers "done NAME" on standard input.
'use strict';
const assert = require('node:assert/strict');
const net = require('node:net');
const path = require('node:path');
const readline = require('node:readline');
const { chromium } = require('playwright-core');

const UI = process.env.UI_URL;
const SITE = process.env.SITE;
const SITE_KEY = process.env.SITE_KEY || 'vrex_from_site';
const EVIL = process.env.EVIL_ORIGIN || 'http://127.0.0.2:9';
const LOCAL_PORT = Number(process.env.LOCAL_PORT || 3000);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let input = null;  // standard input, read once a scenario asks for a step
async function step(name) {
  if (!input) {
    const rl = readline.createInterface({ input: process.stdin });
    input = { rl, lines: rl[Symbol.asyncIterator]() };
  }
  console.log('@@ ' + name);
  const { value } = await input.lines.next();
  assert.equal(value, 'done ' + name);
}

// Controls of the page without an accessible name, from the accessibility
// tree as the browser builds it (lines like `- button "Save"`).
async function unnamedControls(page) {
  const tree = await page.locator('body').ariaSnapshot();
  return tree.split('\n').filter((l) => /^\s*- (button|textbox|combobox|link|checkbox|spinbutton|switch)\b(?! ")/.test(l));
}

// One admin command to the test gateway; resolves to its reply line.
function admin(line) {
  const [host, port] = process.env.GW_ADMIN.split(':');
  return new Promise((resolve, reject) => {
    const s = net.createConnection({ host, port: Number(port) }, () => s.write(line + '\n'));
    let data = '';
    s.on('data', (d) => { data += d; if (data.endsWith('\n')) { s.end(); resolve(data.trim()); } });
    s.on('error', reject);
  });
}

// A request to the API from outside the browser (no Origin: a script).
async function api(method, path, body) {
  const init = { method };
  if (body !== undefined) { init.headers = { 'Content-Type': 'application/json' }; init.body = JSON.stringify(body); }
  const res = await fetch(UI + path, init);
  return { status: res.status, text: await res.text() };
}

class Run {
  async start() {
    this.requests = [];       // every request the browser made: { method, url, at, ended, body }
    this.foreign = [];        // requests for an origin nobody plays
    this.violations = [];     // CSP violations from every page
    this.errors = [];         // uncaught page errors
    this.ctx = await chromium.launchPersistentContext(process.env.PROFILE, {
      executablePath: '/usr/bin/chromium', headless: true,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync'] });
    await this.ctx.addInitScript(() => {
      document.addEventListener('securitypolicyviolation', (e) => {
        console.error('CSP-VIOLATION ' + e.violatedDirective + ' ' + e.blockedURI);
      });
    });
    this.ctx.on('request', (req) => {
      const entry = { method: req.method(), url: req.url(), at: Date.now(), ended: null, body: req.postData() };
      this.requests.push(entry);
      req.response().then(() => { entry.ended = Date.now(); }, () => {});
    });
    this.ctx.on('requestfinished', (req) => {
      const e = this.requests.find((x) => x.url === req.url() && x.ended === null);
      if (e) e.ended = Date.now();
    });
    this.evilPages = {};
    this.statusReply = null;  // when set, what /api/status answers instead of the program
    await this.ctx.route('**/*', (route) => this.route(route));
    this.ctx.on('page', (p) => this.watch(p));
    this.page = this.ctx.pages()[0] || await this.ctx.newPage();
    this.watch(this.page);
  }

  watch(page) {
    page.on('console', (m) => { if (m.text().startsWith('CSP-VIOLATION') || /Content Security Policy/.test(m.text())) this.violations.push(m.text()); });
    page.on('pageerror', (e) => this.errors.push(e.message));
  }

  // The service's site and the other origin are played here; the UI is
  // reached for real; anything else is refused and recorded.
  async route(route) {
    const url = new URL(route.request().url());
    if (url.origin === new URL(UI).origin) {
      if (this.statusReply && url.pathname === '/api/status') return route.fulfill(this.statusReply);
      return route.continue();
    }
    if (url.origin === new URL(SITE).origin) {
      if (url.pathname === '/cli/auth') {
        return route.fulfill({ status: 302, headers: { Location: UI + '/api/auth/callback?key=' + encodeURIComponent(SITE_KEY) } });
      }
      return route.fulfill({ status: 404, body: 'not here' });
    }
    if (url.origin === EVIL && this.evilPages[url.pathname]) {
      return route.fulfill({ status: 200, contentType: 'text/html', body: this.evilPages[url.pathname] });
    }
    this.foreign.push(url.href);
    return route.abort();
  }

  uiRequests(path, method) {
    return this.requests.filter((r) => {
      const u = new URL(r.url);
      return u.origin === new URL(UI).origin && u.pathname + u.search === path && (!method || r.method === method);
    });
  }
  apiRequests(prefix, method) {
    return this.requests.filter((r) => {
      const u = new URL(r.url);
      return u.origin === new URL(UI).origin && u.pathname.startsWith(prefix) && (!method || r.method === method);
    });
  }

  async open(path = '/') {
    await this.page.goto(UI + path);
    await this.page.waitForFunction(() => document.getElementById('version').textContent !== 'v');
  }
  async toast(pattern) {
    await this.page.waitForFunction(([src, flags]) => {
      const t = document.getElementById('toast');
      return !t.classList.contains('hidden') && new RegExp(src, flags).test(t.textContent);
    }, [pattern.source, pattern.flags], { timeout: 30000 }).catch(async () => {
      throw new Error('no toast matching ' + pattern + '; shown: ' + await this.page.textContent('#toast'));
    });
  }
  async toastKind() { return this.page.getAttribute('#toast', 'class'); }
  // Records every toast shown from now on (r.toasts() reads them).
  async watchToasts() {
    await this.page.evaluate(() => {
      window.__toasts = [];
      new MutationObserver((records) => {
        for (const m of records) if (m.type === 'childList') window.__toasts.push(document.getElementById('toast').textContent);
      }).observe(document.getElementById('toast-text'), { childList: true });
    });
  }
  toasts() { return this.page.evaluate(() => window.__toasts); }
  // Waits until `n` more status polls have gone out.
  async polls(n) {
    const want = this.uiRequests('/api/status', 'GET').length + n;
    for (let waited = 0; this.uiRequests('/api/status', 'GET').length < want; waited += 100) {
      assert.ok(waited < 20000, 'no status poll for 20 s');
      await sleep(100);
    }
  }
  // The focused control as "<card or tunnel>:<action>" (or its id).
  focused() {
    return this.page.evaluate(() => {
      const el = document.activeElement;
      const item = el.closest('[data-config],[data-tunnel]');
      const name = item ? item.getAttribute('aria-label') || item.getAttribute('data-tunnel') : '';
      return name + ':' + (el.getAttribute('data-action') || el.id || el.tagName);
    });
  }
  async shot(name) {
    if (process.env.VX_SCREENSHOTS) await this.page.screenshot({ path: path.join(process.env.VX_SCREENSHOTS, name + '.png'), fullPage: true });
  }
  visible(sel) { return this.page.isVisible(sel); }

  async finish() {
    assert.deepEqual(this.violations, [], 'no CSP violation');
    assert.deepEqual(this.errors, [], 'no page error');
    assert.deepEqual(this.foreign, [], 'no request for another origin');
    await this.ctx.close();
  }
}

const scenarios = {};

// Start-up requests, polling, the no-key state and the key field.
scenarios.startup_and_key_field = async (r) => {
  await r.open('/');
  const first = r.requests.filter((x) => /\/api\/(status|configs|version)$/.test(x.url));
  assert.equal(first.length, 3, 'status, configs and version at start');
  const lastStart = Math.max(...first.map((x) => x.at));
  const firstEnd = Math.min(...first.map((x) => x.ended || Infinity));
  assert.ok(lastStart <= firstEnd, 'the three go out together, before any has answered');
  assert.ok(await r.visible('#login'));
  assert.ok(!await r.visible('#logout'));
  assert.ok(!await r.visible('#connected'));
  assert.equal(await r.page.textContent('#indicator-text'), 'Not logged in');
  for (const [role, name] of [['button', 'Log in with the browser'], ['textbox', 'API key'], ['button', 'Save']]) {
    assert.equal(await r.page.getByRole(role, { name, exact: true }).count(), 1, role + ' ' + name);
  }
  assert.deepEqual(await unnamedControls(r.page), []);

  // Polls: each about 3 s after the previous status reply.
  await sleep(7000);
  const polls = r.uiRequests('/api/status', 'GET');
  assert.ok(polls.length >= 3, 'polls went out: ' + polls.length);
  for (let i = 1; i < polls.length; i++) {
    if (polls[i - 1].ended === null) continue;
    const gap = polls[i].at - polls[i - 1].ended;
    assert.ok(gap >= 2900, 'poll ' + i + ' went out ' + gap + ' ms after the previous reply');
  }

  // Key field: blank sends nothing; without the prefix, an error and nothing.
  const before = r.apiRequests('/api/auth/').length;
  await r.page.fill('#key', '   ');
  await r.page.click('#key-save');
  await r.page.fill('#key', ' nokey_123 ');
  await r.page.click('#key-save');
  await r.toast(/vrex_/);
  assert.match(await r.toastKind(), /error/);
  await sleep(300);
  assert.equal(r.apiRequests('/api/auth/').length, before, 'nothing sent for a blank or unprefixed key');

  // A good key, trimmed and percent-encoded; the window is opened first.
  await r.page.fill('#key', '  vrex_k+&=%  ');
  await r.page.click('#key-save');
  await r.toast(/saved/i);
  const auth = r.apiRequests('/api/auth/').slice(before);
  assert.deepEqual(auth.map((x) => x.method + ' ' + new URL(x.url).pathname + new URL(x.url).search),
    ['POST /api/auth/start', 'GET /api/auth/callback?key=vrex_k%2B%26%3D%25']);
  await r.page.waitForSelector('#connected', { state: 'visible' });
  assert.equal(await r.page.inputValue('#key'), '');
  assert.ok(await r.visible('#logout'));
  assert.ok(await r.visible('#connect-panel'), 'no configurations: the connect panel');
  assert.equal(await r.page.textContent('#indicator-text'), 'Logged in');
};

// The login button: a tab to the site, which sends it to the callback; the
// Login Successful page tells the page, which refreshes.
scenarios.login_tab = async (r) => {
  await r.open('/');
  const tab = r.ctx.waitForEvent('page');
  await r.page.click('#login-button');
  const popup = await tab;
  await r.toast(/new tab/i);
  await r.page.waitForSelector('#connected', { state: 'visible', timeout: 15000 });
  const starts = r.uiRequests('/api/auth/start', 'POST');
  assert.equal(starts.length, 1);
  const cb = r.apiRequests('/api/auth/callback', 'GET');
  assert.equal(cb.length, 1);
  assert.ok(starts[0].ended !== null && starts[0].ended <= cb[0].at, 'the window opened before the site answered');
  await popup.waitForURL(UI + '/', { timeout: 10000 }).catch(() => {});
  // /?auth=success: a toast, and the address bar reads /.
  await r.open('/?auth=success');
  await r.toast(/logged in/i);
  assert.equal(r.page.url(), UI + '/');
};

// A page of another origin cannot hand the program a key, nor open a window.
scenarios.other_origin = async (r) => {
  r.evilPages['/img.html'] = '<!doctype html><img src="' + UI + '/api/auth/callback?key=vrex_attacker">';
  r.evilPages['/form.html'] = '<!doctype html><form method="POST" action="' + UI + '/api/auth/start"></form>' +
    '<script>document.forms[0].submit()</script>';
  await r.page.goto(EVIL + '/img.html');
  await r.page.waitForLoadState('load');
  assert.equal(r.apiRequests('/api/auth/callback').length, 1, 'the image asked for the callback');
  const reply = r.page.waitForResponse((res) => new URL(res.url()).pathname === '/api/auth/start');
  await r.page.goto(EVIL + '/form.html');
  assert.equal((await reply).status(), 403, 'a form of another origin cannot open a login window');
  await r.page.goto(EVIL + '/img.html');
  await r.page.waitForLoadState('load');
  assert.equal(r.apiRequests('/api/auth/callback').length, 2);
  const status = JSON.parse((await api('GET', '/api/status')).text);
  assert.equal(status.has_api_key, true, 'the stored key is still there');
};

// Connect, the add-tunnel form, Add and Save, hostile values from the
// gateway and the table's buttons.
scenarios.tunnels = async (r) => {
  await r.open('/');
  assert.ok(await r.visible('#connect-panel'));
  await r.page.click('#connect');
  await r.toast(/^.\s*Connected/);
  await r.page.waitForSelector('#add-panel', { state: 'visible' });
  assert.equal(await r.page.textContent('#indicator-text'), 'Connected');
  assert.ok(await r.visible('#disconnect'));

  for (const bad of ['', '0', '65536', 'abc', '-1']) {
    await r.page.fill('#add-port', bad);
    await r.page.click('#add');
    await r.toast(/valid port/);
  }
  await r.page.fill('#add-port', '65536');
  await r.page.click('#add-save');
  await r.toast(/valid port/);
  await sleep(200);
  assert.equal(r.apiRequests('/api/tunnels', 'POST').length, 0, 'no invalid port was sent');
  assert.equal(r.apiRequests('/api/configs', 'POST').length, 0);

  // "3000x" reads as 3000.
  await r.page.fill('#add-port', String(LOCAL_PORT) + 'x');
  await r.page.click('#add');
  await r.toast(/Tunnel added/);
  const add = r.apiRequests('/api/tunnels', 'POST');
  assert.equal(add.length, 1);
  assert.deepEqual(JSON.parse(add[0].body), { protocol: 'http', local_port: LOCAL_PORT, local_host: '127.0.0.1', subdomain: null });
  await r.page.waitForSelector('#tunnels tr');
  assert.equal(await r.page.inputValue('#add-port'), '', 'the port field is cleared');

  // Hostile values from the gateway are shown as text.
  const hostile = { type: 'tunnel_response', success: true, tunnel_id: 'a/b',
    subdomain: '<img src=x onerror="window.__pwned=1">', url: 'javascript:window.__pwned=2', error: null };
  await admin('tunnel-policy once reply ' + JSON.stringify(hostile));
  await r.page.fill('#add-port', '4001');
  await r.page.fill('#add-subdomain', '');
  await r.page.click('#add');
  await r.toast(/Tunnel added: <img src=x/);
  const quoted = { type: 'tunnel_response', success: true, tunnel_id: 'q1', subdomain: 'quoted',
    url: 'https://quoted.example/"><script>window.__pwned=3</script>', error: null };
  await admin('tunnel-policy once reply ' + JSON.stringify(quoted));
  await r.page.fill('#add-port', '4002');
  await r.page.click('#add');
  await r.toast(/Tunnel added: quoted/);
  await r.page.waitForSelector('tr[data-tunnel="q1"]');
  const row = r.page.locator('tr[data-tunnel="a/b"]');
  assert.equal(await row.locator('td').first().textContent(), hostile.subdomain);
  assert.equal(await row.locator('a').count(), 0, 'a javascript: url is no link');
  assert.equal(await row.locator('td').nth(3).textContent(), hostile.url);
  const link = r.page.locator('tr[data-tunnel="q1"] a');
  assert.equal(await link.getAttribute('href'), quoted.url);
  assert.equal(await link.getAttribute('rel'), 'noopener noreferrer');
  assert.equal(await r.page.locator('#tunnels img, #tunnels script').count(), 0);
  assert.equal(await r.page.evaluate(() => window.__pwned), undefined);

  // The id a/b travels percent-encoded in the buttons' requests.
  await row.locator('[data-action=remove]').click();
  await r.toast(/removed|not found/);
  assert.equal(r.apiRequests('/api/tunnels/a%2Fb', 'DELETE').length, 1);

  // Disconnect and Logout.
  await r.page.click('#disconnect');
  await r.toast(/Disconnected/);
  await r.page.waitForSelector('#add-panel', { state: 'hidden' });
  await r.page.click('#logout');
  await r.toast(/Logged out/);
  await r.page.waitForSelector('#login', { state: 'visible' });
};

// Add and Save: the configuration's name, and one toast for both requests.
scenarios.add_and_save = async (r) => {
  await r.open('/');
  await r.page.click('#connect');
  await r.page.waitForSelector('#add-panel', { state: 'visible' });
  // "3000x" reads as 3000; Add and Save names the configuration http-3000.
  await r.page.fill('#add-port', String(LOCAL_PORT) + 'x');
  await r.page.click('#add-save');
  await r.toast(new RegExp('saved as http-' + LOCAL_PORT));
  const add = r.apiRequests('/api/tunnels', 'POST');
  assert.equal(add.length, 1);
  assert.deepEqual(JSON.parse(add[0].body), { protocol: 'http', local_port: LOCAL_PORT, local_host: '127.0.0.1', subdomain: null });
  const saved = JSON.parse((await api('GET', '/api/configs')).text).configs;
  assert.deepEqual(saved.map((c) => [c.name, c.local_port, c.subdomain]), [['http-' + LOCAL_PORT, LOCAL_PORT, null]]);
  await r.page.waitForSelector('#tunnels tr');

  // Add and Save whose add fails: the save still goes out, one error toast.
  await admin('tunnel-policy once reject no room for you');
  await r.page.fill('#add-port', '4000');
  await r.page.fill('#add-subdomain', ' named ');
  await r.page.click('#add-save');
  await r.toast(/no room for you/);
  assert.match(await r.toastKind(), /error/);
  const saves = r.apiRequests('/api/configs', 'POST');
  assert.equal(saves.length, 2, 'the save went out after the failed add');
  assert.equal(JSON.parse(saves[1].body).name, 'named');

};

// The saved-tunnels grid: rendering, the running rule, Start, Start Selected
// and Start All.
scenarios.grid = async (r) => {
  const mk = (name, port, host) => api('POST', '/api/configs', { name, protocol: 'http', local_port: port, local_host: host || '127.0.0.1', subdomain: null });
  const ids = [];
  for (const [name, port, host] of [['<b>', LOCAL_PORT, 'other.host'], ['second', LOCAL_PORT + 1], ['third', LOCAL_PORT + 2]]) {
    ids.push(JSON.parse((await mk(name, port, host)).text).config.id);
  }
  await r.open('/');
  await r.page.waitForSelector('#saved', { state: 'visible' });
  assert.ok(!await r.visible('#connect-panel'), 'with configurations Start All replaces Connect');
  const card = (id) => r.page.locator('.card[data-config="' + id + '"]');
  assert.equal(await card(ids[0]).locator('.name').textContent(), '<b>');
  assert.equal(await r.page.locator('#grid b').count(), 0);

  // Start on the first card connects and starts it.
  await card(ids[0]).locator('[data-action=start]').click();
  await r.toast(/Tunnel started/);
  await r.page.waitForSelector('#add-panel', { state: 'visible' });
  // Running: same port and protocol, although the host differs from the tunnel's.
  await r.page.waitForFunction((id) => document.querySelector('.card[data-config="' + id + '"]').classList.contains('running'), ids[0]);
  assert.ok(await card(ids[0]).locator('[data-action=start]').isDisabled());

  // Start Selected with the second card.
  await card(ids[1]).click();
  assert.ok(await r.visible('#start-selected'));
  assert.match(await r.page.textContent('#start-selected'), /\(1\)/);
  await r.page.click('#start-selected');
  await r.toast(/Started 1 tunnel/);
  // The selection is cleared (the grid is drawn again once the reply is in).
  await r.page.waitForSelector('#start-selected', { state: 'hidden' });
  const starts = r.apiRequests('/api/configs/start', 'POST').map((x) => JSON.parse(x.body).config_ids);
  assert.deepEqual(starts, [[ids[0]], [ids[1]]]);

  // Start All sends only what is not running; then nothing is left.
  await r.page.waitForFunction((id) => document.querySelector('.card[data-config="' + id + '"]').classList.contains('running'), ids[1]);
  await r.page.click('#start-all');
  await r.toast(/Started 1 tunnel/);
  assert.deepEqual(JSON.parse(r.apiRequests('/api/configs/start', 'POST')[2].body).config_ids, [ids[2]]);
  await r.page.waitForFunction((id) => document.querySelector('.card[data-config="' + id + '"]').classList.contains('running'), ids[2]);
  await r.page.click('#start-all');
  await r.toast(/running already/);
  assert.equal(r.apiRequests('/api/configs/start', 'POST').length, 3);

  // Edit through the dialog, then delete.
  await card(ids[1]).locator('[data-action=edit]').click();
  await r.page.fill('#cfg-name', '  renamed  ');
  await r.page.click('#cfg-save');
  await r.toast(/updated/);
  await r.page.waitForFunction((id) => document.querySelector('.card[data-config="' + id + '"] .name').textContent === 'renamed', ids[1]);
  await card(ids[2]).locator('[data-action=delete]').click();
  await r.toast(/deleted/);
  assert.equal(r.apiRequests('/api/configs/' + ids[2], 'DELETE').length, 1);
};

// The direct path as the page shows it: Relay with a P2P button, Pending once
// asked for, Direct with the public IP when the gateway activates it, Relay
// again when it withdraws it (the gateway leaves P2pRequest unanswered).
scenarios.direct_path = async (r) => {
  await r.open('/');
  await r.page.click('#connect');
  await r.toast(/^.\s*Connected/);
  await r.page.fill('#add-port', String(LOCAL_PORT));
  await r.page.fill('#add-subdomain', 'app');
  await r.page.click('#add');
  await r.toast(/Tunnel added/);
  const row = r.page.locator('tr[data-tunnel="tun-1"]');
  const mode = async (text) => {
    await r.page.waitForFunction((want) => {
      const td = document.querySelector('tr[data-tunnel="tun-1"] td:nth-child(5)');
      return td && td.textContent.trim() === want;
    }, text, { timeout: 60000 }).catch(async () => {
      throw new Error('mode not ' + JSON.stringify(text) + ': ' + await row.locator('td').nth(4).textContent());
    });
  };
  await mode('Relay');
  await row.locator('[data-action=p2p]').click();
  await r.toast(/Direct path requested/);
  await mode('\u21bb Pending');
  assert.equal(await row.locator('[data-action=p2p]').count(), 0, 'no P2P button while pending');
  await admin('control ' + JSON.stringify({ type: 'p2p_activated', tunnel_id: 'tun-1', public_ip: '198.51.100.4', dns_ttl: 60 }));
  await mode('Direct 198.51.100.4');
  await admin('control ' + JSON.stringify({ type: 'p2p_deactivated', tunnel_id: 'tun-1', reason: 'probe lost' }));
  await mode('Relay');
  assert.equal(await row.locator('[data-action=p2p]').count(), 1, 'the P2P button is back');
};

require('./keyboard_and_outage.js')(scenarios, { api, step, unnamedControls, sleep, LOCAL_PORT, SITE });

(async () => {
  const name = process.argv[2];
  const scenario = scenarios[name];
  if (!scenario) { console.error('unknown scenario ' + name + '; known: ' + Object.keys(scenarios).join(' ')); process.exit(2); }
  const r = new Run();
  await r.start();
  try {
    await scenario(r);
    await r.finish();
    console.log('scenario ' + name + ': ok');
    if (input) input.rl.close();
  } catch (e) {
    console.error('scenario ' + name + ' failed: ' + (e.stack || e));
    console.error('requests:\n' + r.requests.map((x) => '  ' + x.method + ' ' + x.url).join('\n'));
    await r.ctx.close().catch(() => {});
    process.exit(1);
  }
})();
