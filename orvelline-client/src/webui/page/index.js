'use strict';
(function () {
  const SITE = '@VX_SERVICE_SITE@';
  const POLL_MS = 3000;
  const TOAST_MS = 4000;
  // A status request may wait behind a slow connect; one that has had no
  // answer for this long counts as failed, and the next poll goes out.
  const STATUS_TIMEOUT_MS = 30000;
  const KEY_PREFIX = 'vrex_';

  const state = { hasKey: false, connected: false, tunnels: [], serverAddr: '', configs: [],
    selected: new Set(), editingId: null, gridBusy: false, reachable: true, opener: null };

  const $ = (id) => document.getElementById(id);
  const show = (el, on) => el.classList.toggle('hidden', !on);

  // Builds an element; text goes in as text nodes, never as markup.
  function h(tag, attrs, ...children) {
    const el = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (k === 'class') el.className = v;
      else if (k === 'text') el.textContent = v;
      else if (k.startsWith('on')) el.addEventListener(k.slice(2), v);
      else el.setAttribute(k, v);
    }
    for (const c of children) {
      if (c === null || c === undefined) continue;
      el.append(c instanceof Node ? c : String(c));
    }
    return el;
  }

  // A link only for http and https addresses; anything else stays text.
  function safeLink(url, label) {
    if (typeof url === 'string' && /^https?:\/\//i.test(url)) {
      return h('a', { href: url, target: '_blank', rel: 'noopener noreferrer', class: 'url' }, label === undefined ? url : label);
    }
    return h('span', { class: 'url' }, url === undefined || url === null ? '' : String(url));
  }

  let toastTimer = null;
  function toast(kind, message) {
    const icons = { success: '\u2714', error: '\u2716', info: '\u2139' };
    $('toast').className = kind;
    $('toast-icon').textContent = icons[kind] || '';
    $('toast-text').textContent = String(message);
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => $('toast').classList.add('hidden'), TOAST_MS);
  }

  // fetch with JSON in and out. Resolves to { ok, status, data } where data
  // is the parsed reply or null when it is not JSON; rejects only when the
  // request itself fails.
  async function call(method, path, body, timeoutMs) {
    const init = { method };
    if (body !== undefined) {
      init.headers = { 'Content-Type': 'application/json' };
      init.body = JSON.stringify(body);
    }
    if (timeoutMs) init.signal = AbortSignal.timeout(timeoutMs);
    const res = await fetch(path, init);
    const text = await res.text();
    let data = null;
    try { data = JSON.parse(text); } catch (e) { data = null; }
    return { ok: res.ok, status: res.status, data };
  }

  // Success and error text of a reply read leniently: without JSON the
  // HTTP status decides.
  function outcome(r, fallback) {
    if (r.data && typeof r.data === 'object') {
      if (r.data.success === true) return { success: true };
      return { success: false, error: typeof r.data.error === 'string' && r.data.error ? r.data.error : fallback };
    }
    return r.ok ? { success: true } : { success: false, error: fallback + ' (HTTP ' + r.status + ')' };
  }

  function parsePort(text) {
    const port = parseInt(String(text), 10);
    return Number.isInteger(port) && port >= 1 && port <= 65535 ? port : null;
  }

  // ---- status and configurations

  // Only the program's status reply counts as an answer: an error page or
  // another server on the port reads as the program being away.
  const isStatus = (s) => s !== null && typeof s === 'object' && typeof s.has_api_key === 'boolean' &&
    typeof s.connected === 'boolean';

  async function refreshStatus() {
    let s = null;
    try {
      s = (await call('GET', '/api/status', undefined, STATUS_TIMEOUT_MS)).data;
    } catch (e) {
      console.error('status request failed', e);
    }
    if (!isStatus(s)) { setReachable(false); return; }
    state.hasKey = s.has_api_key;
    state.connected = s.connected;
    state.tunnels = Array.isArray(s.tunnels) ? s.tunnels : [];
    state.serverAddr = typeof s.server_addr === 'string' ? s.server_addr : '';
    if (typeof s.version === 'string') $('version').textContent = 'v' + s.version;
    if (!setReachable(true)) render();
  }

  // Says so once when the program goes away or comes back (not once per
  // poll); true when it changed and the page was drawn again.
  function setReachable(on) {
    if (state.reachable === on) return false;
    state.reachable = on;
    toast(on ? 'success' : 'error', on ? 'velmorix is reachable again.' : 'velmorix is not reachable.');
    render();
    if (on) loadConfigs();  // a program started again may hold other ones
    return true;
  }

  async function loadConfigs() {
    try {
      const r = await call('GET', '/api/configs');
      state.configs = r.data && Array.isArray(r.data.configs) ? r.data.configs : [];
      const ids = new Set(state.configs.map((c) => c.id));
      for (const id of [...state.selected]) if (!ids.has(id)) state.selected.delete(id);
      render();
    } catch (e) {
      console.error('configuration request failed', e);
    }
  }

  async function checkVersion() {
    try {
      const r = await call('GET', '/api/version');
      const v = r.data || {};
      if (v.update_available === true && typeof v.latest === 'string' && v.latest !== '') {
        $('update-version').textContent = 'v' + v.latest;
        const link = $('update-link');
        link.replaceChildren();
        if (v.download_url === undefined || v.download_url === null) link.append(safeLink(SITE + '/download', 'Download'));
        else if (/^https?:\/\//i.test(String(v.download_url))) link.append(safeLink(String(v.download_url), 'Download'));
        else link.append(safeLink(String(v.download_url)));
        show($('update'), true);
      }
    } catch (e) { /* the version check is optional */ }
  }

  // The next poll goes out a fixed time after the previous reply, so a busy
  // server never collects a queue of polls.
  async function poll() {
    await refreshStatus();
    setTimeout(poll, POLL_MS);
  }

  // ---- rendering

  function isRunning(config) {
    return state.tunnels.some((t) => t.local_port === config.local_port && t.protocol === config.protocol);
  }

  function render() {
    const key = state.hasKey;
    const away = !state.reachable;
    show($('offline'), away);
    // Everything that talks to the program waits until it answers again.
    $('app').disabled = $('logout').disabled = $('cfg-save').disabled = away;
    show($('login'), !key);
    show($('connected'), key);
    show($('logout'), key);
    const ind = $('indicator');
    ind.className = 'ind' + (away ? ' off' : key ? (state.connected ? ' on' : ' key') : '');
    $('indicator-text').textContent = away ? 'Not reachable'
      : key ? (state.connected ? 'Connected' : 'Logged in') : 'Not logged in';
    if (!key) return;
    $('server-addr').textContent = state.serverAddr;
    const hasConfigs = state.configs.length > 0;
    show($('saved'), hasConfigs);
    show($('connect-panel'), !state.connected && !hasConfigs);
    show($('add-panel'), state.connected);
    show($('tunnels-panel'), state.connected);
    show($('disconnect'), state.connected);
    renderGrid();
    renderTunnels();
  }

  // Which control of which item (saved configuration or tunnel) an element
  // is, so that keyboard focus survives the redraws of every poll.
  function focusKey(el) {
    const item = el && el.closest ? el.closest('[data-config],[data-tunnel]') : null;
    return { item: item ? item.getAttribute('data-config') ?? item.getAttribute('data-tunnel') : null,
      action: el && el.getAttribute ? el.getAttribute('data-action') : null };
  }
  function findKey(root, key) {
    const same = [...root.querySelectorAll('[data-action]')].filter((el) => !el.disabled && focusKey(el).item === key.item);
    return same.find((el) => el.getAttribute('data-action') === key.action) ||
      same.find((el) => el.getAttribute('data-action') === 'pick') || same[0];
  }
  function redraw(root, fill) {
    const had = root.contains(document.activeElement) ? focusKey(document.activeElement) : null;
    root.replaceChildren();
    fill();
    const again = had && had.action ? findKey(root, had) : null;
    if (again) again.focus();
  }

  function renderTunnels() {
    const body = $('tunnels');
    show($('tunnels-empty'), state.tunnels.length === 0);
    redraw(body, () => drawTunnels(body));
  }

  function drawTunnels(body) {
    for (const t of state.tunnels) {
      const id = String(t.tunnel_id);
      let mode;
      const actions = h('div', { class: 'actions' });
      if (t.p2p_status === 'active') {
        mode = h('span', { class: 'mode direct' }, 'Direct', t.p2p_ip ? ' ' + t.p2p_ip : '');
      } else if (t.p2p_status === 'pending') {
        mode = h('span', { class: 'mode pending' }, h('span', { class: 'spin' }, '\u21bb'), ' Pending');
      } else {
        mode = h('span', { class: 'mode relay' }, 'Relay');
        actions.append(h('button', { class: 'small alt', 'data-action': 'p2p', onclick: () => enableP2p(id) }, 'P2P'));
      }
      actions.append(h('button', { class: 'small alt', 'data-action': 'copy', onclick: () => copyUrl(t.url) }, 'Copy'));
      actions.append(h('button', { class: 'small danger', 'data-action': 'remove', onclick: () => removeTunnel(id) }, 'Remove'));
      body.append(h('tr', { 'data-tunnel': id },
        h('td', {}, String(t.subdomain)),
        h('td', {}, String(t.protocol).toUpperCase()),
        h('td', {}, String(t.local_host) + ':' + String(t.local_port)),
        h('td', {}, safeLink(t.url)),
        h('td', {}, mode),
        h('td', {}, actions)));
    }
  }

  function renderGrid() {
    const grid = $('grid');
    redraw(grid, () => drawGrid(grid));
    const sel = $('start-selected');
    show(sel, state.selected.size > 0);
    sel.textContent = 'Start Selected (' + state.selected.size + ')';
    sel.disabled = $('start-all').disabled = state.gridBusy;
  }

  // A card is a group named after its configuration: a toggle button that
  // selects it (a click elsewhere on the card does the same) and its buttons.
  function drawGrid(grid) {
    for (const c of state.configs) {
      const running = isRunning(c);
      const selected = state.selected.has(c.id);
      const card = h('div', { class: 'card' + (running ? ' running' : '') + (selected ? ' selected' : ''),
        'data-config': String(c.id), role: 'group', 'aria-label': String(c.name) },
        h('button', { type: 'button', class: 'pick', 'data-action': 'pick', 'aria-pressed': String(selected) },
          h('span', { class: 'name' }, String(c.name)),
          running ? h('span', { class: 'run' }, 'running') : null,
          h('span', { class: 'meta' }, String(c.protocol).toUpperCase() + ' \u00b7 ' + String(c.local_host) + ':' + String(c.local_port)),
          c.subdomain ? h('span', { class: 'meta' }, String(c.subdomain)) : null));
      const start = h('button', { class: 'small', 'data-action': 'start', onclick: (e) => { e.stopPropagation(); startConfigs([c.id], 'one'); } }, 'Start');
      start.disabled = running || state.gridBusy;
      const edit = h('button', { class: 'small alt', 'data-action': 'edit', onclick: (e) => { e.stopPropagation(); openDialog(c); } }, 'Edit');
      const del = h('button', { class: 'small danger', 'data-action': 'delete', onclick: (e) => { e.stopPropagation(); deleteConfig(c.id); } }, 'Del');
      edit.disabled = del.disabled = state.gridBusy;
      card.append(h('div', { class: 'btns' }, start, edit, del));
      card.addEventListener('click', () => {
        if (state.selected.has(c.id)) state.selected.delete(c.id); else state.selected.add(c.id);
        renderGrid();
      });
      grid.append(card);
    }
    grid.append(h('button', { type: 'button', class: 'card new', 'data-action': 'new', onclick: () => openDialog(null) }, '+ New tunnel'));
  }

  // ---- login

  async function startLogin() {
    const r = await call('POST', '/api/auth/start');
    const o = outcome(r, 'Could not start the login');
    if (!o.success) throw new Error(o.error);
  }

  $('login-button').addEventListener('click', async () => {
    // The tab opens during the click itself (browsers block it later) but
    // goes to the site only once the login window is open, so a site that
    // answers at once still finds it.
    const tab = window.open('about:blank', '_blank');
    toast('info', 'Finish logging in in the new tab.');
    try {
      await startLogin();
    } catch (e) {
      if (tab) tab.close();
      toast('error', e.message);
      return;
    }
    if (tab) tab.location.href = SITE + '/cli/auth';
    else window.open(SITE + '/cli/auth', '_blank');
  });

  $('key-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    const key = $('key').value.trim();
    if (key === '') return;
    if (!key.startsWith(KEY_PREFIX)) { toast('error', 'The API key must start with "' + KEY_PREFIX + '".'); return; }
    try {
      await startLogin();
      const r = await call('GET', '/api/auth/callback?key=' + encodeURIComponent(key));
      const o = outcome(r, 'Saving the key failed');
      if (o.success) {
        toast('success', 'API key saved.');
        $('key').value = '';
        await refreshStatus();
      } else {
        toast('error', o.error);
      }
    } catch (e) {
      toast('error', 'Saving the key failed: ' + e.message);
    }
  });

  window.addEventListener('message', async (e) => {
    if (e.data === 'auth-success') {
      await refreshStatus();
      await loadConfigs();
    }
  });

  // ---- connection and account

  $('connect').addEventListener('click', async () => {
    toast('info', 'Connecting...');
    try {
      const o = outcome(await call('POST', '/api/connect'), 'Connecting failed');
      if (o.success) { toast('success', 'Connected.'); await refreshStatus(); } else toast('error', o.error);
    } catch (e) {
      toast('error', 'Connecting failed: ' + e.message);
    }
  });

  async function plainPost(path, done) {
    try {
      await call('POST', path);
      toast('success', done);
      await refreshStatus();
    } catch (e) {
      toast('error', 'Request failed: ' + e.message);
    }
  }
  $('disconnect').addEventListener('click', () => plainPost('/api/disconnect', 'Disconnected.'));
  $('logout').addEventListener('click', () => plainPost('/api/logout', 'Logged out.'));

  // ---- tunnels

  function readForm(prefix) {
    const port = parsePort($(prefix + '-port').value);
    const host = $(prefix + '-host').value.trim() || '127.0.0.1';
    const sub = $(prefix + '-subdomain').value.trim();
    return { protocol: $(prefix + '-protocol').value, local_port: port, local_host: host, subdomain: sub === '' ? null : sub };
  }

  async function addTunnel(form) {
    const r = await call('POST', '/api/tunnels', form);
    if (r.data && r.data.success === true) return { success: true, tunnel: r.data.tunnel || {} };
    return outcome(r, 'Adding the tunnel failed');
  }

  async function withButton(button, label, work) {
    const old = button.textContent;
    button.disabled = true;
    button.textContent = label;
    try { await work(); } finally { button.disabled = false; button.textContent = old; }
  }

  function tunnelAdded(t) {
    $('add-port').value = '';
    $('add-subdomain').value = '';
    return 'Tunnel added: ' + String(t.subdomain);
  }

  // Enter in a field of the form clicks Add Tunnel (the form's default button).
  $('add-form').addEventListener('submit', (e) => e.preventDefault());
  $('add').addEventListener('click', () => {
    const form = readForm('add');
    if (form.local_port === null) { toast('error', 'Enter a valid port (1-65535).'); return; }
    return withButton($('add'), 'Adding...', async () => {
      try {
        const o = await addTunnel(form);
        if (o.success) { toast('success', tunnelAdded(o.tunnel)); await refreshStatus(); } else toast('error', o.error);
      } catch (e) {
        toast('error', 'Adding the tunnel failed: ' + e.message);
      }
    });
  });

  $('add-save').addEventListener('click', () => {
    const form = readForm('add');
    if (form.local_port === null) { toast('error', 'Enter a valid port (1-65535).'); return; }
    const name = form.subdomain !== null ? form.subdomain : form.protocol + '-' + form.local_port;
    return withButton($('add-save'), 'Adding...', async () => {
      let added;
      try { added = await addTunnel(form); } catch (e) { added = { success: false, error: 'Adding the tunnel failed: ' + e.message }; }
      let saved;
      try {
        saved = outcome(await call('POST', '/api/configs', { name, protocol: form.protocol, local_port: form.local_port,
          local_host: form.local_host, subdomain: form.subdomain }), 'Saving the configuration failed');
      } catch (e) {
        saved = { success: false, error: 'Saving the configuration failed: ' + e.message };
      }
      let message = null;
      if (added.success) message = tunnelAdded(added.tunnel) + ' and saved as ' + name;
      if (!added.success) toast('error', added.error);
      else if (!saved.success) toast('error', saved.error);
      else toast('success', message);
      await loadConfigs();
      if (added.success) await refreshStatus();
    });
  });

  async function tunnelAction(method, path, done, fallback) {
    try {
      const o = outcome(await call(method, path), fallback);
      if (o.success) { toast('success', done); await refreshStatus(); } else toast('error', o.error);
    } catch (e) {
      toast('error', fallback + ': ' + e.message);
    }
  }
  function enableP2p(id) {
    toast('info', 'Requesting the direct path...');
    return tunnelAction('POST', '/api/tunnels/' + encodeURIComponent(id) + '/p2p', 'Direct path requested.', 'Requesting the direct path failed');
  }
  function removeTunnel(id) {
    return tunnelAction('DELETE', '/api/tunnels/' + encodeURIComponent(id), 'Tunnel removed.', 'Removing the tunnel failed');
  }
  async function copyUrl(url) {
    try { await navigator.clipboard.writeText(String(url)); toast('success', 'URL copied.'); }
    catch (e) { toast('error', 'Copying failed: ' + e.message); }
  }

  // ---- saved configurations

  async function startConfigs(ids, kind) {
    state.gridBusy = true;
    renderGrid();
    try {
      const r = await call('POST', '/api/configs/start', { config_ids: ids });
      const d = r.data;
      if (d && typeof d === 'object') {
        const errors = Array.isArray(d.errors) ? d.errors : [];
        const tunnels = Array.isArray(d.tunnels) ? d.tunnels : [];
        if (kind === 'one') {
          if (d.success === true && tunnels.length > 0 && tunnels[0].tunnel) toast('success', 'Tunnel started: ' + String(tunnels[0].tunnel.subdomain));
          else if (d.success === true) toast('success', 'Tunnel started.');
          else toast('error', errors.length > 0 ? String(errors[0]) : (typeof d.error === 'string' && d.error ? d.error : 'Starting failed'));
        } else if (errors.length > 0) {
          toast('error', 'Started ' + tunnels.length + ', failed ' + errors.length + ': ' + String(errors[0]));
        } else if (d.success === true) {
          toast('success', 'Started ' + tunnels.length + ' tunnel' + (tunnels.length === 1 ? '' : 's') + '.');
        } else {
          toast('error', typeof d.error === 'string' && d.error ? d.error : 'Starting failed');
        }
        if (kind === 'selected') state.selected.clear();
        await refreshStatus();
        await loadConfigs();
      } else {
        toast('error', 'Starting failed (HTTP ' + r.status + ')');
      }
    } catch (e) {
      toast('error', 'Starting failed: ' + e.message);
    } finally {
      state.gridBusy = false;
      renderGrid();
    }
  }

  $('start-selected').addEventListener('click', () => startConfigs([...state.selected], 'selected'));
  $('start-all').addEventListener('click', () => {
    const ids = state.configs.filter((c) => !isRunning(c)).map((c) => c.id);
    if (ids.length === 0) { toast('info', 'Every saved tunnel is running already.'); return; }
    return startConfigs(ids, 'all');
  });

  async function deleteConfig(id) {
    try {
      const o = outcome(await call('DELETE', '/api/configs/' + encodeURIComponent(id)), 'Deleting failed');
      if (o.success) {
        state.selected.delete(id);
        toast('success', 'Configuration deleted.');
        await loadConfigs();
      } else {
        toast('error', o.error);
      }
    } catch (e) {
      toast('error', 'Deleting failed: ' + e.message);
    }
  }

  function openDialog(config) {
    const from = document.activeElement;
    state.opener = from && from !== document.body ? { el: from, key: focusKey(from) } : null;
    state.editingId = config ? config.id : null;
    $('modal-title').textContent = config ? 'Edit tunnel' : 'Save tunnel';
    $('cfg-save').textContent = config ? 'Update' : 'Save';
    $('cfg-name').value = config ? String(config.name) : '';
    const protocol = config ? String(config.protocol) : 'http';
    const select = $('cfg-protocol');
    if (![...select.options].some((o) => o.value === protocol)) select.append(h('option', { value: protocol }, protocol));
    select.value = protocol;
    $('cfg-port').value = config ? String(config.local_port) : '';
    $('cfg-host').value = config ? String(config.local_host) : '127.0.0.1';
    $('cfg-subdomain').value = config && config.subdomain ? String(config.subdomain) : '';
    show($('modal'), true);
    $('cfg-name').focus();
  }
  // Focus goes back to what opened the dialog, or to its new copy when the
  // grid was drawn again meanwhile.
  function closeDialog() {
    show($('modal'), false);
    const o = state.opener;
    state.opener = null;
    const back = o && (o.el.isConnected ? o.el : o.key.action ? findKey(document, o.key) : null);
    if (back) back.focus();
  }
  $('cfg-cancel').addEventListener('click', closeDialog);
  $('modal').addEventListener('click', (e) => { if (e.target === $('modal')) closeDialog(); });
  $('modal-box').addEventListener('submit', (e) => e.preventDefault());
  // While the dialog is open, Escape closes it and Tab goes round its controls.
  document.addEventListener('keydown', (e) => {
    if ($('modal').classList.contains('hidden')) return;
    if (e.key === 'Escape') { e.preventDefault(); closeDialog(); return; }
    if (e.key !== 'Tab') return;
    const stops = [...$('modal-box').querySelectorAll('input,select,button')].filter((el) => !el.disabled);
    const inside = $('modal-box').contains(document.activeElement);
    const edge = e.shiftKey ? stops[0] : stops[stops.length - 1];
    if (!inside || document.activeElement === edge) {
      e.preventDefault();
      (e.shiftKey ? stops[stops.length - 1] : stops[0]).focus();
    }
  });

  $('cfg-save').addEventListener('click', async () => {
    const name = $('cfg-name').value.trim();
    if (name === '') { toast('error', 'Enter a name.'); return; }
    const form = readForm('cfg');
    if (form.local_port === null) { toast('error', 'Enter a valid port (1-65535).'); return; }
    const body = { name, protocol: form.protocol, local_port: form.local_port, local_host: form.local_host, subdomain: form.subdomain };
    const editing = state.editingId;
    try {
      const r = editing === null ? await call('POST', '/api/configs', body)
        : await call('PUT', '/api/configs/' + encodeURIComponent(editing), body);
      const o = outcome(r, 'Saving failed');
      if (o.success) {
        toast('success', editing === null ? 'Configuration saved.' : 'Configuration updated.');
        closeDialog();
        await loadConfigs();
      } else {
        toast('error', o.error);
      }
    } catch (e) {
      toast('error', 'Saving failed: ' + e.message);
    }
  });

  // ---- start-up

  Promise.allSettled([refreshStatus(), loadConfigs(), checkVersion()]).then(() => setTimeout(poll, POLL_MS));
  if (location.search.includes('auth=success')) {
    toast('success', 'Logged in.');
    history.replaceState(null, '', '/');
  }
})();
