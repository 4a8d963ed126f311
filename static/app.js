// Quon web application: VPN list, upgrade and settings over the local API
// ("/api/v1/vpn/...") and the hub ("/websocket"). Every text that comes from
// the service or the cloud enters the page through textContent, never as
// markup; icons are images of their "/icons/" address only.
'use strict';

const API = '/api/v1/vpn/';
const CACHE_KEY = 'vpnList';
const TOPICS = ['/topic/vpn/vpnConnectionStatusChange', '/topic/vpn/speed', '/topic/vpn/winToast',
  '/topic/vpn/download/progress', '/topic/vpn/setLanguage'];
const NO_SESSION = 'No session of the desktop program';
const STATUS_TEXT = { 0: 'Disconnected', 1: 'Connected', 2: 'Connecting' };

// A VPN's state is only ever what the service answered last: while the
// service is offline or its status answer failed, every row says "unknown".
const UNKNOWN = 'unknown';

const state = {
  vpns: [],          // imported entries kept in the web cache: {vpnId, deviceName, deviceType, deviceMac, deviceIconUrl}
  seen: {},          // vpnId -> deviceName of a VPN the service's status lists that the web cache does not hold
  statusKnown: false, // the last status answer came and succeeded
  status: {},        // vpnId -> {status, lastErrorCode, dnsWarning}; a VPN it does not list is disconnected
  online: {},        // deviceMac -> onlineStatus, of the last device status answer
  connecting: {},    // vpnId -> true while its connect request runs
  disconnecting: {}, // vpnId -> true while its disconnect request runs
  upNow: new Set(),  // vpnIds shown as connected by the last render
  speed: {},         // vpnId -> {uploadMbps, downloadMbps, latencyMs}
  errors: {},        // vpnId -> error text of a status push or a failed action
  icons: {},         // icon key -> "/icons/..." address
  hub: null,
  noSession: false,  // the service refused the page's session (no or a stale cookie)
};

const $ = (id) => document.getElementById(id);

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}

async function call(route, body) {
  if (state.noSession) throw new Error(NO_SESSION);
  const opts = { credentials: 'same-origin', cache: 'no-store' };
  if (body !== undefined) {
    opts.method = 'POST';
    opts.headers = { 'Content-Type': 'application/json' };
    opts.body = JSON.stringify(body);
  }
  const res = await fetch(API + route, opts);
  if (res.status === 401) {
    sessionMissing();
    throw new Error(NO_SESSION);
  }
  let reply = null;
  try { reply = await res.json(); } catch (e) { reply = null; }
  if (!reply || typeof reply !== 'object') throw new Error(route + ': HTTP ' + res.status);
  return reply;
}

// Without the desktop program's session cookie the service answers nothing:
// the page says so in words, instead of a bare HTTP status, and stops asking.
function sessionMissing() {
  if (state.noSession) return;
  state.noSession = true;
  $('noSession').hidden = false;
  $('hubState').textContent = 'no session';
  if (state.hub) state.hub.close();
}

function showError(text) {
  const p = $('error');
  p.textContent = text || '';
  p.hidden = !text;
}

function failed(reply) { return !reply || Number(reply.errorCode) !== 0; }
function describe(reply) { return (reply && reply.message ? reply.message : 'failed') + ' (' + (reply ? reply.errorCode : '?') + ')'; }

// ---- VPN list -------------------------------------------------------------

// The list as the service keeps it: an import of another client (the demo's
// quon-api, a second window) shows up at the next load.
async function loadCache() {
  const r = await call('getWebCache', { dataKey: [CACHE_KEY] });
  const entries = (r.result && r.result.cacheData) || [];
  const entry = entries.find((c) => c.dataKey === CACHE_KEY);
  let list = [];
  if (entry && entry.dataValue) {
    try { list = JSON.parse(entry.dataValue); } catch (e) { list = []; }
  }
  state.vpns = Array.isArray(list) ? list.filter((v) => v && typeof v.vpnId === 'string') : [];
}

