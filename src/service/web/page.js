'use strict';
// The page's live view of the bus. Everything comes from this service: the state once when the event
// stream opens, then the stream's events (a reading per node per pass, a verdict per operation, the
// line going down or up). Nothing polls. Writes ask for confirmation and, the first time, for the
// token, which is kept in this tab's sessionStorage only and sent as the bearer header.
(() => {
  const TOKEN_KEY = 'okavin-token';
  const MINUTE = 60e3;
  const HOUR = 60 * MINUTE;
  // The two charts: the span they show and the spacing of their points (one reading per bucket).
  const CHARTS = [
    { id: 'chart-hour', span: HOUR, every: 10, points: [], note: '' },
    { id: 'chart-day', span: 24 * HOUR, every: 240, points: [], note: '' },
  ];
  const LOG_LENGTH = 20;

  const $ = (id) => document.getElementById(id);
  const hex = (address) => Number(address).toString(16);
  const localTime = (iso) => new Date(iso).toLocaleTimeString();
  const localDateTime = (iso) => new Date(iso).toLocaleString();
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

  // ---- The dialog that confirms a write and asks for the token; one at a time.
  let dialogs = Promise.resolve();
  function ask(options) {
    const shown = dialogs.then(() => showDialog(options));
    dialogs = shown.catch(() => {});
    return shown;
  }

  function showDialog({ title, text, okLabel, needToken, error }) {
    return new Promise((resolve) => {
      const dialog = $('ask');
      const input = $('ask-token');
      $('ask-title').textContent = title;
      $('ask-text').textContent = text;
      $('ask-ok').textContent = okLabel;
      $('ask-token-row').hidden = !needToken;
      input.value = '';
      $('ask-error').textContent = error || '';
      const finish = (ok) => {
        $('ask-form').onsubmit = null;
        $('ask-cancel').onclick = null;
        dialog.oncancel = null;
        dialog.close();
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
      $('ask-cancel').onclick = () => finish(false);
      dialog.oncancel = (event) => {
        event.preventDefault();
        finish(false);
      };
      dialog.showModal();
      (needToken ? input : $('ask-ok')).focus();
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
  // when the operator cancelled: then nothing was sent.
  async function write({ path, body, title, text, okLabel, confirm, onSend }) {
    let error = '';
    for (;;) {
      const needToken = !token.get();
      if (confirm || needToken || error) {
        const ok = await ask({ title, text, okLabel, needToken, error });
        if (!ok) return null;
      }
      if (onSend) onSend();
      const r = await request('POST', path, body);
      if (r.status !== 401) return r;
      token.forget();
      error = WRONG_TOKEN;
    }
  }

  // ---- The line's banner.
  let line = null;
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
      for (const cell of cells.values()) {
        cell.reading = Object.assign({}, cell.reading, { stale: true });
        renderCell(cell);
      }
    }
  }

  function showDisconnected() {
    const banner = $('line');
    banner.textContent = 'No connection to the service: trying again…';
    banner.className = 'banner waiting';
  }

  // ---- The readings grid, as Polling data shows it: the address, the six characters, the state.
  const cells = new Map();  // address -> { li, button, value, state, reading }
  let chosen = null;

  function stateOf(r) {
    if (r.stale) return { text: 'stale', kind: 'stale' };
    if (!r.judged) return { text: 'not judged', kind: 'not-judged' };
    if (r.answered === false) return { text: 'no answer', kind: 'no-answer' };
    if (r.reading === null) return { text: 'answered, not read clean', kind: 'unclean' };
    return { text: 'answered', kind: 'answered' };
  }

  function renderCell(cell) {
    const r = cell.reading;
    const state = stateOf(r);
    cell.value.textContent = r.reading !== null ? r.reading : r.answered === false ? 'ERR!' : '------';
    cell.state.textContent = state.text;
    cell.button.className = 'cell ' + state.kind;
    cell.button.title = `read at ${localTime(r.time)}` + (r.reason ? `: ${r.reason}` : '');
  }

  function cellFor(address) {
    let cell = cells.get(address);
    if (cell) return cell;
    const li = document.createElement('li');
    const button = document.createElement('button');
    button.type = 'button';
    button.dataset.address = address;
    button.setAttribute('aria-pressed', String(address === chosen));
    const label = document.createElement('span');
    label.className = 'addr';
    label.textContent = 'ADDR:' + hex(address);
    const value = document.createElement('span');
    value.className = 'value';
    const state = document.createElement('span');
    state.className = 'state';
    button.append(label, value, state);
    button.addEventListener('click', () => choose(address));
    li.append(button);
    cell = { li, button, value, state, reading: null };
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
    renderCell(cell);
    if (r.time > lastPass && !r.stale) {
      lastPass = r.time;
      $('pass-time').textContent = `Last pass ended ${localTime(r.time)}.`;
    }
  }

  // ---- The chosen node: its charts and its operations.
  let historyKept = true;
  let statusKnown = false;  // whether the service keeps history is known once its status came

  function choose(address) {
    chosen = address;
    for (const [a, cell] of cells) cell.button.setAttribute('aria-pressed', String(a === address));
    $('node-title').textContent = `Node ${hex(address)}`;
    $('choose-address').value = hex(address);
    $('node-body').hidden = false;
    $('verdict').textContent = '';
    $('verdict').className = 'verdict';
    history.replaceState(null, '', '#' + hex(address));
    if (statusKnown) loadHistory(address);
  }

  function pointOf(row) {
    return { t: Date.parse(row.time), v: /^[0-9]{6}$/.test(row.reading || '') ? Number(row.reading) : null };
  }

  async function loadHistory(address) {
    for (const chart of CHARTS) {
      chart.points = [];
      chart.note = historyKept ? 'Loading…' : 'The service keeps no history (it runs without --db): this shows what came since the page opened.';
      drawChart(chart);
    }
    if (!historyKept) return;
    for (const chart of CHARTS) {
      const since = new Date(Date.now() - chart.span).toISOString();
      let r;
      try {
        r = await read(`/api/v1/readings/history?address=${hex(address)}&since=${encodeURIComponent(since)}&every=${chart.every}&limit=100000`);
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
    const bucket = (t) => Math.floor(t / (chart.every * 1000));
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

  const clock = (ms) => new Date(ms).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
  const six = (v) => String(v).padStart(6, '0');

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
    svg.append(svgElement('text', { class: 'axis', x: left, y: height - 6 }, clock(from)));
    svg.append(svgElement('text', { class: 'axis', x: width - right, y: height - 6, 'text-anchor': 'end' }, clock(to)));
    const text = $(chart.id + '-text');
    if (!values.length) {
      svg.append(svgElement('text', { class: 'empty', x: (left + width - right) / 2, y: height / 2, 'text-anchor': 'middle' }, 'No readings'));
      text.textContent = chart.note || 'No numeric readings in this time.';
      return;
    }
    let lo = Math.min(...values), hi = Math.max(...values);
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
    svg.append(svgElement('text', { class: 'axis', x: left - 4, y: top + 10, 'text-anchor': 'end' }, six(hi)));
    svg.append(svgElement('text', { class: 'axis', x: left - 4, y: height - bottom, 'text-anchor': 'end' }, six(lo)));
    const first = values[0], last = values[values.length - 1];
    text.textContent = `${values.length} ${values.length === 1 ? 'reading' : 'readings'} from ${six(first)} to ${six(last)}` +
      (chart.note ? `. ${chart.note}` : '');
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

  function logVerdict(v) {
    const li = document.createElement('li');
    const time = document.createElement('time');
    time.dateTime = v.time;
    time.textContent = localTime(v.time);
    const what = v.command === 'scan'
      ? `Check active: ${v.present.length} answered`
      : `${operationLabel(v)}: ${verdictText(v)}`;
    li.append(time, ' ', what);
    li.className = v.command === 'scan' ? '' : verdictKind(v);
    const list = $('verdicts');
    list.prepend(li);
    while (list.children.length > LOG_LENGTH) list.lastChild.remove();
  }

  function showScan(scan) {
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
      const why = scan.reasons && scan.reasons[String(a)];
      return why ? `${hex(a)} (${why})` : hex(a);
    });
    $('scan-not-judged').textContent = skipped.length ? `Not judged: ${skipped.join(', ')}.` : '';
  }

  function showVerdict(id, text, kind) {
    $(id).textContent = text;
    $(id).className = 'verdict ' + (kind || '');
  }

  // ---- The operations on the chosen node.
  const operationControls = () => document.querySelectorAll('#node-body button, #node-body input, #node-body select');

  async function operate({ op, body, name, question, okLabel }) {
    const address = chosen;
    const label = `${name}, node ${hex(address)}`;
    operationControls().forEach((c) => (c.disabled = true));
    showVerdict('verdict', '', '');
    try {
      const r = await write({
        path: `/api/v1/nodes/${hex(address)}/${op}`,
        body,
        title: name,
        text: question.replace('NODE', 'node ' + hex(address)),
        okLabel,
        confirm: true,
        onSend: () => showVerdict('verdict', `${label}: sent, waiting for the verdict…`, 'waiting'),
      });
      if (!r) showVerdict('verdict', `${label}: cancelled, nothing was sent.`, '');
      else if (r.status === 200) showVerdict('verdict', `${label}: ${verdictText(r.json)}`, verdictKind(r.json));
      else showVerdict('verdict', `${label}: not done: ${errorOf(r)}`, 'no-answer');
    } catch (e) {
      showVerdict('verdict', `${label}: not done: no connection to the service`, 'no-answer');
    } finally {
      operationControls().forEach((c) => (c.disabled = false));
    }
  }

  // What each operation's form asks before it is sent, from the body the form makes.
  const ASKED = {
    relay: (b) => ({ name: `Relay ${b.state}`, question: `Switch the relay of NODE ${b.state}?`, okLabel: `Switch ${b.state}` }),
    preset: (b) => ({ name: `Preset ${b.value}`, question: `Send NODE the value "${b.value}" (Preset)?`, okLabel: 'Send' }),
    divider: (b) => ({ name: `Set devider ${b.value}`, question: `Send NODE the value "${b.value}" (Set devider)?`, okLabel: 'Send' }),
    reset: () => ({ name: 'Reset node', question: 'Reset NODE?', okLabel: 'Reset' }),
    setup: (b) => ({
      name: 'Setup',
      question: `Send NODE the setup: count ${b.count ? 'down' : 'up'}, loop ${b.loop ? 'reset' : 'auto'}, ` +
        `de-bounce ${b.debounce ? 'on' : 'off'}, power on ${b.power_on ? 'reset' : 'continue'}, control delay ${b.delay}?`,
      okLabel: 'Send',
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
    button.disabled = true;
    try {
      const r = await write({
        path: '/api/v1/scan',
        body: {},
        title: 'Check active',
        text: 'Run Check active now, over the addresses 1 to ff?',
        okLabel: 'Rescan',
        confirm: false,
        onSend: () => showVerdict('scan-verdict', 'Check active is running…', 'waiting'),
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
    statusKnown = true;
    if (chosen !== null) loadHistory(chosen);
    if (status.json.last_scan) {
      const nodes = await read('/api/v1/nodes');
      if (nodes.status === 200) showScan(nodes.json);
    }
    const readings = await read('/api/v1/readings');
    if (readings.status === 200) readings.json.nodes.forEach(applyReading);
  }

  async function stream() {
    for (;;) {
      let opened = false;
      try {
        let res = await fetch('/api/v1/events', { cache: 'no-store', headers: headers({ Accept: 'text/event-stream' }) });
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
        const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
        let buffer = '';
        let caughtUp = false;
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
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
      }
      showDisconnected();
      await sleep(opened ? 1000 : 3000);
    }
  }

  const wanted = /^#([0-9a-f]{1,2})$/i.exec(location.hash);
  if (wanted && parseInt(wanted[1], 16) >= 1) choose(parseInt(wanted[1], 16));
  stream();
})();
