// The console of the admin port: overview, charts of the last 15 minutes,
// the queues, and one queue's next messages (looked at, never taken).
//
// Everything the server sends about queues is GBK bytes. Answers are read
// byte for byte (as x-user-defined, which keeps each byte as one character),
// so names and messages are shown from their exact bytes: printable text as
// it is, anything else as \xHH. Nothing from the server is ever parsed as
// markup: text goes into the page through textContent only.
'use strict';

const TOKEN_KEY = 'queueserver-console-token';
const PAGE_SIZE = 100;
const MESSAGES_SHOWN = 20;
const MESSAGE_BYTES_SHOWN = 2000;

let token = sessionStorage.getItem(TOKEN_KEY) || '';
let started = false;

const $ = (id) => document.getElementById(id);

// ---- bytes and text ----

const rawDecoder = new TextDecoder('x-user-defined');
const gbkDecoder = new TextDecoder('gbk');

// The bytes a string read by rawDecoder stands for.
function bytesOf(text) {
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    bytes[i] = c >= 0xf780 ? c - 0xf700 : c;
  }
  return bytes;
}

function hexOf(bytes) {
  let hex = '';
  for (const b of bytes) hex += b.toString(16).padStart(2, '0');
  return hex;
}

// Printable text for any bytes: ASCII from space to ~ and GBK characters as
// they are, "\\" doubled, everything else \xHH; so two different byte strings
// never look the same.
function showBytes(bytes) {
  let out = '';
  for (let i = 0; i < bytes.length;) {
    const b = bytes[i];
    if (b === 0x5c) { out += '\\\\'; i++; continue; }
    if (b >= 0x20 && b < 0x7f) { out += String.fromCharCode(b); i++; continue; }
    if (b >= 0x81 && b <= 0xfe && i + 1 < bytes.length) {
      const t = bytes[i + 1];
      if (t >= 0x40 && t <= 0xfe && t !== 0x7f) {
        const ch = gbkDecoder.decode(new Uint8Array([b, t]));
        if (ch.length === 1 && ch !== '\ufffd') { out += ch; i += 2; continue; }
      }
    }
    out += '\\x' + b.toString(16).toUpperCase().padStart(2, '0');
    i++;
  }
  return out;
}

// GBK bytes of what is typed in the filter; null for a character GBK lacks.
let gbkTable = null;
function gbkEncode(text) {
  const bytes = [];
  for (const ch of text) {
    const c = ch.codePointAt(0);
    if (c < 0x80) { bytes.push(c); continue; }
    if (!gbkTable) {
      gbkTable = new Map();
      for (let lead = 0x81; lead <= 0xfe; lead++) {
        for (let trail = 0x40; trail <= 0xfe; trail++) {
          if (trail === 0x7f) continue;
          const decoded = gbkDecoder.decode(new Uint8Array([lead, trail]));
          if (decoded.length === 1 && decoded !== '\ufffd' && !gbkTable.has(decoded)) {
            gbkTable.set(decoded, [lead, trail]);
          }
        }
      }
    }
    const pair = gbkTable.get(ch);
    if (!pair) return null;
    bytes.push(pair[0], pair[1]);
  }
  return bytes;
}

function formatBytes(n) {
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
  return (i === 0 ? n : n.toFixed(1)) + ' ' + units[i];
}

function formatDuration(seconds) {
  seconds = Math.floor(seconds);
  const d = Math.floor(seconds / 86400), h = Math.floor(seconds / 3600) % 24;
  const m = Math.floor(seconds / 60) % 60, s = seconds % 60;
  return (d ? d + 'd ' : '') + (d || h ? h + 'h ' : '') + (d || h || m ? m + 'm ' : '') + s + 's';
}

const numberFormat = new Intl.NumberFormat('en');
const fmt = (n) => numberFormat.format(n);

// ---- talking to the server ----

class AuthNeeded extends Error {}

