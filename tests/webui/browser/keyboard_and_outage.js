// The page when the program goes away and comes back, and the page by
// keyboard: scenarios of webui_browser.js (which loads this file and passes
// its helpers in).
'use strict';
const assert = require('node:assert/strict');

module.exports = (scenarios, { api, step, unnamedControls, sleep, LOCAL_PORT, SITE }) => {
  // The program going away under the page, by a reply that is not the status
  // and by stopping it, and coming back: one notice each way, the controls that
  // need the program disabled meanwhile, polls going on every 3 s.
  scenarios.not_reachable = async (r) => {
    await r.open('/');
    await r.page.click('#connect');
    await r.toast(/^.\s*Connected/);
    await r.page.fill('#add-port', String(LOCAL_PORT));
    await r.page.click('#add');
    await r.page.waitForSelector('#tunnels tr');
    await r.watchToasts();
    const needServer = ['#logout', '#disconnect', '#add-protocol', '#add-port', '#add', '#add-save', '#tunnels [data-action=remove]'];
    const away = async () => {
      // The first failed poll goes out at most 3 s after the last answer.
      await r.page.waitForSelector('#offline', { state: 'visible', timeout: 8000 });
      assert.equal(await r.page.textContent('#indicator-text'), 'Not reachable');
      assert.match(await r.page.getByRole('alert').textContent(), /velmorix is not reachable/);
      for (const sel of needServer) assert.ok(await r.page.locator(sel).isDisabled(), sel + ' disabled');
      await r.polls(1);  // polls go on, 3 s after the last failure, and say nothing more
      const [last, next] = r.uiRequests('/api/status', 'GET').slice(-2);
      if (last.ended !== null) assert.ok(next.at - last.ended >= 2900, 'a poll ' + (next.at - last.ended) + ' ms after a failed one');
    };
    const back = async (indicator) => {
      await r.page.waitForSelector('#offline', { state: 'hidden', timeout: 8000 });
      assert.equal(await r.page.textContent('#indicator-text'), indicator);
      assert.ok(!await r.page.locator('#logout').isDisabled());
      await r.toast(/reachable again/);
    };

    // Something else answers on the port: an HTML page is no status reply.
    r.statusReply = { status: 200, contentType: 'text/html', body: '<!doctype html><p>a proxy page</p>' };
    await away();
    r.statusReply = null;
    await back('Connected');
    for (const sel of needServer) assert.ok(!await r.page.locator(sel).isDisabled(), sel + ' enabled again');
    assert.equal(await r.page.locator('#tunnels tr').count(), 1);

    // The program stops (Ctrl+C) and starts again on the same port.
    await step('stop');
    await away();
    await r.shot('not_reachable');
    assert.deepEqual(await unnamedControls(r.page), []);
    await step('start');
    await back('Logged in');
    assert.ok(await r.visible('#connect-panel'), 'the new program is not connected');
    assert.ok(!await r.visible('#tunnels-panel'));
    assert.deepEqual(await r.toasts(), ['\u2716 velmorix is not reachable.', '\u2714 velmorix is reachable again.',
      '\u2716 velmorix is not reachable.', '\u2714 velmorix is reachable again.'], 'one notice each way');
    await r.page.getByRole('button', { name: 'Connect', exact: true }).click();
    await r.toast(/^.\s*Connected/);
  };

  // Enter in each field of the add form adds the tunnel; every control has a
  // name; keyboard focus stays on its control across the polls' redraws.
  scenarios.keyboard_add_form = async (r) => {
    await r.open('/');
    const connect = r.page.getByRole('button', { name: 'Connect', exact: true });
    await connect.focus();
    await r.page.keyboard.press('Enter');
    await r.toast(/^.\s*Connected/);
    await r.page.waitForSelector('#add-panel', { state: 'visible' });
    const field = (name) => r.page.getByRole('textbox', { name, exact: true });
    const posts = () => r.apiRequests('/api/tunnels', 'POST');

    await field('Local port').fill('0');
    await field('Local port').press('Enter');
    await r.toast(/valid port/);
    await sleep(200);
    assert.equal(posts().length, 0, 'an invalid port is not sent');
    for (const [i, name] of ['Local port', 'Local host', 'Subdomain'].entries()) {
      await field('Local port').fill(String(LOCAL_PORT));
      await field('Subdomain').fill('kb' + i);
      await field(name).press('Enter');
      await r.toast(new RegExp('Tunnel added: kb' + i));
      assert.equal(posts().length, i + 1, 'Enter in ' + name + ' adds one tunnel');
      assert.deepEqual(JSON.parse(posts()[i].body), { protocol: 'http', local_port: LOCAL_PORT, local_host: '127.0.0.1', subdomain: 'kb' + i });
    }
    await r.page.waitForFunction(() => document.querySelectorAll('#tunnels tr').length === 3);

    for (const [role, name] of [['button', 'Logout'], ['button', 'Disconnect'], ['combobox', 'Protocol'],
      ['textbox', 'Local port'], ['textbox', 'Local host'], ['textbox', 'Subdomain'], ['button', 'Add Tunnel'],
      ['button', 'Add and Save'], ['link', SITE]]) {
      assert.equal(await r.page.getByRole(role, { name, exact: true }).count(), 1, role + ' ' + name);
    }
    const row = r.page.getByRole('row').filter({ hasText: 'kb1' });
    for (const name of ['P2P', 'Copy', 'Remove']) assert.equal(await row.getByRole('button', { name, exact: true }).count(), 1, name);
    assert.deepEqual(await unnamedControls(r.page), []);

    // A poll draws the table again; the focused button is the new copy's.
    await row.getByRole('button', { name: 'Copy', exact: true }).focus();
    const focused = await r.focused();
    await r.polls(1);
    await sleep(300);
    assert.equal(await r.focused(), focused);
    await r.page.keyboard.press('Tab');
    assert.equal(await r.focused(), 'tun-2:remove');
  };

  // The saved-tunnels grid and the dialog by keyboard alone.
  scenarios.keyboard_grid = async (r) => {
    for (const [name, port] of [['alpha', LOCAL_PORT], ['beta', LOCAL_PORT + 1]]) {
      await api('POST', '/api/configs', { name, protocol: 'http', local_port: port, local_host: '127.0.0.1', subdomain: null });
    }
    await r.open('/');
    await r.page.waitForSelector('#saved', { state: 'visible' });

    // Tab from the top of the page goes through each card and reaches "+ New tunnel".
    const order = [];
    for (let i = 0; i < 20 && order[order.length - 1] !== ':new'; i++) {
      await r.page.keyboard.press('Tab');
      order.push(await r.focused());
    }
    assert.deepEqual(order.filter((f) => /^(alpha|beta)?:(pick|start|edit|delete|new)$/.test(f)),
      ['alpha:pick', 'alpha:start', 'alpha:edit', 'alpha:delete', 'beta:pick', 'beta:start', 'beta:edit', 'beta:delete', ':new'], order.join(' '));

    // Selection with Space and Enter; the toggle keeps the focus across redraws.
    const card = (name) => r.page.getByRole('group', { name, exact: true });
    const pick = (name) => card(name).getByRole('button', { name: new RegExp('^' + name) });
    const pressed = async (name) => (await pick(name).getAttribute('aria-pressed')) === 'true';
    await pick('alpha').focus();
    await r.page.keyboard.press('Space');
    assert.ok(await pressed('alpha'));
    assert.equal(await r.focused(), 'alpha:pick');
    await pick('beta').press('Enter');
    assert.ok(await pressed('beta'));
    assert.equal(await r.page.textContent('#start-selected'), 'Start Selected (2)');
    await pick('alpha').press('Space');
    assert.ok(!await pressed('alpha'));
    assert.equal(await r.page.textContent('#start-selected'), 'Start Selected (1)');
    await r.polls(1);
    await sleep(300);
    assert.equal(await r.focused(), 'alpha:pick', 'a poll does not take the focus away');
    assert.deepEqual(await unnamedControls(r.page), []);

    // "+ New tunnel" with Enter: the dialog takes the focus and keeps Tab inside.
    const newButton = r.page.getByRole('button', { name: '+ New tunnel', exact: true });
    await newButton.press('Enter');
    const dialog = r.page.getByRole('dialog', { name: 'Save tunnel' });
    const closed = () => r.page.locator('#modal').waitFor({ state: 'hidden' });
    await dialog.waitFor();
    assert.equal(await r.focused(), ':cfg-name');
    await r.shot('dialog');
    assert.deepEqual(await unnamedControls(r.page), []);
    const round = [];
    for (let i = 0; i < 7; i++) { await r.page.keyboard.press('Tab'); round.push(await r.focused()); }
    assert.deepEqual(round, [':cfg-protocol', ':cfg-port', ':cfg-host', ':cfg-subdomain', ':cfg-cancel', ':cfg-save', ':cfg-name']);
    await r.page.keyboard.press('Shift+Tab');
    assert.equal(await r.focused(), ':cfg-save');
    await r.page.keyboard.press('Escape');
    await closed();
    assert.equal(await r.focused(), ':new', 'focus back on what opened the dialog');

    // Space opens it again; Enter in a field saves, and the focus goes back.
    await r.page.keyboard.press('Space');
    await dialog.waitFor();
    await r.page.keyboard.type('gamma');
    await dialog.getByRole('textbox', { name: 'Local port' }).fill(String(LOCAL_PORT + 2));
    await dialog.getByRole('textbox', { name: 'Local port' }).press('Enter');
    await r.toast(/Configuration saved/);
    await closed();
    await r.page.waitForSelector('.card[aria-label="gamma"]');
    assert.equal(await r.focused(), ':new');
    assert.deepEqual(r.apiRequests('/api/configs', 'POST').map((x) => JSON.parse(x.body).name), ['gamma']);

    // Edit by keyboard; the grid is drawn again while the dialog is open, and
    // Escape gives the focus to the new copy of the Edit button.
    await card('beta').getByRole('button', { name: 'Edit', exact: true }).press('Enter');
    await r.page.getByRole('dialog', { name: 'Edit tunnel' }).waitFor();
    await r.polls(1);
    await sleep(300);
    await r.page.keyboard.press('Escape');
    await closed();
    assert.equal(await r.focused(), 'beta:edit');

    // Start on a card with Enter.
    await card('alpha').getByRole('button', { name: 'Start', exact: true }).press('Enter');
    await r.toast(/Tunnel started/);
  };
};
