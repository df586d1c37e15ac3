// The ZEK playground: an editor on the left; the picture, its diagnostic, its
// options and its statistics on the right.  Compiling and drawing happen in a
// worker (engine.js), so typing never waits for the renderer; the page sends
// the newest source when the worker is free and drops the ones in between.
'use strict';

/* global ZEK_ENGINE_SOURCE, ZEK_EXAMPLES */

(function () {
  const PROFILES = ['art-r45-f1', 'icon-r45-f1', 'art-r45', 'icon-r45', 'art', 'icon'];
  const DEFAULTS = { profile: 'art-r45-f1', seed: '0', revision: '4503', fileMode: false };
  const MIN_SIZE = 16;
  const MAX_SIZE = 1024;
  const TYPING_PAUSE_MS = 150;
  // A render still running this long while a newer source waits is given up:
  // the worker is replaced, so a costly source never holds the page.
  const GIVE_UP_MS = 2500;
  const DEFAULT_EXAMPLE = 'leaf.zek';
  const STAT_ROWS = [
    ['text_used', 'Text'],
    ['items_used', 'Items'],
    ['copies_used', 'Copies'],
    ['sampler_points_used', 'Sampler points'],
    ['expression_ops_used', 'Expression operations'],
  ];

  const $ = (id) => document.getElementById(id);
  const ui = {
    examples: $('examples'), status: $('status'), share: $('share'), saveSource: $('save-source'),
    download: $('download'), gutter: $('gutter'), backdrop: $('backdrop'), source: $('source'),
    cursor: $('cursor'), size: $('size'), zoom: $('zoom'), backdropChoice: $('backdrop-choice'),
    stage: $('stage'), picture: $('picture'), problem: $('problem'), problemWhere: $('problem-where'),
    problemText: $('problem-text'), problemDetail: $('problem-detail'), profile: $('profile'),
    seed: $('seed'), reseed: $('reseed'), revision: $('revision'), fileMode: $('file-mode'),
    themes: $('themes'), addTheme: $('add-theme'), hosts: $('hosts'), addHost: $('add-host'),
    command: $('command'), stats: $('stats').tBodies[0], timing: $('timing'),
  };

  const state = {
    name: 'untitled.zek',
    size: 256,
    shown: null,     // the answer on screen: {request, reply}
    image: null,     // {size, bytes}: the RGBA8 the canvas shows
    span: null,      // [start, end) of the diagnostic, in string indices
    writtenHash: '', // the fragment this page wrote last
  };

  // -------------------------------------------------------------------------
  // Options: the controls, the tool's words, the URL
  // -------------------------------------------------------------------------

  function readOptions() {
    const themes = [...ui.themes.querySelectorAll('.row')].map((row) => ({
      letter: row.querySelector('select').value,
      value: row.querySelector('input[type="text"]').value.trim(),
    }));
    const hosts = [...ui.hosts.querySelectorAll('.row')].map((row) => {
      const [name, value] = row.querySelectorAll('input[type="text"]');
      return { name: name.value.trim(), value: value.value };
    }).filter((h) => h.name !== '' || h.value !== '');
    return {
      profile: ui.profile.value,
      seed: ui.seed.value.trim() === '' ? '0' : ui.seed.value.trim(),
      revision: ui.revision.value,
      fileMode: ui.fileMode.checked,
      themes: themes.filter((t) => t.value !== ''),
      hosts,
    };
  }

  // The options as the zek tool's words, defaults left out.
  function optionWords(o) {
    const words = [];
    if (o.profile !== DEFAULTS.profile) words.push('--profile', o.profile);
    if (o.seed !== DEFAULTS.seed) words.push('--seed', o.seed);
    if (o.revision !== DEFAULTS.revision) words.push('--revision', o.revision);
    if (o.fileMode) words.push('--file-mode');
    for (const h of o.hosts) words.push('--host', `${h.name}=${h.value}`);
    for (const t of o.themes) words.push('--theme', `${t.letter}=${t.value}`);
    return words;
  }

  // The tool's words back into options; unknown words are ignored, since an
  // example's line may name options the page has no control for.
  function optionsFromWords(words) {
    const o = { ...DEFAULTS, themes: [], hosts: [] };
    for (let i = 0; i < words.length; ++i) {
      const w = words[i];
      const value = words[i + 1];
      if (w === '--file-mode') { o.fileMode = true; continue; }
      if (value === undefined) break;
      if (w === '--profile') o.profile = value;
      else if (w === '--seed') o.seed = value;
      else if (w === '--revision') o.revision = value;
      else if (w === '--theme') o.themes.push({ letter: value.charAt(0), value: value.slice(2) });
      else if (w === '--host') {
        const eq = value.indexOf('=');
        o.hosts.push({ name: eq < 0 ? value : value.slice(0, eq), value: eq < 0 ? '' : value.slice(eq + 1) });
      } else continue;
      ++i;
    }
    return o;
  }

  // "// zek-options: --theme A=#1e88e5 ..." among a source's leading comments.
  function sourceOptionWords(source) {
    for (const line of source.split(/\r\n|\r|\n/)) {
      if (!line.startsWith('//')) break;
      if (line.startsWith('// zek-options:')) return line.slice(15).trim().split(/\s+/).filter(Boolean);
    }
    return [];
  }

  function writeOptions(o) {
    ui.profile.value = PROFILES.includes(o.profile) ? o.profile : DEFAULTS.profile;
    ui.seed.value = o.seed;
    ui.revision.value = o.revision === '4502' ? '4502' : '4503';
    ui.fileMode.checked = !!o.fileMode;
    ui.themes.replaceChildren(...o.themes.map((t) => themeRow(t.letter, t.value)));
    ui.hosts.replaceChildren(...o.hosts.map((h) => hostRow(h.name, h.value)));
  }

  function textField(value, placeholder) {
    const input = document.createElement('input');
    input.type = 'text';
    input.value = value;
    input.placeholder = placeholder;
    input.spellcheck = false;
    return input;
  }

  function themeRow(letter, value) {
    const row = document.createElement('div');
    row.className = 'row';
    const pick = document.createElement('select');
    for (let c = 65; c <= 90; ++c) pick.add(new Option(String.fromCharCode(c)));
    pick.value = /^[A-Z]$/.test(letter) ? letter : 'A';
    pick.title = 'The theme letter the source names';
    const swatch = document.createElement('input');
    swatch.type = 'color';
    const text = textField(value, '#RRGGBB or #RRGGBBAA');
    const sync = () => {
      const m = /^#([0-9a-fA-F]{6})([0-9a-fA-F]{2})?$/.exec(text.value.trim());
      if (m) swatch.value = '#' + m[1].toLowerCase();
      row.classList.toggle('bad', text.value.trim() !== '' && !m && !/^[^,]+,[^,]+,[^,]+,[^,]+$/.test(text.value.trim()));
    };
    swatch.addEventListener('input', () => {
      // The picker has no alpha: keep the alpha digits the text had.
      const alpha = /^#[0-9a-fA-F]{6}([0-9a-fA-F]{2})$/.exec(text.value.trim());
      text.value = swatch.value + (alpha ? alpha[1] : '');
      sync();
      optionsChanged();
    });
    text.addEventListener('input', () => { sync(); optionsChanged(); });
    pick.addEventListener('change', optionsChanged);
    sync();
    row.append(pick, swatch, text, removeButton(row));
    return row;
  }

  function hostRow(name, value) {
    const row = document.createElement('div');
    row.className = 'row';
    const key = textField(name, 'name');
    key.style.width = '6em';
    const val = textField(value, 'value');
    for (const input of [key, val]) input.addEventListener('input', optionsChanged);
    row.append(key, document.createTextNode('='), val, removeButton(row));
    return row;
  }

  function removeButton(row) {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'remove';
    button.textContent = '×';
    button.title = 'Remove';
    button.addEventListener('click', () => { row.remove(); optionsChanged(); });
    return button;
  }

  function shellWord(word) {
    return /^[A-Za-z0-9_@%+=:,.\/#-]+$/.test(word) ? word : `'${word.replace(/'/g, "'\\''")}'`;
  }

  function fragmentOf(source, o) {
    const p = new URLSearchParams();
    p.set('src', source);
    if (state.name !== 'untitled.zek') p.set('name', state.name);
    if (state.size !== 256) p.set('size', String(state.size));
    if (o.profile !== DEFAULTS.profile) p.set('profile', o.profile);
    if (o.seed !== DEFAULTS.seed) p.set('seed', o.seed);
    if (o.revision !== DEFAULTS.revision) p.set('revision', o.revision);
    if (o.fileMode) p.set('file', '1');
    for (const t of o.themes) p.append('theme', `${t.letter}=${t.value}`);
    for (const h of o.hosts) p.append('host', `${h.name}=${h.value}`);
    return '#' + p.toString();
  }

  // Restores a shared link; false when the fragment holds no source.
  function restoreFragment(hash) {
    const p = new URLSearchParams(hash.replace(/^#/, ''));
    if (!p.has('src')) return false;
    const words = [];
    if (p.has('profile')) words.push('--profile', p.get('profile'));
    if (p.has('seed')) words.push('--seed', p.get('seed'));
    if (p.has('revision')) words.push('--revision', p.get('revision'));
    if (p.get('file') === '1') words.push('--file-mode');
    for (const t of p.getAll('theme')) words.push('--theme', t);
    for (const h of p.getAll('host')) words.push('--host', h);
    state.name = p.get('name') || 'untitled.zek';
    setSize(Number(p.get('size') || 256));
    writeOptions(optionsFromWords(words));
    setSource(p.get('src'));
    ui.examples.value = ZEK_EXAMPLES.some((e) => e.name === state.name) ? state.name : '';
    return true;
  }

  // -------------------------------------------------------------------------
  // The editor
  // -------------------------------------------------------------------------

  function escapeHtml(text) {
    return text.replace(/[&<>]/g, (c) => (c === '&' ? '&amp;' : c === '<' ? '&lt;' : '&gt;'));
  }

  function lineCount(text) {
    return text.split(/\r\n|\r|\n/).length;
  }

  function paintEditor() {
    const text = ui.source.value;
    const lines = lineCount(text);
    const badLine = state.span ? lineCount(text.slice(0, state.span[0])) : 0;
    let gutter = '';
    for (let i = 1; i <= lines; ++i) gutter += i === badLine ? `<span class="bad">${i}</span>\n` : `${i}\n`;
    ui.gutter.innerHTML = gutter + '\n';
    let marked;
    if (state.span) {
      const [start, end] = state.span;
      const inner = end > start ? escapeHtml(text.slice(start, end)) : '';
      marked = escapeHtml(text.slice(0, start)) +
        `<mark class="${end > start ? 'span' : 'span point'}">${inner}</mark>` + escapeHtml(text.slice(end));
    } else {
      marked = escapeHtml(text);
    }
    // The extra line keeps the copy as tall as the textarea's scroll area.
    ui.backdrop.innerHTML = marked + '\n\n';
    syncScroll();
  }

  function syncScroll() {
    ui.backdrop.scrollTop = ui.source.scrollTop;
    ui.backdrop.scrollLeft = ui.source.scrollLeft;
    ui.gutter.scrollTop = ui.source.scrollTop;
  }

  function showCursor() {
    const before = ui.source.value.slice(0, ui.source.selectionStart);
    const lines = before.split(/\r\n|\r|\n/);
    ui.cursor.textContent = `line ${lines.length}, column ${lines[lines.length - 1].length + 1}`;
  }

  function setSource(text) {
    ui.source.value = text;
    ui.source.setSelectionRange(0, 0);
    state.span = null;
    paintEditor();
    showCursor();
  }

  // String index of a byte offset into the source's UTF-8 form: the library
  // counts bytes, the editor counts UTF-16 units.
  function indexOfByte(text, offset) {
    let bytes = 0;
    let i = 0;
    while (i < text.length && bytes < offset) {
      const code = text.codePointAt(i);
      bytes += code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
      i += code >= 0x10000 ? 2 : 1;
    }
    return i;
  }

  // -------------------------------------------------------------------------
  // The worker
  // -------------------------------------------------------------------------

  const engineUrl = URL.createObjectURL(new Blob([ZEK_ENGINE_SOURCE], { type: 'text/javascript' }));
  let worker = null;
  let running = null;       // the request the worker is on: {message, started, done}
  let waitingDisplay = null; // the newest picture request not yet sent
  const waitingOther = [];   // downloads, sent in order before any picture
  let nextId = 1;
  let typingTimer = 0;
  let idleWaiters = [];
  let engineReady = false;
  let resolveReady;
  const ready = new Promise((resolve) => { resolveReady = resolve; });

  function startWorker() {
    worker = new Worker(engineUrl);
    worker.onmessage = (event) => finished(event.data);
    worker.onerror = (event) => {
      event.preventDefault();
      setStatus(`the renderer failed: ${event.message || 'unknown error'}`, true);
      restartWorker();
    };
  }

  function restartWorker() {
    if (worker) worker.terminate();
    const lost = running;
    running = null;
    startWorker();
    if (lost && lost.message.format === 'png') lost.done(null);
    pump();
  }

  function request(format, done) {
    const o = readOptions();
    const message = {
      id: nextId++,
      source: ui.source.value,
      options: ['--name', state.name, ...optionWords(o)],
      size: state.size,
      format,
    };
    const job = { message, done, started: 0 };
    if (format === 'png') waitingOther.push(job);
    else waitingDisplay = job;
    pump();
  }

  function pump() {
    if (running) return;
    const job = waitingOther.shift() || waitingDisplay;
    if (!job) { settleIdle(); return; }
    if (job === waitingDisplay) waitingDisplay = null;
    job.started = performance.now();
    running = job;
    worker.postMessage(job.message);
  }

  function finished(reply) {
    const job = running;
    running = null;
    if (!engineReady) {
      engineReady = true;
      resolveReady();
    }
    if (reply.crash) {
      setStatus(`the renderer stopped: ${reply.crash}`, true);
      if (job) job.done(null);
      restartWorker();
      return;
    }
    if (job) job.done(reply);
    pump();
  }

  setInterval(() => {
    if (running && waitingDisplay && performance.now() - running.started > GIVE_UP_MS) {
      setStatus('the last source took too long; drawing the newest one', true);
      restartWorker();
    }
  }, 250);

  function busy() {
    return typingTimer !== 0 || running !== null || waitingDisplay !== null || waitingOther.length > 0;
  }

  function settleIdle() {
    if (busy()) return;
    const waiters = idleWaiters;
    idleWaiters = [];
    for (const resolve of waiters) resolve();
  }

  function whenIdle() {
    return new Promise((resolve) => {
      idleWaiters.push(resolve);
      settleIdle();
    });
  }

  // -------------------------------------------------------------------------
  // Drawing an answer
  // -------------------------------------------------------------------------

  function redraw() {
    clearTimeout(typingTimer);
    typingTimer = 0;
    request('rgba8', (reply) => {
      // Only the newest source is shown; an older answer is already stale.
      if (reply && !waitingDisplay && typingTimer === 0) show(reply);
    });
  }

  function redrawSoon() {
    clearTimeout(typingTimer);
    typingTimer = setTimeout(redraw, TYPING_PAUSE_MS);
    ui.picture.classList.add('stale');
  }

  function setStatus(text, bad) {
    ui.status.textContent = text;
    ui.status.classList.toggle('bad', !!bad);
  }

  function show(reply) {
    const source = ui.source.value;
    const compile = reply.compile;
    state.span = null;
    ui.problem.hidden = true;
    ui.problemDetail.textContent = '';
    ui.problemWhere.hidden = false;
    if (!compile.ok && compile.diagnostic) {
      const d = compile.diagnostic;
      const start = indexOfByte(source, Math.max(0, d.span[0]));
      const end = indexOfByte(source, Math.max(d.span[0], d.span[1]));
      state.span = [start, end];
      ui.problemWhere.textContent = `Line ${d.line}, column ${d.column}: ${d.message}`;
      ui.problemText.textContent = d.text;
      ui.problemDetail.textContent = `section ${d.section} · ${d.class_name} · ${d.category}`;
      ui.problem.hidden = false;
      setStatus(compile.status === 'resources' ? 'out of resources' : 'the source is rejected', true);
      showStats(null);
    } else if (!compile.ok) {
      showProblem(compile.message, 'The options were not accepted.');
      setStatus('check the options', true);
      showStats(null);
    } else if (!reply.render.ok) {
      const r = reply.render;
      showProblem(r.message, !r.fits ? ''
        : r.estimated ? `About size ${r.fits} stays within the renderer's drawing work.`
        : `It fits the renderer's budgets up to size ${r.fits}.`);
      setStatus('the picture could not be drawn', true);
      showStats(compile, reply);
    } else {
      const bytes = new Uint8ClampedArray(reply.image);
      const size = Math.round(Math.sqrt(bytes.length / 4));
      state.image = { size, bytes };
      ui.picture.width = size;
      ui.picture.height = size;
      ui.picture.getContext('2d').putImageData(new ImageData(bytes, size, size), 0, 0);
      ui.picture.classList.remove('stale');
      fitZoom();
      setStatus(`${size} × ${size}`);
      showStats(compile, reply);
    }
    state.shown = { reply };
    paintEditor();
  }

  function showProblem(message, detail) {
    ui.problemWhere.hidden = true;
    ui.problemText.textContent = message;
    ui.problemDetail.textContent = detail;
    ui.problem.hidden = false;
  }

  function showStats(compile, reply) {
    const rows = [];
    if (!compile) {
      ui.stats.replaceChildren();
      ui.timing.textContent = 'Statistics appear when the source compiles.';
      return;
    }
    const sourceBytes = new TextEncoder().encode(ui.source.value).length;
    const all = [['source', 'Source bytes', sourceBytes, compile.source_limit]];
    for (const [key, label] of STAT_ROWS) all.push([key, label, compile.stats[key], compile.budgets[key]]);
    for (const [key, label, used, budget] of all) {
      const tr = document.createElement('tr');
      tr.dataset.key = key;
      const share = budget > 0 ? Math.min(1, used / budget) : 0;
      tr.innerHTML = `<td>${label}</td><td class="num">${used.toLocaleString('en')}</td>` +
        `<td class="num">of ${budget.toLocaleString('en')}</td>` +
        `<td class="meter"><div><span style="width:${(share * 100).toFixed(2)}%"` +
        `${share > 0.8 ? ' class="high"' : ''}></span></div></td>`;
      rows.push(tr);
    }
    ui.stats.replaceChildren(...rows);
    const drawn = reply.render && reply.render.ok ? ` · drawn in ${reply.renderMs.toFixed(1)} ms` : '';
    const compiled = reply.compileMs > 0 ? `compiled in ${reply.compileMs.toFixed(1)} ms` : 'compiled earlier';
    ui.timing.textContent = `Profile family ${compile.family}, ${compile.tree ? 'group tree' : 'flat list'}` +
      `${compile.f1 ? ', f1' : ''} · ${compiled}${drawn}`;
  }

  // -------------------------------------------------------------------------
  // Size, zoom, backdrop
  // -------------------------------------------------------------------------

  function setSize(n) {
    if (!Number.isFinite(n)) return;
    state.size = Math.min(MAX_SIZE, Math.max(MIN_SIZE, Math.round(n)));
    ui.size.value = String(state.size);
  }

  function fitZoom() {
    const size = ui.picture.width;
    let scale;
    if (ui.zoom.value === 'fit') {
      const room = Math.min(ui.stage.clientWidth - 34, window.innerHeight * 0.7 - 34);
      scale = room / size;
      if (scale >= 1) scale = Math.floor(scale);
    } else {
      scale = Number(ui.zoom.value);
    }
    // CSS pixels: a zoom of 1 shows one image pixel per CSS pixel.
    ui.picture.style.width = `${size * scale}px`;
    ui.picture.style.height = `${size * scale}px`;
  }

  // -------------------------------------------------------------------------
  // Events
  // -------------------------------------------------------------------------

  function sourceChanged() {
    paintEditor();
    redrawSoon();
    writeFragmentSoon();
  }

  function optionsChanged() {
    redrawSoon();
    writeFragmentSoon();
    ui.command.textContent = ['zek', 'render', state.name, '--size', String(state.size),
      ...optionWords(readOptions())].map(shellWord).join(' ');
  }

  let fragmentTimer = 0;
  function writeFragmentSoon() {
    clearTimeout(fragmentTimer);
    fragmentTimer = setTimeout(() => {
      state.writtenHash = fragmentOf(ui.source.value, readOptions());
      history.replaceState(null, '', state.writtenHash);
    }, TYPING_PAUSE_MS);
  }

  function loadExample(name) {
    const example = ZEK_EXAMPLES.find((e) => e.name === name);
    if (!example) return false;
    state.name = example.name;
    writeOptions(optionsFromWords(sourceOptionWords(example.source)));
    setSource(example.source);
    ui.examples.value = name;
    optionsChanged();
    redraw();
    return true;
  }

  function download(blob, name) {
    const link = document.createElement('a');
    link.href = URL.createObjectURL(blob);
    link.download = name;
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(link.href), 10000);
  }

  function stem() {
    return state.name.replace(/\.zek$/, '') || 'picture';
  }

  function png() {
    return new Promise((resolve) => {
      request('png', (reply) => {
        if (!reply || !reply.compile.ok || !reply.render.ok) resolve(null);
        else resolve(new Uint8Array(reply.image));
      });
    });
  }

  ui.source.addEventListener('input', sourceChanged);
  ui.source.addEventListener('scroll', syncScroll);
  for (const type of ['input', 'keyup', 'click', 'select', 'focus']) ui.source.addEventListener(type, showCursor);
  ui.source.addEventListener('keydown', (event) => {
    // Tab indents, as in any code editor; Escape then Tab leaves the editor.
    if (event.key === 'Tab' && !event.shiftKey && !event.ctrlKey && !event.altKey && !event.metaKey &&
        !ui.source.dataset.escaped) {
      event.preventDefault();
      document.execCommand('insertText', false, '\t');
    }
    if (event.key === 'Escape') ui.source.dataset.escaped = '1';
    else if (event.key !== 'Tab') delete ui.source.dataset.escaped;
  });
  ui.examples.addEventListener('change', () => { if (ui.examples.value) loadExample(ui.examples.value); });
  ui.size.addEventListener('change', () => { setSize(Number(ui.size.value)); optionsChanged(); });
  ui.zoom.addEventListener('change', fitZoom);
  window.addEventListener('resize', () => { if (ui.zoom.value === 'fit') fitZoom(); });
  ui.backdropChoice.addEventListener('change', () => {
    ui.stage.classList.remove('checker', 'light', 'dark');
    ui.stage.classList.add(ui.backdropChoice.value);
  });
  for (const control of [ui.profile, ui.revision, ui.fileMode]) control.addEventListener('change', optionsChanged);
  ui.seed.addEventListener('input', optionsChanged);
  ui.reseed.addEventListener('click', () => {
    ui.seed.value = String(crypto.getRandomValues(new Uint32Array(1))[0]);
    optionsChanged();
  });
  ui.addTheme.addEventListener('click', () => {
    const used = new Set(readOptions().themes.map((t) => t.letter));
    let letter = 'A';
    while (used.has(letter) && letter < 'Z') letter = String.fromCharCode(letter.charCodeAt(0) + 1);
    ui.themes.append(themeRow(letter, '#1e88e5'));
    optionsChanged();
  });
  ui.addHost.addEventListener('click', () => { ui.hosts.append(hostRow('', '')); });
  ui.problemWhere.addEventListener('click', () => {
    if (!state.span) return;
    ui.source.focus();
    ui.source.setSelectionRange(state.span[0], Math.max(state.span[0], state.span[1]));
    // Bring the line into view: the textarea scrolls to the selection on focus.
    const line = lineCount(ui.source.value.slice(0, state.span[0]));
    const lineHeight = parseFloat(getComputedStyle(ui.source).lineHeight);
    ui.source.scrollTop = Math.max(0, (line - 3) * lineHeight);
    showCursor();
  });
  ui.download.addEventListener('click', async () => {
    const bytes = await png();
    if (bytes) download(new Blob([bytes], { type: 'image/png' }), `${stem()}-${state.size}.png`);
    else setStatus('there is no picture to download', true);
  });
  ui.saveSource.addEventListener('click', () => {
    download(new Blob([ui.source.value], { type: 'text/plain' }), `${stem()}.zek`);
  });
  ui.share.addEventListener('click', async () => {
    state.writtenHash = fragmentOf(ui.source.value, readOptions());
    history.replaceState(null, '', state.writtenHash);
    try {
      await navigator.clipboard.writeText(location.href);
      setStatus('link copied');
    } catch (error) {
      setStatus('the address bar holds the link');
    }
  });
  window.addEventListener('hashchange', () => {
    if (location.hash !== state.writtenHash && restoreFragment(location.hash)) {
      optionsChanged();
      redraw();
    }
  });

  // -------------------------------------------------------------------------
  // Start
  // -------------------------------------------------------------------------

  for (const e of ZEK_EXAMPLES) ui.examples.add(new Option(e.name.replace(/\.zek$/, ''), e.name));
  startWorker();
  if (restoreFragment(location.hash)) {
    state.writtenHash = location.hash;
    optionsChanged();
    redraw();
  } else {
    loadExample(DEFAULT_EXAMPLE) || loadExample(ZEK_EXAMPLES[0].name);
  }
  showCursor();

  // What the browser test reads; the page itself never uses it.
  window.zekPlayground = {
    ready,
    idle: whenIdle,
    loadExample,
    setSize(n) { setSize(n); optionsChanged(); redraw(); },
    image: () => state.image,
    reply: () => (state.shown ? state.shown.reply : null),
    marks: () => [...ui.backdrop.querySelectorAll('mark')].map((m) => m.textContent),
    span: () => state.span,
    name: () => state.name,
    png,
  };
})();