async function api(path, method = 'GET') {
  const headers = { 'X-Queue-Console': '1' };
  if (token) headers.Authorization = 'Bearer ' + token;
  const response = await fetch(path, { method, headers, cache: 'no-store' });
  if (response.status === 401) {
    showLogin('The token was refused.');
    throw new AuthNeeded();
  }
  const text = rawDecoder.decode(await response.arrayBuffer());
  if (!response.ok) throw new Error(path.split('?')[0] + ': ' + response.status + ' ' + text.trim());
  return JSON.parse(text);
}

async function session() {
  const headers = token ? { Authorization: 'Bearer ' + token } : {};
  const response = await fetch('/session', { headers, cache: 'no-store' });
  return response.json();
}

function setConnection(ok, text) {
  const badge = $('connection');
  badge.textContent = text;
  badge.className = 'badge ' + (ok ? 'ok' : 'bad');
}

// ---- access ----

function showLogin(message) {
  started = false;
  $('main').hidden = true;
  $('login').hidden = false;
  $('login-error').textContent = message || '';
  $('token').value = '';
  $('token').focus();
}

async function tryToken() {
  token = $('token').value;
  let answer;
  try {
    answer = await session();
  } catch (e) {
    $('login-error').textContent = 'The server cannot be reached.';
    return;
  }
  if (!answer.accepted) {
    token = '';
    $('token').value = '';
    $('login-error').textContent = 'The token was refused.';
    return;
  }
  sessionStorage.setItem(TOKEN_KEY, token);
  $('login').hidden = true;
  $('forget').hidden = false;
  start();
}

// ---- overview and charts ----

let ratesChart = null;
let waitingChart = null;

function makeChart(canvas, series) {
  const colors = ['#2563eb', '#16a34a', '#d97706', '#9333ea', '#dc2626', '#0891b2'];
  return new Chart(canvas, {
    type: 'line',
    data: {
      labels: [],
      datasets: series.map((name, i) => ({
        label: name, data: [], borderColor: colors[i % colors.length],
        backgroundColor: colors[i % colors.length], borderWidth: 1.5, pointRadius: 0, tension: 0,
      })),
    },
    options: {
      animation: false, responsive: true, maintainAspectRatio: false,
      interaction: { mode: 'index', intersect: false },
      scales: {
        x: { ticks: { maxTicksLimit: 6, maxRotation: 0 } },
        y: { beginAtZero: true, ticks: { precision: 0 } },
      },
      plugins: { legend: { position: 'bottom', labels: { boxWidth: 12 } } },
    },
  });
}

// Series the charts show, by the name the server gives them; a rate series
// the server adds shows up in the rates chart by itself.
const WAITING_SERIES = ['waiting', 'in flight'];
const NOT_CHARTED = ['queues', 'requests'];

function updateCharts(history) {
  const series = history.series;
  const count = series.length ? series[0].values.length : 0;
  const labels = [];
  for (let k = 0; k < count; k++) {
    const at = new Date(history.last - (count - 1 - k) * 1000 * history.interval);
    labels.push(at.toLocaleTimeString([], { hour12: false }));
  }
  const rates = series.filter((s) => s.rate && !NOT_CHARTED.includes(s.name));
  const levels = series.filter((s) => WAITING_SERIES.includes(s.name));
  if (!ratesChart || ratesChart.data.datasets.length !== rates.length) {
    if (ratesChart) ratesChart.destroy();
    ratesChart = makeChart($('rates'), rates.map((s) => s.name + ' / s'));
  }
  if (!waitingChart) waitingChart = makeChart($('waiting'), levels.map((s) => s.name));
  for (const [chart, list] of [[ratesChart, rates], [waitingChart, levels]]) {
    chart.data.labels = labels;
    list.forEach((s, i) => { chart.data.datasets[i].data = s.values; });
    chart.update('none');
  }
}

function card(list, label, value, bad) {
  const div = document.createElement('div');
  const dt = document.createElement('dt');
  const dd = document.createElement('dd');
  dt.textContent = label;
  dd.textContent = value;
  if (bad) dd.className = 'bad';
  div.append(dt, dd);
  list.append(div);
}