async function saveCache() {
  const r = await call('setWebCache', { cacheData: [{ dataKey: CACHE_KEY, dataValue: JSON.stringify(state.vpns) }] });
  if (failed(r)) showError('Saving the list failed: ' + describe(r));
}

async function loadIcons() {
  try {
    const r = await call('getResourceIcons');
    state.icons = (r.result && r.result.icons) || {};
  } catch (e) { state.icons = {}; }
}

async function refreshStatus() {
  let status = null;
  try {
    const r = await call('getConnectionStatus');
    if (!failed(r)) {
      status = {};
      const seen = {};
      for (const s of (r.result && r.result.connectionStatusList) || []) {
        status[s.vpnId] = { status: Number(s.status), lastErrorCode: s.lastErrorCode,
          dnsWarning: typeof s.dnsWarning === 'string' ? s.dnsWarning : '' };
        if (typeof s.vpnId === 'string' && s.vpnId) seen[s.vpnId] = typeof s.deviceName === 'string' ? s.deviceName : '';
      }
      state.seen = seen;
    }
  } catch (e) { /* unknown until the service answers again */ }
  state.statusKnown = status !== null;
  state.status = status || {};
  if (!state.statusKnown) state.speed = {};
  const online = {};
  const queries = state.vpns.filter((v) => v.deviceMac).map((v) => ({ vpnId: v.vpnId, deviceMac: v.deviceMac }));
  if (queries.length) {
    try {
      const r = await call('status', { deviceInfoList: queries });
      if (!failed(r)) {
        for (const d of (r.result && r.result.deviceStatusList) || []) online[d.deviceMac] = Number(d.onlineStatus);
      }
    } catch (e) { /* the sites' state is unknown */ }
  }
  state.online = online;
}

// Nothing the page was told holds once the service is gone.
function forgetStatus() {
  state.statusKnown = false;
  state.status = {};
  state.online = {};
  state.speed = {};
}

// The device's icon: an "/icons/" address of the service, or the picture the
// import handed back as an image data URI; nothing else becomes an image source.
const IMAGE_DATA = /^data:image\/(png|jpeg|gif|bmp|webp);base64,[A-Za-z0-9+/=]+$/;

function iconAddress(v) {
  const candidates = [state.icons[v.deviceType], state.icons[v.deviceMac], v.deviceIconUrl];
  for (const c of candidates) {
    if (typeof c !== 'string') continue;
    if ((c.startsWith('/icons/') && !c.includes('..')) || IMAGE_DATA.test(c)) return c;
  }
  return null;
}

// "↑<upload> ↓<download> Mbps", and the latency when the echo was answered
// (the monitor reports -1 otherwise).
function speedText(sp) {
  const latency = Number(sp.latencyMs);
  return '↑' + Number(sp.uploadMbps).toFixed(3) + ' ↓' + Number(sp.downloadMbps).toFixed(3) + ' Mbps' +
    (latency >= 0 ? ' ' + latency + ' ms' : '');
}

// A labelled value of a row: "<label> <value>", the value in its own element.
function field(label, cls, text) {
  const f = el('span', 'field');
  f.append(el('span', 'label', label + ' '), el('span', cls, text));
  return f;
}

// The sites the service holds: the page's list in its web cache, and any
// other VPN its status lists (connected by another client of the service).
function sites() {
  const known = new Set(state.vpns.map((v) => v.vpnId));
  const others = Object.keys(state.seen).filter((id) => !known.has(id))
    .map((id) => ({ vpnId: id, deviceName: state.seen[id], deviceType: '', deviceMac: '', deviceIconUrl: '' }));
  return state.vpns.concat(others);
}

// A "Connected" notice goes when the tunnel it told of goes: a VPN shown as
// connected is no longer (disconnected, or its state unknown).
function takeDownNotices(kind) {
  for (const t of document.querySelectorAll('#toasts .toast')) if (!kind || t.dataset.notice === kind) t.remove();
}

