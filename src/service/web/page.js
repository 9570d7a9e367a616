'use strict';
// The page's live view of the bus. Everything comes from this service: the state once when the event
// stream opens, then the stream's events (a reading per node per pass, a verdict per operation, the
// line going down or up). Nothing polls. Writes ask for confirmation and, the first time, for the
// token, which is kept in this tab's sessionStorage only and sent as the bearer header.
(() => {
  const TOKEN_KEY = 'okavin-token';
  const MINUTE = 60e3;
  const HOUR = 60 * MINUTE;
  // The two charts: the span they show and the spacing of their points (one reading per bucket),
  // never closer than the rows the service keeps (--store-every): live points closer than those would
  // be thinned out as soon as the page loads the history again.
  const CHARTS = [
    { id: 'chart-hour', title: 'Last hour', span: HOUR, every: 10, points: [], note: '' },
    { id: 'chart-day', title: 'Last 24 hours', span: 24 * HOUR, every: 240, points: [], note: '' },
  ];
  let storedEvery = 0;  // seconds between the rows the service keeps of a node; 0: every pass's
  const spacing = (chart) => Math.max(chart.every, storedEvery);
  const LOG_LENGTH = 20;

  const $ = (id) => document.getElementById(id);
  const hex = (address) => Number(address).toString(16);
  // The nodes' names from the service's names file, by address: { name, unit }.
  const names = new Map();
  const nameOf = (address) => (names.has(address) ? names.get(address).name : '');
  const localTime = (iso) => new Date(iso).toLocaleTimeString();
  const localDateTime = (iso) => new Date(iso).toLocaleString();
  // A time of today as the clock reads it, one of another day with its date.
  const localWhen = (iso) => (new Date(iso).toDateString() === new Date().toDateString() ? localTime(iso) : localDateTime(iso));
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  // ---- The token, in this tab only.
  const token = {
    get: () => sessionStorage.getItem(TOKEN_KEY),
    set: (value) => sessionStorage.setItem(TOKEN_KEY, value),
    forget: () => sessionStorage.removeItem(TOKEN_KEY),
  };

  function headers(extra) {
    const h = Object.assign({}, extra);
    const t = token.get();
    if (t) h.Authorization = 'Bearer ' + t;
    return h;
  }

  // One request; the answer's status and JSON (null when it had none).
  async function request(method, path, body) {
    const init = { method, cache: 'no-store', headers: headers(body === undefined ? {} : { 'Content-Type': 'application/json' }) };
    if (body !== undefined) init.body = JSON.stringify(body);
    const res = await fetch(path, init);
    let json = null;
    try {
      json = await res.json();
    } catch (e) {
      json = null;
    }
    return { status: res.status, json };
  }

  function errorOf(r) {
    return (r.json && r.json.error) || 'the service answered ' + r.status;
  }

  // ---- The dialog that confirms a write and asks for the token; one at a time. A dialog for a node
  // (`address`) is only ever shown while the URL names that node, and closes when it names another.
  let dialogs = Promise.resolve();
  let shownDialog = null;  // { address, finish } while the dialog is open
  function ask(options) {
    const opener = document.activeElement;
    const shown = dialogs.then(() =>
      options.address !== undefined && options.address !== chosen ? false : showDialog(options, opener));
    dialogs = shown.catch(() => {});
    return shown;
  }

  // Focus back where it was before the dialog, unless it went elsewhere meanwhile.
  function giveFocusBack(opener) {
    const now = document.activeElement;
    if (opener && opener.isConnected && !opener.disabled && (!now || now === document.body || now === opener))
      opener.focus();
  }

  function showDialog({ title, text, okLabel, needToken, error, address, destructive }, opener) {
    return new Promise((resolve) => {
      const dialog = $('ask');
      const input = $('ask-token');
      const cancel = $('ask-cancel');
      $('ask-title').textContent = title;
      $('ask-text').textContent = text;
      $('ask-ok').textContent = okLabel;
      $('ask-token-row').hidden = !needToken;
      input.value = '';
      $('ask-error').textContent = error || '';
      // Enter takes the form's first submit button: Cancel, where what is asked cannot be undone.
      cancel.type = destructive ? 'submit' : 'button';
      dialog.classList.toggle('destructive', Boolean(destructive));
      const finish = (ok) => {
        $('ask-form').onsubmit = null;
        cancel.onclick = null;
        dialog.oncancel = null;
        shownDialog = null;
        dialog.close();
        giveFocusBack(opener);
        resolve(ok);
      };
      $('ask-form').onsubmit = (event) => {
        event.preventDefault();
        if (needToken) {
          const t = input.value.trim();
          if (!t) {
            $('ask-error').textContent = 'Type the token, or choose Cancel.';
            input.focus();
            return;
          }
          token.set(t);
        }
        finish(true);
      };
      cancel.onclick = (event) => {
        event.preventDefault();
        finish(false);
      };
      dialog.oncancel = (event) => {
        event.preventDefault();
        finish(false);
      };
      shownDialog = { address, finish };
      dialog.showModal();
      (needToken ? input : destructive ? cancel : $('ask-ok')).focus();
    });
  }

  const WRONG_TOKEN = 'Wrong token: the service did not take it, and nothing was sent to the bus. Type it again.';

  // A read; when the service asks for the token for reads too (it listens off loopback), asks for it.
  async function read(path) {
    let error = '';
    for (;;) {
      const r = await request('GET', path);
      if (r.status !== 401) return r;
      if (token.get()) {
        token.forget();
        error = 'Wrong token: the service did not take it. Type it again.';
      }
      const ok = await ask({
        title: 'Token',
        text: 'This service asks for its token before it shows the bus.',
        okLabel: 'Show the bus',
        needToken: true,
        error,
      });
      if (!ok) return r;
    }
  }

  // A write: confirmed first when `confirm`, with the token asked for when none is kept yet. Null
  // when the operator cancelled: then nothing was sent. `progress` hears 'asked' as the request goes
  // and 'refused' when the service refused the token (then nothing went to the bus).
  async function write({ path, body, dialog, confirm, progress }) {
    let error = '';
    for (;;) {
      const needToken = !token.get();
      if (confirm || needToken || error) {
        const ok = await ask(Object.assign({ needToken, error }, dialog));
        if (!ok) return null;
      }
      progress('asked');
      const r = await request('POST', path, body);
      if (r.status !== 401) return r;
      token.forget();
      progress('refused');
      error = WRONG_TOKEN;
    }
  }

  // ---- The line's banner, and whether this page hears the service at all.
  let line = null;  // the line as the service last told it; null while the page does not hear it
  let connected = false;
  function showLine(l) {
    line = l;
    const banner = $('line');
    const where = `${l.device} at ${l.baud} baud`;
    if (l.line === 'up') {
      banner.textContent = `Line up: ${where}`;
      banner.className = 'banner up';
    } else {
      banner.textContent = `Line down: ${where}: ${l.reason}`;
      banner.className = 'banner down';
      for (const cell of cells.values()) cell.reading = Object.assign({}, cell.reading, { stale: true });
    }
    renderCells();
  }

  function showConnected() {
    connected = true;
    renderCells();
  }

  // Whatever the page shows of the bus is now only what it last heard: every cell says so.
  function showDisconnected() {
    const banner = $('line');
    banner.textContent = 'No connection to the service: trying again…';
    banner.className = 'banner waiting';
    connected = false;
    line = null;
    for (const cell of cells.values()) cell.unheard = true;
    renderCells();
  }

  // ---- The readings grid, as Polling data shows it: the address, the six characters, the state, and
  // in words why a node was not judged or read, or what a stale cell last showed and when.
  const cells = new Map();  // address -> { li, button, value, state, detail, reading, unheard }
  let chosen = null;
  let readingsKnown = false;  // whether the page has heard which nodes are polled

  function stateOf(r) {
    if (!r.judged) return { text: 'not judged', kind: 'not-judged' };
    if (r.answered === false) return { text: 'no answer', kind: 'no-answer' };
    if (r.reading === null) return { text: 'answered, not read clean', kind: 'unclean' };
    return { text: 'answered', kind: 'answered' };
  }

  // Why the cell is no longer the node's present state, or null while it is.
  function staleWhy(cell) {
    if (!connected) return 'no connection to the service';
    if (cell.unheard) return 'not read since the connection came back';
    if (cell.reading.stale) return line && line.line === 'down' ? 'the line is down' : 'not read since the line came back';
    return null;
  }

  // The cell in words: its state, and the sentence under it.
  function describeCell(cell) {
    const r = cell.reading;
    const was = stateOf(r);
    const why = staleWhy(cell);
    if (why) {
      const what = r.reading !== null ? `${was.text}, ${r.reading}` : was.text;
      return { text: 'stale', kind: 'stale', detail: `${why}; last read ${localWhen(r.time)}: ${what}` };
    }
    return Object.assign(was, { detail: r.reason || '' });
  }

  function renderCell(cell) {
    const r = cell.reading;
    const shown = describeCell(cell);
    cell.value.textContent = r.reading !== null ? r.reading : r.answered === false ? 'ERR!' : '------';
    cell.state.textContent = shown.text;
    cell.detail.textContent = shown.detail;
    cell.button.className = 'cell ' + shown.kind;
    if (cell.address === chosen) showNodeState();
  }

  function renderCells() {
    for (const cell of cells.values()) renderCell(cell);
  }

  function cellFor(address) {
    let cell = cells.get(address);
    if (cell) return cell;
    const li = document.createElement('li');
    const button = document.createElement('button');
    button.type = 'button';
    button.dataset.address = address;
    button.setAttribute('aria-pressed', String(address === chosen));
    const span = (name) => {
      const e = document.createElement('span');
      e.className = name;
      return e;
    };
    const label = span('addr');
    label.textContent = 'ADDR:' + hex(address);
    const name = span('name');
    name.textContent = nameOf(address);
    const value = span('value'), state = span('state'), detail = span('detail');
    button.append(label, name, value, state, detail);
    button.addEventListener('click', () => choose(address));
    li.append(button);
    cell = { address, li, button, name, value, state, detail, reading: null, unheard: false };
    cells.set(address, cell);
    // In address order, as more pollers' nodes come in.
    const grid = $('readings');
    const after = [...cells.keys()].filter((a) => a > address).sort((a, b) => a - b)[0];
    grid.insertBefore(li, after === undefined ? null : cells.get(after).li);
    return cell;
  }

  let lastPass = '';
  function applyReading(r) {
    const cell = cellFor(r.address);
    // A reading fetched on (re)connecting may be older than one the stream brought meanwhile.
    if (cell.reading && cell.reading.time > r.time) return;
    cell.reading = r;
    cell.unheard = false;
    renderCell(cell);
    if (r.time > lastPass && !r.stale) {
      lastPass = r.time;
      $('pass-time').textContent = `Last pass ended ${localWhen(r.time)}.`;
    }
  }

  // ---- The chosen node: the one the URL's hash names, and nothing else. Clicks and the address form
  // change the hash; the hash, Back and Forward alike, change the node.
  let historyKept = true;
  let statusKnown = false;  // whether the service keeps history is known once its status came

  function hashAddress() {
    const m = /^#(?:0x)?([0-9a-f]{1,2})$/i.exec(location.hash);
    const address = m ? parseInt(m[1], 16) : 0;
    return address >= 1 ? address : null;
  }

  function choose(address) {
    if (hashAddress() === address) select(address);
    else location.hash = '#' + hex(address);
  }

  function select(address) {
    if (address === chosen) return;
    chosen = address;
    if (shownDialog && shownDialog.address !== undefined && shownDialog.address !== address) shownDialog.finish(false);
    for (const [a, cell] of cells) cell.button.setAttribute('aria-pressed', String(a === address));
    showNodeTitle();
    $('choose-address').value = address === null ? '' : hex(address);
    $('node-body').hidden = address === null;
    if (!busy) showVerdict('verdict', '', '');
    if (address === null) return;
    showNodeState();
    if (statusKnown) loadHistory(address);
    else clearCharts();
  }

  function showNodeTitle() {
    const name = chosen === null ? '' : nameOf(chosen);
    $('node-title').textContent = chosen === null ? 'Node' : `Node ${hex(chosen)}` + (name ? ` (${name})` : '');
  }

  window.addEventListener('hashchange', () => select(hashAddress()));

  // What the page knows of the chosen node: its last reading, and what the last Check active found.
  function showNodeState() {
    const cell = cells.get(chosen);
    let polled;
    if (cell && cell.reading) {
      const shown = describeCell(cell);
      const r = cell.reading;
      polled = shown.kind === 'stale'
        ? `Polling data: stale, ${shown.detail}.`
        : `Polling data: ${shown.text}${r.reading !== null ? ', ' + r.reading : ''} at ${localWhen(r.time)}` +
          (shown.detail ? `: ${shown.detail}.` : '.');
    } else {
      polled = readingsKnown ? 'Not polled by this service: no readings.' : '';
    }
    $('node-polled').textContent = polled;
    $('node-scan').textContent = scanStateOf(chosen);
  }

  function pointOf(row) {
    return { t: Date.parse(row.time), v: /^[0-9]{6}$/.test(row.reading || '') ? Number(row.reading) : null };
  }

  function clearCharts() {
    for (const chart of CHARTS) {
      chart.points = [];
      chart.note = historyKept ? 'Loading…' : 'The service keeps no history (it runs without --db): this shows what came since the page opened.';
      drawChart(chart);
    }
  }

  async function loadHistory(address) {
    clearCharts();
    if (!historyKept) return;
    for (const chart of CHARTS) {
      const since = new Date(Date.now() - chart.span).toISOString();
      let r;
      try {
        r = await read(`/api/v1/readings/history?address=${hex(address)}&since=${encodeURIComponent(since)}&every=${spacing(chart)}&limit=100000`);
      } catch (e) {
        r = { status: 0, json: { error: 'no connection to the service' } };
      }
      if (chosen !== address) return;
      // Live points that came while the history was on its way stay.
      const live = chart.points;
      chart.points = r.status === 200 ? r.json.rows.map(pointOf) : [];
      for (const p of live) addPoint(chart, p);
      chart.note = r.status === 200 ? '' : `No history: ${errorOf(r)}`;
      drawChart(chart);
    }
  }

  function addPoint(chart, p) {
    const bucket = (t) => Math.floor(t / (spacing(chart) * 1000));
    const last = chart.points[chart.points.length - 1];
    if (last && last.t > p.t) return;
    if (last && bucket(last.t) === bucket(p.t)) chart.points[chart.points.length - 1] = p;
    else chart.points.push(p);
    const from = Date.now() - chart.span;
    while (chart.points.length && chart.points[0].t < from) chart.points.shift();
  }

  function liveReading(r) {
    if (r.address !== chosen || r.stale) return;
    for (const chart of CHARTS) {
      addPoint(chart, pointOf(r));
      drawChart(chart);
    }
  }

  const SVG = 'http://www.w3.org/2000/svg';
  function svgElement(name, attributes, text) {
    const e = document.createElementNS(SVG, name);
    for (const [k, v] of Object.entries(attributes)) e.setAttribute(k, v);
    if (text !== undefined) e.textContent = text;
    return e;
  }

  // The two ends of a chart's time axis, with their dates where the span passes midnight.
  function spanLabels(from, to) {
    const dated = new Date(from).toDateString() !== new Date(to).toDateString();
    const form = dated ? { day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit' } : { hour: '2-digit', minute: '2-digit' };
    return [from, to].map((ms) => new Date(ms).toLocaleString([], form));
  }
  const six = (v) => String(v).padStart(6, '0');

  // The caption's word on the spacing, where the service keeps its rows further apart than the
  // chart's own: ", one reading a minute".
  function spacingWords(chart) {
    const s = spacing(chart);
    if (s === chart.every) return '';
    const [n, unit] = s % 3600 === 0 ? [s / 3600, 'hour'] : s % 60 === 0 ? [s / 60, 'minute'] : [s, 'second'];
    return n === 1 ? `, one reading ${unit === 'hour' ? 'an' : 'a'} ${unit}` : `, one reading every ${n} ${unit}s`;
  }

  // The reading against time: a line through the numeric readings, broken where a node sent none.
  function drawChart(chart) {
    const svg = $(chart.id);
    const width = Math.max(200, Math.round(svg.getBoundingClientRect().width) || 300);
    const height = 160;
    const left = 58, right = 10, top = 10, bottom = 24;
    svg.setAttribute('viewBox', `0 0 ${width} ${height}`);
    svg.replaceChildren();
    const to = Date.now(), from = to - chart.span;
    const points = chart.points.filter((p) => p.t >= from);
    const values = points.filter((p) => p.v !== null).map((p) => p.v);
    svg.append(svgElement('rect', { class: 'frame', x: left, y: top, width: width - left - right, height: height - top - bottom }));
    const [fromLabel, toLabel] = spanLabels(from, to);
    svg.append(svgElement('text', { class: 'axis time', x: left, y: height - 6 }, fromLabel));
    svg.append(svgElement('text', { class: 'axis time', x: width - right, y: height - 6, 'text-anchor': 'end' }, toLabel));
    const text = $(chart.id + '-text');
    const span = `from ${fromLabel} to ${toLabel}`;
    if (!values.length) {
      svg.append(svgElement('text', { class: 'empty', x: (left + width - right) / 2, y: height / 2, 'text-anchor': 'middle' }, 'No readings'));
      const polled = cells.has(chosen) || !readingsKnown;
      text.textContent = chart.note || (polled ? `No numeric readings ${span}.` : 'No readings: this service does not poll this node.');
      return;
    }
    const lowest = Math.min(...values), highest = Math.max(...values);
    let lo = lowest, hi = highest;
    if (lo === hi) {
      lo -= 1;
      hi += 1;
    }
    const x = (t) => (left + ((t - from) / chart.span) * (width - left - right)).toFixed(1);
    const y = (v) => (top + ((hi - v) / (hi - lo)) * (height - top - bottom)).toFixed(1);
    let d = '', pen = 'M';
    for (const p of points) {
      if (p.v === null) {
        pen = 'M';
        continue;
      }
      d += `${pen}${x(p.t)},${y(p.v)} `;
      pen = 'L';
    }
    svg.append(svgElement('path', { class: 'reading', d }));
    // The value axis names the highest and the lowest reading; a flat line has its one value beside it.
    if (lowest === highest) {
      svg.append(svgElement('text', { class: 'axis', x: left - 4, y: Number(y(lowest)) + 4, 'text-anchor': 'end' }, six(lowest)));
    } else {
      svg.append(svgElement('text', { class: 'axis', x: left - 4, y: top + 10, 'text-anchor': 'end' }, six(hi)));
      svg.append(svgElement('text', { class: 'axis', x: left - 4, y: height - bottom, 'text-anchor': 'end' }, six(lo)));
    }
    const first = values[0], last = values[values.length - 1];
    text.textContent = `${values.length} ${values.length === 1 ? 'reading' : 'readings'} ${span}: ` +
      `first ${six(first)}, last ${six(last)}, lowest ${six(lowest)}, highest ${six(highest)}` + (chart.note ? `. ${chart.note}` : '');
  }

  let resizing = null;
  window.addEventListener('resize', () => {
    clearTimeout(resizing);
    resizing = setTimeout(() => CHARTS.forEach(drawChart), 150);
  });

  // ---- Verdicts.
  const OPERATION_NAMES = { relay: 'Relay', preset: 'Preset', divider: 'Set devider', reset: 'Reset node', setup: 'Setup', scan: 'Check active' };

  function verdictText(v) {
    const looks = v.looks === 1 ? '1 look' : `${v.looks} looks`;
    if (!v.judged) return `not judged (${v.reason}; ${looks})`;
    return `${v.answered ? 'answered' : 'no answer'} (${looks})`;
  }

  function operationLabel(v) {
    let name = OPERATION_NAMES[v.command] || v.command;
    if (v.command === 'relay') name += ' ' + v.relay;
    if (v.value !== undefined) name += ' ' + v.value;
    return `${name}, node ${hex(v.address)}`;
  }

  function verdictKind(v) {
    return !v.judged ? 'not-judged' : v.answered ? 'answered' : 'no-answer';
  }

  // The Operations list, newest first: the service's recent verdicts at load, then each as it comes.
  // The same verdict heard twice (the stream and the list both) is listed once.
  function logVerdict(v) {
    const key = `${v.time} ${v.command} ${v.address}`;
    const list = $('verdicts');
    const entries = [...list.children];
    if (entries.some((e) => e.dataset.key === key)) return;
    const li = document.createElement('li');
    li.dataset.key = key;
    const time = document.createElement('time');
    time.dateTime = v.time;
    time.textContent = localWhen(v.time);
    const what = v.command === 'scan'
      ? `Check active: ${v.present.length} answered`
      : `${operationLabel(v)}: ${verdictText(v)}`;
    li.append(time, ' ', what);
    li.className = v.command === 'scan' ? '' : verdictKind(v);
    list.insertBefore(li, entries.find((e) => e.querySelector('time').dateTime < v.time) || null);
    while (list.children.length > LOG_LENGTH) list.lastChild.remove();
    $('verdicts-note').textContent = '';
  }

  async function loadVerdicts() {
    const r = await read(`/api/v1/verdicts?order=desc&limit=${LOG_LENGTH}`);
    // A service from before the list of verdicts answers 404: it has none to tell.
    if (r.status === 200) {
      for (const e of r.json.verdicts) logVerdict(Object.assign({ command: e.operation, address: e.address }, e.verdict, { time: e.time }));
    } else if (r.status !== 404) {
      $('verdicts-note').textContent = `The recent operations could not be read: ${errorOf(r)}.`;
      return;
    }
    if (!$('verdicts').children.length) $('verdicts-note').textContent = 'No recent operations.';
  }

  let lastScan = null;
  function showScan(scan) {
    lastScan = scan;
    $('scan-time').textContent = `Last Check active: ${localDateTime(scan.time)}, ${scan.present.length} answered.`;
    const list = $('scan-present');
    list.replaceChildren();
    for (const address of scan.present) {
      const li = document.createElement('li');
      const button = document.createElement('button');
      button.type = 'button';
      button.textContent = hex(address);
      button.setAttribute('aria-label', `node ${hex(address)}`);
      button.addEventListener('click', () => choose(address));
      li.append(button);
      list.append(li);
    }
    const skipped = (scan.not_judged || []).map((a) => {
      const why = scanReason(scan, a);
      return why ? `${hex(a)} (${why})` : hex(a);
    });
    $('scan-not-judged').textContent = skipped.length ? `Not judged: ${skipped.join(', ')}.` : '';
    if (chosen !== null) showNodeState();
  }

  const scanReason = (scan, address) => scan.reasons && scan.reasons[String(address)];

  function scanStateOf(address) {
    if (!lastScan) return 'No Check active has run yet.';
    const when = `Last Check active (${localDateTime(lastScan.time)}):`;
    if (lastScan.present.includes(address)) return `${when} answered.`;
    if ((lastScan.not_judged || []).includes(address)) {
      const why = scanReason(lastScan, address);
      return `${when} not judged${why ? ': ' + why : ''}.`;
    }
    return `${when} no answer.`;
  }

  function showVerdict(id, text, kind) {
    $(id).textContent = text;
    $(id).className = 'verdict ' + (kind || '');
  }

  // ---- The operations on the chosen node.
  const operationControls = () => document.querySelectorAll('#node-body button, #node-body input, #node-body select');

  // The operation on its way to the service, while there is one: its controls wait until it is done.
  let busy = false;
  function setBusy(on) {
    busy = on;
    operationControls().forEach((c) => (c.disabled = on));
  }

  // `destructive`: what the node holds is overwritten, beyond the page's undoing; its dialog's Enter is
  // Cancel. The verdict line belongs to the chosen node: an answer that comes once the URL names
  // another node goes only to the Operations list.
  async function operate({ op, body, name, question, okLabel, destructive }) {
    const address = chosen;
    const label = `${name}, node ${hex(address)}`;
    const opener = document.activeElement;
    const say = (text, kind) => showVerdict('verdict', chosen === address ? text : '', kind);
    say('', '');
    try {
      const r = await write({
        path: `/api/v1/nodes/${hex(address)}/${op}`,
        body,
        dialog: { title: name, text: question.replace('NODE', 'node ' + hex(address)), okLabel, address, destructive },
        confirm: true,
        progress: (step) => {
          setBusy(step === 'asked');
          if (step === 'asked') showVerdict('verdict', `${label}: asked the service, waiting for the verdict…`, 'waiting');
          else say(`${label}: wrong token, nothing was sent to the bus.`, 'no-answer');
        },
      });
      if (!r) say(`${label}: cancelled, nothing was sent.`, '');
      else if (r.status === 200) say(`${label}: ${verdictText(r.json)}`, verdictKind(r.json));
      else say(`${label}: not done: ${errorOf(r)}`, 'no-answer');
    } catch (e) {
      say(`${label}: not done: no connection to the service`, 'no-answer');
    } finally {
      setBusy(false);
      giveFocusBack(opener);
    }
  }

  // What each operation's form asks before it is sent, from the body the form makes; `destructive`
  // where what the node holds is overwritten.
  const ASKED = {
    relay: (b) => ({ name: `Relay ${b.state}`, question: `Switch the relay of NODE ${b.state}?`, okLabel: `Switch ${b.state}` }),
    preset: (b) => ({ name: `Preset ${b.value}`, question: `Send NODE the value "${b.value}" (Preset)?`, okLabel: 'Send', destructive: true }),
    divider: (b) => ({ name: `Set devider ${b.value}`, question: `Send NODE the value "${b.value}" (Set devider)?`, okLabel: 'Send',
      destructive: true }),
    reset: () => ({ name: 'Reset node', question: 'Reset NODE?', okLabel: 'Reset', destructive: true }),
    setup: (b) => ({
      name: 'Setup',
      question: `Send NODE the setup: count ${b.count ? 'down' : 'up'}, loop ${b.loop ? 'reset' : 'auto'}, ` +
        `de-bounce ${b.debounce ? 'on' : 'off'}, power on ${b.power_on ? 'reset' : 'continue'}, control delay ${b.delay}?`,
      okLabel: 'Send',
      destructive: true,
    }),
  };

  // An operation's body is its form's named controls, each under its name (the operand's key): a
  // number where the control holds one, the text otherwise, and the button that sent it.
  function formBody(form, submitter) {
    const body = {};
    for (const control of form.elements) {
      if (!control.name || control.tagName === 'BUTTON') continue;
      body[control.name] = control.type === 'number' || control.tagName === 'SELECT' ? Number(control.value) : control.value;
    }
    if (submitter && submitter.name) body[submitter.name] = submitter.value;
    return body;
  }

  for (const form of document.querySelectorAll('form[data-operation]')) {
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      const op = form.dataset.operation;
      const body = formBody(form, event.submitter);
      operate(Object.assign({ op, body }, ASKED[op](body)));
    });
  }

  $('choose').addEventListener('submit', (event) => {
    event.preventDefault();
    const input = $('choose-address');
    const address = parseInt(input.value.replace(/^0x/i, ''), 16);
    if (!(address >= 1 && address <= 255)) {
      input.setCustomValidity('A node address is 1 to ff, in hexadecimal.');
      input.reportValidity();
      return;
    }
    choose(address);
  });
  $('choose-address').addEventListener('input', (event) => event.target.setCustomValidity(''));

  $('rescan').addEventListener('click', async () => {
    const button = $('rescan');
    const opener = document.activeElement;
    try {
      const r = await write({
        path: '/api/v1/scan',
        body: {},
        dialog: { title: 'Check active', text: 'Run Check active now, over the addresses 1 to ff?', okLabel: 'Rescan' },
        confirm: false,
        progress: (step) => {
          button.disabled = step === 'asked';
          if (step === 'asked') showVerdict('scan-verdict', 'Check active: asked the service, waiting for its answer…', 'waiting');
          else showVerdict('scan-verdict', 'Rescan: wrong token, nothing was sent to the bus.', 'no-answer');
        },
      });
      if (!r) showVerdict('scan-verdict', 'Rescan cancelled, nothing was sent.', '');
      else if (r.status === 200) {
        showScan(Object.assign({ time: new Date().toISOString() }, r.json));
        showVerdict('scan-verdict', `Check active done: ${r.json.present.length} answered.`, 'answered');
      } else showVerdict('scan-verdict', `Check active not done: ${errorOf(r)}`, 'no-answer');
    } catch (e) {
      showVerdict('scan-verdict', 'Check active not done: no connection to the service', 'no-answer');
    } finally {
      button.disabled = false;
      giveFocusBack(opener);
    }
  });

  // ---- The event stream, read over fetch (so that it can carry the token when reads need it).
  function dispatch(block) {
    let event = 'message', data = '';
    for (const l of block.split('\n')) {
      if (l.startsWith('event:')) event = l.slice(6).trim();
      else if (l.startsWith('data:')) data += (data ? '\n' : '') + l.slice(5).trimStart();
    }
    if (!data) return;
    const body = JSON.parse(data);
    if (event === 'line') showLine(body);
    else if (event === 'reading') {
      applyReading(body);
      liveReading(body);
    } else if (event === 'verdict') {
      logVerdict(body);
      if (body.command === 'scan') showScan(body);
    }
  }

  // What the stream does not repeat: the last Check active and the readings so far.
  async function catchUp() {
    const status = await read('/api/v1/status');
    if (status.status !== 200) return;
    historyKept = status.json.history !== false;
    storedEvery = historyKept ? status.json.store_every_s || 0 : 0;
    for (const chart of CHARTS) $(chart.id + '-title').textContent = chart.title + spacingWords(chart);
    statusKnown = true;
    names.clear();
    for (const [a, n] of Object.entries(status.json.names || {})) names.set(parseInt(a, 16), n);
    for (const cell of cells.values()) cell.name.textContent = nameOf(cell.address);
    showNodeTitle();
    if (chosen !== null) loadHistory(chosen);
    if (status.json.last_scan) {
      const nodes = await read('/api/v1/nodes');
      if (nodes.status === 200) showScan(nodes.json);
    }
    const readings = await read('/api/v1/readings');
    if (readings.status === 200) {
      readings.json.nodes.forEach(applyReading);
      readingsKnown = true;
      if (chosen !== null) {
        showNodeState();
        CHARTS.forEach(drawChart);
      }
    }
    await loadVerdicts();
  }

  // The service says something at least every 15 s on the stream: a stream silent for longer has lost
  // it (a cable pulled, a host gone), though no connection was closed.
  const STREAM_SILENCE_MS = 20e3;

  async function stream() {
    for (;;) {
      let opened = false;
      const abort = new AbortController();
      let silence = null;
      const listen = () => {
        clearTimeout(silence);
        silence = setTimeout(() => abort.abort(), STREAM_SILENCE_MS);
      };
      try {
        listen();
        let res = await fetch('/api/v1/events', { cache: 'no-store', headers: headers({ Accept: 'text/event-stream' }), signal: abort.signal });
        if (res.status === 401) {
          // Asks for the token through a read, then opens the stream again with it.
          const r = await read('/api/v1/status');
          if (r.status === 401) {
            $('line').textContent = 'This service needs its token to show the bus: reload the page to give it.';
            $('line').className = 'banner down';
            return;
          }
          continue;
        }
        if (!res.ok) throw new Error(errorOf({ status: res.status }));
        opened = true;
        showConnected();
        const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
        let buffer = '';
        let caughtUp = false;
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          listen();
          buffer += value;
          for (let at; (at = buffer.indexOf('\n\n')) >= 0;) {
            const block = buffer.slice(0, at);
            buffer = buffer.slice(at + 2);
            try {
              dispatch(block);
            } catch (e) {
              // A fault of this page, not of the connection: said where a developer looks.
              console.error('okavin: an event could not be shown:', e, block);
            }
          }
          if (!caughtUp) {
            caughtUp = true;
            catchUp().catch(() => {});
          }
        }
      } catch (e) {
        // The service went away or the connection broke: try again below.
      } finally {
        clearTimeout(silence);
      }
      showDisconnected();
      await sleep(opened ? 1000 : 3000);
    }
  }

  select(hashAddress());
  stream();
})();