function latest(history, name) {
  const s = history.series.find((x) => x.name === name);
  return s && s.values.length ? s.values[s.values.length - 1] : 0;
}

function updateOverview(o, history) {
  const list = $('overview');
  list.replaceChildren();
  card(list, 'Version', o.version);
  card(list, 'Uptime', formatDuration(o.uptime));
  card(list, 'fsync', o.fsync);
  card(list, 'Connections', fmt(o.connections));
  card(list, 'Open segment files', fmt(o.openFiles) + ' / ' + fmt(o.openFilesCap),
       o.openFiles >= o.openFilesCap);
  card(list, 'Free disk (data)', o.diskTotal ? formatBytes(o.diskFree) + ' of ' + formatBytes(o.diskTotal) : 'unknown',
       o.diskTotal && o.diskFree < o.diskTotal * 0.05);
  card(list, 'State file', o.stateFile.healthy ? 'written (' + fmt(o.stateFile.writes) + ')' :
       'FAILING (' + fmt(o.stateFile.failures) + ' failed)', !o.stateFile.healthy);
  card(list, 'Queues', fmt(latest(history, 'queues')));
  card(list, 'Messages waiting', fmt(latest(history, 'waiting')));
  card(list, 'Requests / s', fmt(latest(history, 'requests')));
  card(list, 'Gets waiting', fmt(o.waitingGets));
}

async function refreshOverview() {
  const [overview, history] = await Promise.all([api('/overview'), api('/history')]);
  updateOverview(overview, history);
  updateCharts(history);
}

// ---- the queues ----

const queues = {
  cursors: [''],   // after_hex of each page seen, for Previous
  page: 0,
  next: '',        // after_hex of the following page; '' when none
  prefixHex: '',    // null: the filter holds a character no name can
  rows: [],
  last: new Map(),  // positions of the rows shown last, for their rates
  sortKey: 'name',
  sortDown: false,
};

function compareRows(a, b) {
  const key = queues.sortKey;
  let order;
  if (key === 'name') {
    const x = a.nameBytes, y = b.nameBytes;
    order = 0;
    for (let i = 0; i < Math.min(x.length, y.length) && order === 0; i++) order = x[i] - y[i];
    if (order === 0) order = x.length - y.length;
  } else {
    const value = (row) => (Number.isNaN(row[key]) ? -1 : row[key]);
    order = value(a) - value(b);
  }
  return queues.sortDown ? -order : order;
}

function renderQueues() {
  const body = $('queues').tBodies[0];
  const rows = queues.rows.slice().sort(compareRows);
  body.replaceChildren(...rows.map((q) => {
    const tr = document.createElement('tr');
    const nameCell = document.createElement('td');
    const open = document.createElement('button');
    open.type = 'button';
    open.className = 'link name';
    open.textContent = showBytes(q.nameBytes);
    open.addEventListener('click', () => openQueue(q.nameBytes));
    nameCell.append(open);
    tr.append(nameCell);
    for (const key of ['depth', 'inflight', 'bytes', 'putRate', 'getRate', 'put', 'get']) {
      const td = document.createElement('td');
      td.className = 'num';
      if (key === 'bytes') {
        td.textContent = formatBytes(q.bytes);
      } else if (key === 'putRate' || key === 'getRate') {
        td.textContent = Number.isNaN(q[key]) ? '-' : fmt(Math.round(q[key]));
      } else {
        td.textContent = fmt(q[key]);
      }
      td.dataset.key = key;
      tr.append(td);
    }
    tr.dataset.name = hexOf(q.nameBytes);
    return tr;
  }));
  for (const button of document.querySelectorAll('#queues th button')) {
    if (button.dataset.key === queues.sortKey) {
      button.setAttribute('aria-sort', queues.sortDown ? 'descending' : 'ascending');
    } else {
      button.removeAttribute('aria-sort');
    }
  }
  $('prev').disabled = queues.page === 0;
  $('next').disabled = !queues.next;
  $('page-info').textContent = rows.length
    ? 'page ' + (queues.page + 1) + ', ' + rows.length + ' queue' + (rows.length === 1 ? '' : 's')
    : 'no queues';
}