function render() {
  const ul = $('vpnList');
  ul.replaceChildren();
  const list = sites();
  $('emptyList').hidden = list.length > 0;
  const upNow = new Set();
  for (const v of list) {
    const entry = state.statusKnown ? state.status[v.vpnId] : undefined;
    // null: unknown; a VPN the service does not list is disconnected.
    const st = !state.statusKnown ? null : entry ? entry.status : 0;
    if (st === 1) upNow.add(v.vpnId);
    const online = v.deviceMac in state.online ? state.online[v.deviceMac] : null;
    const li = el('li', 'vpn status-' + (st === null ? UNKNOWN : st) + ' online-' + (online === null ? UNKNOWN : online));
    li.dataset.vpnId = v.vpnId;
    const icon = iconAddress(v);
    if (icon) {
      const img = el('img', 'icon');
      img.alt = '';
      img.src = icon;
      li.append(img);
    }
    li.append(el('span', 'name', v.deviceName || v.vpnId));
    const busy = Boolean(state.connecting[v.vpnId]);
    // While its connect runs, the row says so (the service lists it only once the connect is under way).
    li.append(field('Tunnel:', 'connection', busy && st !== 1 ? 'Connecting…'
      : st === null ? UNKNOWN : STATUS_TEXT[st] || String(st)));
    li.append(field('Site:', 'online', online === null ? UNKNOWN : online === 1 ? 'Online' : 'Offline'));
    const sp = state.speed[v.vpnId];
    li.append(el('span', 'speed', st === 1 && sp ? speedText(sp) : ''));
    li.append(el('span', 'vpnError', state.errors[v.vpnId] || ''));
    // A tunnel that is up without the site's DNS servers: names of the site may not resolve.
    const dnsWarning = st === 1 && entry ? entry.dnsWarning : '';
    li.append(el('span', 'dnsWarning', dnsWarning || ''));
    const connect = el('button', st === 1 ? 'disconnect' : 'connect',
      st === 1 ? 'Disconnect' : busy ? 'Connecting…' : 'Connect');
    connect.type = 'button';
    // Nothing to offer while the state is unknown or a connect is under way.
    connect.disabled = st === null || st === 2 || busy;
    connect.addEventListener('click', () => (st === 1 ? disconnect(v.vpnId) : connect_(v)));
    const del = el('button', 'delete', 'Delete');
    del.type = 'button';
    del.addEventListener('click', () => remove(v.vpnId));
    li.append(connect, del);
    ul.append(li);
  }
  if ([...state.upNow].some((id) => !upNow.has(id))) takeDownNotices('connected');
  state.upNow = upNow;
}

async function importLink(link) {
  link = (link || '').trim();
  if (!link) return;
  showError('');
  let r;
  try { r = await call('add', { invitationUrl: link }); } catch (e) { showError(e.message); return; }
  if (failed(r) || !r.result || !r.result.vpnId) { showError('Import failed: ' + describe(r)); return; }
  const d = r.result;
  const entry = { vpnId: d.vpnId, deviceName: d.deviceName || '', deviceType: d.deviceType || '',
    deviceMac: d.deviceMac || '', deviceIconUrl: d.deviceIconUrl || '' };
  try { await loadCache(); } catch (e) { /* the list as last loaded */ }
  state.vpns = state.vpns.filter((v) => v.vpnId !== entry.vpnId).concat([entry]);
  await saveCache();
  $('invitationUrl').value = '';
  await refreshStatus();
  render();
}

async function connect_(v) {
  showError('');
  delete state.errors[v.vpnId];
  state.connecting[v.vpnId] = true;
  render();
  try {
    const r = await call('connect', { vpnId: v.vpnId, deviceType: v.deviceType || 'gateway' });
    // A status push that came during the call says more than the reply: it stays.
    if (failed(r) && !state.errors[v.vpnId]) state.errors[v.vpnId] = describe(r);
  } catch (e) { if (!state.errors[v.vpnId]) state.errors[v.vpnId] = e.message; }
  delete state.connecting[v.vpnId];
  await refreshStatus();
  render();
}

async function disconnect(vpnId) {
  showError('');
  delete state.errors[vpnId];
  state.disconnecting[vpnId] = true;
  try {
    const r = await call('disconnect', { vpnId });
    if (failed(r)) state.errors[vpnId] = describe(r);
  } catch (e) { state.errors[vpnId] = e.message; }
  delete state.disconnecting[vpnId];
  delete state.speed[vpnId];
  await refreshStatus();
  render();
}

async function remove(vpnId) {
  showError('');
  try {
    const r = await call('delete', { vpnId });
    if (failed(r)) { showError('Delete failed: ' + describe(r)); return; }
  } catch (e) { showError(e.message); return; }
  try { await loadCache(); } catch (e) { /* the list as last loaded */ }
  state.vpns = state.vpns.filter((v) => v.vpnId !== vpnId);
  delete state.seen[vpnId];
  delete state.status[vpnId];
  delete state.speed[vpnId];
  delete state.errors[vpnId];
  await saveCache();
  render();
}

// ---- hub --------------------------------------------------------------------

function hubSend(message) {
  if (state.hub && state.hub.readyState === WebSocket.OPEN) state.hub.send(JSON.stringify(message));
}

function payload(data) {
  if (typeof data !== 'string') return data;
  try { return JSON.parse(data); } catch (e) { return data; }
}

// A notice of the service's; one that comes while no disconnect runs tells of
// a tunnel that came up.
function toast(title, message) {
  const t = el('div', 'toast');
  t.dataset.notice = Object.keys(state.disconnecting).length ? 'disconnected' : 'connected';
  t.append(el('span', 'title', title), el('span', 'message', message));
  $('toasts').append(t);
  setTimeout(() => t.remove(), 8000);
}

function onHubMessage(text) {
  if (text === 'o') {
    hubSend({ method: 'connect' });
    for (const topic of TOPICS) hubSend({ method: 'subscribe', topic });
    hubSend({ method: 'message', topic: '/topic/vpn/getLanguage' });
    return;
  }
  let m;
  try { m = JSON.parse(text); } catch (e) { return; }
  if (!m || typeof m !== 'object' || !m.topic) return;
  const d = payload(m.data);
  switch (m.topic) {
    case '/topic/heart-beat':
      return;
    case '/topic/vpn/vpnConnectionStatusChange': {
      if (!d || !d.vpnId) return;
      const code = Number(d.errorCode);
      if (state.statusKnown) state.status[d.vpnId] = { status: Number(d.status), lastErrorCode: code };
      if (Number(d.status) !== 1) delete state.speed[d.vpnId];
      if (code !== 0) state.errors[d.vpnId] = 'Not connected, error ' + code;
      render();
      return;
    }
    case '/topic/vpn/speed':
      // Only the figure: a push still on its way after a disconnect must not
      // mark the VPN connected again; the status comes from the service.
      if (!d || !d.vpnId) return;
      state.speed[d.vpnId] = d;
      render();
      return;
    case '/topic/vpn/winToast':
      if (d) toast(d.title || '', d.message || '');
      return;
    case '/topic/vpn/download/progress':
      if (d && d.downloadProgress !== undefined) {
        const p = Math.max(0, Math.min(100, Number(d.downloadProgress)));
        $('downloadProgress').value = p;
        $('progressText').textContent = String(p);
      }
      return;
    case '/topic/vpn/setLanguage':
    case '/topic/vpn/getLanguage':
      if (d && typeof d.language === 'string') showLanguage(d.language);
      if (d && d.errorCode !== undefined && Number(d.errorCode) !== 0) $('settingsResult').textContent = 'Language: ' + (d.message || 'failed');
      return;
    default:
  }
}

// The service's language in the list; one the list does not offer (stored by
// another client) is added, so that the list never shows another one.
function showLanguage(language) {
  const select = $('language');
  if (![...select.options].some((o) => o.value === language)) {
    const o = el('option', null, language);
    o.value = language;
    select.append(o);
  }
  select.value = language;
}