async function refreshQueues() {
  if (queues.prefixHex === null) {
    queues.rows = [];
    queues.next = '';
    return renderQueues();
  }
  let path = '/queues?limit=' + PAGE_SIZE;
  const after = queues.cursors[queues.page];
  if (after) path += '&after_hex=' + after;
  if (queues.prefixHex) path += '&prefix_hex=' + queues.prefixHex;
  const answer = await api(path);
  // Put and get rates per queue: the growth of its positions since this
  // page last showed it ("-" until it has been seen twice).
  const now = Date.now();
  const seen = new Map();
  // "inflight" comes only for queues that have used leases.
  queues.rows = answer.queues.map((q) => {
    const row = { inflight: 0, ...q, nameBytes: bytesOf(q.name), putRate: NaN, getRate: NaN };
    const before = queues.last.get(q.name);
    if (before && now > before.at) {
      row.putRate = Math.max(0, (q.put - before.put) * 1000 / (now - before.at));
      row.getRate = Math.max(0, (q.get - before.get) * 1000 / (now - before.at));
    }
    seen.set(q.name, { put: q.put, get: q.get, at: now });
    return row;
  });
  queues.last = seen;
  queues.next = answer.next ? hexOf(bytesOf(answer.next)) : '';
  renderQueues();
}

// ---- one queue ----

let openName = null;  // bytes of the queue shown

function stripPosition(bytes, pos) {
  const suffix = '|' + pos;
  if (bytes.length < suffix.length) return bytes;
  for (let i = 0; i < suffix.length; i++) {
    if (bytes[bytes.length - suffix.length + i] !== suffix.charCodeAt(i)) return bytes;
  }
  return bytes.subarray(0, bytes.length - suffix.length);
}

function renderMessages(list, note) {
  const ol = $('messages');
  ol.replaceChildren(...list.map((m) => {
    const li = document.createElement('li');
    const pos = document.createElement('span');
    pos.className = 'pos';
    pos.textContent = '#' + m.pos;
    const data = document.createElement('span');
    data.className = 'data';
    const bytes = stripPosition(bytesOf(m.data), m.pos);
    let shown = showBytes(bytes.subarray(0, MESSAGE_BYTES_SHOWN));
    if (bytes.length > MESSAGE_BYTES_SHOWN) shown += ' … (' + fmt(bytes.length) + ' bytes)';
    data.textContent = shown;
    li.append(pos, data);
    return li;
  }));
  $('queue-note').textContent = note;
}

async function refreshQueue() {
  if (!openName) return;
  const nameHex = hexOf(openName);
  let info;
  try {
    info = await api('/queue?name_hex=' + nameHex);
  } catch (e) {
    if (e instanceof AuthNeeded) throw e;
    $('queue-positions').replaceChildren();
    $('segments').tBodies[0].replaceChildren();
    renderMessages([], 'This queue does not exist (any more).');
    return;
  }
  const positions = $('queue-positions');
  positions.replaceChildren();
  card(positions, 'Waiting', fmt(info.depth));
  card(positions, 'Put position', fmt(info.put));
  card(positions, 'Get position', fmt(info.get));
  card(positions, 'Bytes on disk', formatBytes(info.bytes));
  $('segments').tBodies[0].replaceChildren(...info.segments.map((s) => {
    const tr = document.createElement('tr');
    for (const text of [s.index + '.txt', fmt(s.bytes)]) {
      const td = document.createElement('td');
      td.className = 'num';
      td.textContent = text;
      tr.append(td);
    }
    return tr;
  }));
  if (info.depth === 0) return renderMessages([], 'No message is waiting.');
  const view = await api('/view?name_hex=' + nameHex + '&pos=' + info.get + '&count=' + MESSAGES_SHOWN);
  if (view.state === 1) {
    const more = info.put - view.next;
    renderMessages(view.messages, more > 0 ? fmt(more) + ' more after these.' : '');
  } else {
    // Taken meanwhile, or unreadable: shown as the server says it.
    renderMessages([], 'state ' + view.state + ': ' + showBytes(bytesOf(view.msg)));
  }
}