function openHub() {
  const ws = new WebSocket('wss://' + location.host + '/websocket');
  state.hub = ws;
  ws.onopen = () => {
    $('hubState').textContent = 'online';
    refreshStatus().then(render);
  };
  ws.onmessage = (e) => { if (typeof e.data === 'string') onHubMessage(e.data); };
  ws.onclose = () => {
    state.hub = null;
    // The service is gone: nothing it told, its notices included, holds.
    takeDownNotices();
    forgetStatus();
    render();
    if (state.noSession) return;
    $('hubState').textContent = 'offline';
    setTimeout(() => { if (!state.noSession) openHub(); }, 3000);
  };
}

// ---- upgrade ----------------------------------------------------------------

let latestVersion = null;

async function checkUpgrade() {
  $('upgradeResult').textContent = '';
  try {
    const r = await call('checkLastAppVersion');
    if (failed(r)) { $('upgradeResult').textContent = describe(r); return; }
    const info = r.result || {};
    latestVersion = info.latestVersion || null;
    $('currentVersion').textContent = info.currentVersion || '-';
    $('latestVersion').textContent = info.latestVersion || '-';
    $('releaseLog').textContent = info.releaseLog || '';
    $('upgradeResult').textContent = info.needUpgrade ? 'A new version is available.' : 'Up to date.';
  } catch (e) { $('upgradeResult').textContent = e.message; }
}

async function downloadUpgrade() {
  $('upgradeResult').textContent = 'Downloading…';
  try {
    const r = await call('downloadSoftware');
    $('upgradeResult').textContent = failed(r) ? describe(r) : 'Download started.';
  } catch (e) { $('upgradeResult').textContent = e.message; }
}

async function installUpgrade() {
  try {
    const r = await call('installSoftware', latestVersion ? { latestVersion } : {});
    $('upgradeResult').textContent = failed(r) ? describe(r) : 'Install: ' + (r.message || 'success.');
  } catch (e) { $('upgradeResult').textContent = e.message; }
}

// ---- settings ---------------------------------------------------------------

function settingResult(what, r) {
  $('settingsResult').textContent = what + ': ' + (failed(r) ? describe(r) : 'saved');
}

async function loadSettings() {
  const tasks = [
    call('getOutbound').then((r) => {
      // An unset mode is the service's default, "global".
      if (!failed(r) && r.result) $('outboundMode').value = r.result.mode === 'pac' ? 'pac' : 'global';
    }),
    call('getAutoBoot').then((r) => { if (!failed(r) && r.result) $('autoBoot').checked = Number(r.result.enable) !== 0; }),
    call('getUserExperience').then((r) => { if (!failed(r) && r.result) $('analytics').checked = Number(r.result.enable) !== 0; }),
    call('getSysInfo').then((r) => {
      const dl = $('sysInfo');
      dl.replaceChildren();
      const info = r.result || {};
      for (const k of Object.keys(info)) dl.append(el('dt', null, k), el('dd', null, info[k]));
    }),
  ];
  await Promise.allSettled(tasks);
  $('settings').dataset.loaded = '1';
}

function bindSettings() {
  $('outboundMode').addEventListener('change', async (e) => {
    settingResult('Outbound mode', await call('setOutbound', { mode: e.target.value }).catch((x) => ({ message: x.message })));
  });
  $('autoBoot').addEventListener('change', async (e) => {
    settingResult('Autostart', await call('setAutoBoot', { enable: e.target.checked ? 1 : 0 }).catch((x) => ({ message: x.message })));
  });
  $('analytics').addEventListener('change', async (e) => {
    settingResult('Usage analytics', await call('setUserExperience', { enable: e.target.checked ? 1 : 0 }).catch((x) => ({ message: x.message })));
  });
  $('language').addEventListener('change', (e) => {
    hubSend({ method: 'message', topic: '/topic/vpn/setLanguage', data: { language: e.target.value } });
  });
  $('downloadLogBtn').addEventListener('click', async () => {
    try {
      const r = await call('downloadLog');
      $('logPath').textContent = failed(r) ? describe(r) : (r.result && r.result.path) || '';
    } catch (e) { $('logPath').textContent = e.message; }
  });
  $('licenceBtn').addEventListener('click', async () => {
    settingResult('Licence', await call('openLicense').catch((x) => ({ message: x.message })));
  });
  $('helpLink').addEventListener('click', async (e) => {
    e.preventDefault();
    settingResult('Help', await call('openUrl', { url: e.currentTarget.dataset.url }).catch((x) => ({ message: x.message })));
  });
}

// ---- window frame -----------------------------------------------------------

function windowControl(action, arg) {
  const control = window.quonWindowControl;
  if (typeof control === 'function') control(action, arg);
  else if (control && typeof control[action] === 'function') control[action](arg);
}

// The title bar and the window's edges are the desktop program's frame: shown
// only inside it (it defines window.quonWindowControl before the page runs).
function bindWindow() {
  const framed = Boolean(window.quonWindowControl);
  for (const e of [$('titlebar'), ...document.querySelectorAll('.edge')]) e.hidden = !framed;
  if (!framed) return;
  for (const b of document.querySelectorAll('#titlebar button[data-window]')) {
    b.addEventListener('click', (e) => { e.stopPropagation(); windowControl(b.dataset.window); });
    b.addEventListener('mousedown', (e) => e.stopPropagation());
  }
  $('titlebar').addEventListener('mousedown', (e) => { if (e.button === 0) windowControl('startDrag'); });
  $('titlebar').addEventListener('dblclick', () => windowControl('maximize'));
  for (const edge of document.querySelectorAll('.edge')) {
    edge.addEventListener('mousedown', (e) => { if (e.button === 0) windowControl('startResize', edge.dataset.edge); });
  }
}

// ---- routing ----------------------------------------------------------------

// "#/dashboard?invitationUrl=<link>&t=<seconds>": the desktop program's share
// link; the link is imported once per distinct address.
let lastImportedHash = null;

function route() {
  const hash = location.hash || '#/dashboard';
  const q = hash.indexOf('?');
  const path = q < 0 ? hash : hash.slice(0, q);
  const view = { '#/upgrade': 'upgrade', '#/settings': 'settings' }[path] || 'dashboard';
  for (const s of ['dashboard', 'upgrade', 'settings']) $(s).hidden = s !== view;
  for (const a of document.querySelectorAll('nav a')) a.classList.toggle('active', a.getAttribute('href') === '#/' + view);
  if (view === 'settings') {
    delete $('settings').dataset.loaded;
    loadSettings();
  }
  // The service's answer to a check is the only place its version comes from.
  if (view === 'upgrade') checkUpgrade();
  if (view === 'dashboard' && q >= 0 && hash !== lastImportedHash) {
    lastImportedHash = hash;
    const link = new URLSearchParams(hash.slice(q + 1)).get('invitationUrl');
    if (link) ready.then(() => importLink(link));
  }
}

let ready = Promise.resolve();

function start() {
  bindWindow();
  bindSettings();
  $('importForm').addEventListener('submit', (e) => { e.preventDefault(); importLink($('invitationUrl').value); });
  $('checkBtn').addEventListener('click', checkUpgrade);
  $('downloadBtn').addEventListener('click', downloadUpgrade);
  $('installBtn').addEventListener('click', installUpgrade);
  openHub();
  ready = (async () => {
    try { await loadCache(); } catch (e) { if (!state.noSession) showError(e.message); }
    await loadIcons();
    await refreshStatus();
    render();
  })();
  window.addEventListener('hashchange', route);
  route();
  // The list and the states as the service holds them now: a site imported or
  // connected by another client shows up here as well.
  setInterval(() => {
    if (state.noSession) return;
    loadCache().catch(() => {}).then(refreshStatus).then(render);
  }, 5000);
}

document.addEventListener('DOMContentLoaded', start);