function openQueue(nameBytes) {
  openName = nameBytes;
  $('queue-name').textContent = showBytes(nameBytes);
  $('queue').hidden = false;
  refreshQueue().catch(report);
  $('queue').scrollIntoView({ block: 'start' });
}

async function purgeQueue() {
  if (!openName) return;
  const shown = showBytes(openName);
  if (!window.confirm('Delete queue "' + shown + '" and all its messages? This cannot be undone.')) return;
  const answer = await api('/del?name_hex=' + hexOf(openName), 'POST');
  if (answer.state === 1) {
    renderMessages([], 'Queue "' + shown + '" was deleted.');
    $('queue-positions').replaceChildren();
    $('segments').tBodies[0].replaceChildren();
  } else {
    $('queue-note').textContent = 'The delete failed: ' + showBytes(bytesOf(answer.msg));
  }
  await refreshQueues();
}

// ---- running ----

function report(e) {
  if (e instanceof AuthNeeded) return;
  setConnection(false, 'error: ' + e.message);
}

async function tick() {
  if (!started) return;
  try {
    await refreshOverview();
    setConnection(true, 'live');
  } catch (e) {
    report(e);
  }
}

let queueTicks = 0;
async function slowTick() {
  if (!started) return;
  queueTicks++;
  try {
    await refreshQueues();
    if (openName && queueTicks % 2 === 0) await refreshQueue();
  } catch (e) {
    report(e);
  }
}

function start() {
  if (started) return;
  started = true;
  $('main').hidden = false;
  tick();
  slowTick();
}

function wire() {
  $('token-ok').addEventListener('click', tryToken);
  $('token').addEventListener('keydown', (e) => { if (e.key === 'Enter') tryToken(); });
  $('forget').addEventListener('click', () => {
    sessionStorage.removeItem(TOKEN_KEY);
    token = '';
    showLogin('');
  });
  $('prev').addEventListener('click', () => {
    if (queues.page > 0) queues.page--;
    refreshQueues().catch(report);
  });
  $('next').addEventListener('click', () => {
    if (!queues.next) return;
    queues.cursors[queues.page + 1] = queues.next;
    queues.page++;
    refreshQueues().catch(report);
  });
  let filterTimer = 0;
  $('filter').addEventListener('input', () => {
    clearTimeout(filterTimer);
    filterTimer = setTimeout(() => {
      const bytes = gbkEncode($('filter').value);
      // A character GBK cannot hold matches no queue: show none.
      queues.prefixHex = bytes === null ? null : hexOf(bytes);
      queues.cursors = [''];
      queues.page = 0;
      refreshQueues().catch(report);
    }, 250);
  });
  for (const button of document.querySelectorAll('#queues th button')) {
    button.addEventListener('click', () => {
      if (queues.sortKey === button.dataset.key) {
        queues.sortDown = !queues.sortDown;
      } else {
        queues.sortKey = button.dataset.key;
        queues.sortDown = button.dataset.key !== 'name';
      }
      renderQueues();
    });
  }
  $('queue-refresh').addEventListener('click', () => refreshQueue().catch(report));
  $('queue-purge').addEventListener('click', () => purgeQueue().catch(report));
  $('queue-close').addEventListener('click', () => {
    openName = null;
    $('queue').hidden = true;
  });
  setInterval(tick, 1000);
  setInterval(slowTick, 2000);
}

async function boot() {
  wire();
  let answer;
  try {
    answer = await session();
  } catch (e) {
    setConnection(false, 'cannot reach the server');
    return;
  }
  $('forget').hidden = !answer.tokenRequired;
  if (answer.tokenRequired && !answer.accepted) {
    showLogin(token ? 'The saved token was refused.' : '');
    return;
  }
  start();
}

boot();
