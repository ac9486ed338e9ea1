// The page: opens a file or an address, hands it to the worker, and shows,
// plays and saves what comes back. The state is in <body data-state>:
// starting, idle, loading, decoded, encoded or error.

import { wavHeader } from './wav.js';

const $ = (id) => document.getElementById(id);
const RATE = 44100;
const BYTES_PER_SECOND = RATE * 4;
const UNKNOWN_LENGTH = 0xffffffff;

const ENCODERS = { 1: 'one K for both channels', 2: 'one K per channel', 3: 'one K per channel, window of estimates' };
const PREDICTORS = {
  1: 'order 0',
  2: 'order 1',
  3: 'order 2',
  4: 'order 3',
  5: 'best order for the last value',
  6: 'best order of each frame',
};

const worker = new Worker(new URL('worker.js', import.meta.url), { type: 'module' });
let defaults = null;
let job = null; // { name, kind: 'decode' | 'encode' }
let track = null; // { pcm, frames, duration, name, tvo? }
const player = { context: null, buffer: null, source: null, startedAt: 0, offset: 0, playing: false };

function setState(state) {
  document.body.dataset.state = state;
}

function showError(message) {
  const box = $('error');
  box.textContent = message;
  box.hidden = false;
  $('status').textContent = '';
  setState('error');
}

worker.onerror = (event) => {
  event.preventDefault();
  showError(`The page's worker failed: ${event.message || 'it could not start'}`);
};
worker.onmessage = (event) => {
  const m = event.data;
  // What is left of a file since replaced by another.
  if (m.type !== 'ready' && m.id !== job?.id) return;
  switch (m.type) {
    case 'ready':
      defaults = m.defaults;
      $('version').textContent = `tolvo library ${m.version}, WebAssembly`;
      fillSettings(defaults);
      setState(job ? document.body.dataset.state : 'idle');
      break;
    case 'progress':
      $('progress').max = m.total || 1;
      $('progress').value = m.total ? m.received : 0;
      if (!m.total) $('progress').removeAttribute('value');
      $('status').textContent = m.encoding
        ? `Compressing: ${formatBytes(m.received)} of ${formatBytes(m.total)} of PCM data`
        : `Received ${formatBytes(m.received)}${m.total ? ` of ${formatBytes(m.total)}` : ''}`;
      break;
    case 'header':
      showInfo(m.header, {});
      break;
    case 'decoded':
      finish(m, 'decoded');
      break;
    case 'encoded':
      finish(m, 'encoded');
      break;
    case 'error':
      showError(describeError(m));
      break;
  }
};

function describeError(m) {
  const what = job ? (job.kind === 'encode' ? `Cannot compress ${job.name}` : `Cannot open ${job.name}`) : 'Error';
  const field = m.badField && m.badField !== 'none' ? ` (the ${m.badField.replaceAll('_', ' ')} field)` : '';
  return `${what}: ${m.message}${field}`;
}

// ---- opening ---------------------------------------------------------------

function start(source, name) {
  stop();
  track = null;
  job = { id: (job?.id ?? 0) + 1, name, kind: 'decode' };
  $('name').textContent = name;
  $('error').hidden = true;
  $('track').hidden = true;
  $('save-wav').hidden = true;
  $('save-tvo').hidden = true;
  $('progress').value = 0;
  $('status').textContent = 'Opening…';
  $('info').tBodies[0].replaceChildren();
  setState('loading');
  // Before the worker has said its defaults the form is empty: the
  // library's defaults then.
  worker.postMessage({ op: 'open', id: job.id, ...source, name, settings: defaults ? readSettings() : null });
}

function openFile(file) {
  start({ file }, file.name);
}

function openUrl(url) {
  let resolved;
  try {
    resolved = new URL(url, location.href);
  } catch {
    showError(`Not an address: ${url}`);
    return;
  }
  const name = decodeURIComponent(resolved.pathname.split('/').pop() || resolved.host);
  start({ url: resolved.href }, name);
}

$('file').addEventListener('change', (e) => {
  if (e.target.files.length) openFile(e.target.files[0]);
  e.target.value = '';
});
$('url-form').addEventListener('submit', (e) => {
  e.preventDefault();
  const url = $('url').value.trim();
  if (url) openUrl(url);
});
for (const type of ['dragenter', 'dragover']) {
  document.addEventListener(type, (e) => {
    e.preventDefault();
    $('drop').classList.add('over');
  });
}
document.addEventListener('dragleave', (e) => {
  if (!e.relatedTarget) $('drop').classList.remove('over');
});
document.addEventListener('drop', (e) => {
  e.preventDefault();
  $('drop').classList.remove('over');
  const file = e.dataTransfer?.files?.[0];
  if (file) openFile(file);
});

// ---- settings --------------------------------------------------------------

function fillSettings(s) {
  $('set-encoder').value = String(s.encoder);
  $('set-predictor').value = String(s.predictor);
  $('set-k-history').value = String(s.kHistorySize);
  $('set-frame-size').value = String(s.frameSize);
  $('set-stereo').checked = s.stereo === 1;
}

// The form as library settings; a number out of range goes to the library
// as it is, which refuses it with its own message.
function readSettings() {
  const int = (id) => {
    const v = Number($(id).value);
    return Number.isFinite(v) ? Math.trunc(v) : -1;
  };
  const uint = (v) => (v < 0 || v > 0xffffffff ? 0 : v);
  return {
    encoder: int('set-encoder'),
    predictor: int('set-predictor'),
    kHistorySize: uint(int('set-k-history')),
    frameSize: uint(int('set-frame-size')),
    stereo: $('set-stereo').checked ? 1 : 0,
  };
}

$('set-defaults').addEventListener('click', () => defaults && fillSettings(defaults));

// ---- results ---------------------------------------------------------------

function finish(m, kind) {
  job.kind = kind === 'encoded' ? 'encode' : 'decode';
  const pcm = new Uint8Array(m.pcm);
  const frames = Math.floor(pcm.length / 4);
  track = { pcm, frames, duration: frames / RATE, name: job.name, tvo: m.tvo ? new Uint8Array(m.tvo) : null };
  player.buffer = null;
  player.offset = 0;
  showInfo(m.header, {
    md5: m.md5,
    tvoBytes: kind === 'encoded' ? track.tvo.length : m.tvoBytes,
    wavBytes: kind === 'encoded' ? m.wavBytes : null,
    pcmBytes: pcm.length,
  });
  $('progress').max = 1;
  $('progress').value = 1;
  $('status').textContent =
    kind === 'encoded'
      ? `Compressed ${formatBytes(pcm.length)} of PCM data into ${formatBytes(track.tvo.length)}`
      : `Decoded ${formatBytes(pcm.length)} of PCM data`;
  $('save-wav').hidden = kind !== 'decoded';
  $('save-tvo').hidden = kind !== 'encoded';
  $('track').hidden = false;
  $('play').disabled = frames === 0;
  $('duration').textContent = formatTime(track.duration);
  $('position').textContent = formatTime(0);
  drawWaveform();
  setState(kind);
}

function showInfo(h, extra) {
  if (!h) return;
  const rows = [];
  const row = (id, label, value) => rows.push([id, label, value]);
  const s = h.settings;
  row('encoder', 'Encoder', `${s.encoder}: ${ENCODERS[s.encoder] ?? '?'}`);
  row('predictor', 'Predictor', `${s.predictor - 1}: ${PREDICTORS[s.predictor] ?? '?'}`);
  row('k-history', 'K history size', String(s.kHistorySize));
  row('frame-size', 'Frame size', String(s.frameSize));
  row('stereo', 'Stereo', s.stereo === 1 ? 'difference and average' : 'left and right as they are');
  row('header-version', 'Header version', String(h.headerVersion));
  const known = h.pcmBytes !== UNKNOWN_LENGTH;
  const pcmBytes = known ? h.pcmBytes : extra.pcmBytes;
  row('pcm-bytes', 'PCM data', pcmBytes === undefined ? 'not given in the header' : `${pcmBytes} bytes`);
  if (pcmBytes !== undefined) {
    row('frames', 'Samples per channel', String(Math.floor(pcmBytes / 4)));
    row('duration', 'Duration', formatTime(pcmBytes / BYTES_PER_SECOND));
  }
  if (extra.tvoBytes !== undefined) {
    row('tvo-bytes', '.tvo file', `${extra.tvoBytes} bytes`);
    if (pcmBytes) row('ratio', 'Ratio (.tvo / WAV)', (extra.tvoBytes / (pcmBytes + 44)).toFixed(4));
  }
  if (extra.wavBytes) row('wav-bytes', 'WAV file', `${extra.wavBytes} bytes`);
  if (extra.md5) row('md5', 'MD5 of the PCM data', extra.md5);
  const body = $('info').tBodies[0];
  body.replaceChildren(
    ...rows.map(([id, label, value]) => {
      const tr = document.createElement('tr');
      const th = document.createElement('th');
      th.textContent = label;
      const td = document.createElement('td');
      td.id = `info-${id}`;
      td.textContent = value;
      tr.append(th, td);
      return tr;
    }),
  );
  $('track').hidden = false;
}

function baseName(name) {
  return name.replace(/\.(tvo|wav)$/i, '') || 'track';
}

function save(parts, name, type) {
  const url = URL.createObjectURL(new Blob(parts, { type }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
}

$('save-wav').addEventListener('click', () => {
  if (track) save([wavHeader(track.pcm.length), track.pcm], `${baseName(track.name)}.wav`, 'audio/wav');
});
$('save-tvo').addEventListener('click', () => {
  if (track?.tvo) save([track.tvo], `${baseName(track.name)}.tvo`, 'application/octet-stream');
});

// ---- waveform --------------------------------------------------------------

let peaks = null; // per column: min and max of left, then of right

function computePeaks(columns) {
  const { pcm, frames } = track;
  const samples = new Int16Array(pcm.buffer, pcm.byteOffset, frames * 2);
  const p = new Float32Array(columns * 4);
  for (let x = 0; x < columns; x++) {
    const from = Math.floor((x * frames) / columns);
    const to = Math.max(from + 1, Math.floor(((x + 1) * frames) / columns));
    let lmin = 0;
    let lmax = 0;
    let rmin = 0;
    let rmax = 0;
    for (let i = from; i < to && i < frames; i++) {
      const l = samples[2 * i];
      const r = samples[2 * i + 1];
      if (l < lmin) lmin = l;
      if (l > lmax) lmax = l;
      if (r < rmin) rmin = r;
      if (r > rmax) rmax = r;
    }
    p.set([lmin / 32768, lmax / 32768, rmin / 32768, rmax / 32768], 4 * x);
  }
  return p;
}

function drawWaveform() {
  const canvas = $('waveform');
  const ratio = window.devicePixelRatio || 1;
  const width = Math.max(1, Math.round(canvas.clientWidth * ratio));
  const height = Math.max(1, Math.round(canvas.clientHeight * ratio));
  if (canvas.width !== width || canvas.height !== height || !peaks || peaks.length !== width * 4) {
    canvas.width = width;
    canvas.height = height;
    peaks = track && track.frames ? computePeaks(width) : null;
  }
  const g = canvas.getContext('2d');
  const style = getComputedStyle(document.body);
  g.fillStyle = style.getPropertyValue('--wave-bg').trim() || '#10131a';
  g.fillRect(0, 0, width, height);
  if (!peaks) return;
  const played = track.duration ? Math.round((playerPosition() / track.duration) * width) : 0;
  const colors = [style.getPropertyValue('--wave-played').trim(), style.getPropertyValue('--wave').trim()];
  const half = height / 2;
  for (let ch = 0; ch < 2; ch++) {
    const mid = half * ch + half / 2;
    const scale = (half / 2) * 0.95;
    for (let x = 0; x < width; x++) {
      const lo = peaks[4 * x + 2 * ch];
      const hi = peaks[4 * x + 2 * ch + 1];
      g.fillStyle = x < played ? colors[0] : colors[1];
      const top = mid - hi * scale;
      g.fillRect(x, top, 1, Math.max(1, (hi - lo) * scale));
    }
  }
  g.fillStyle = style.getPropertyValue('--axis').trim();
  g.fillRect(0, Math.round(half), width, 1);
  g.fillStyle = style.getPropertyValue('--wave-label').trim();
  g.font = `${Math.round(11 * ratio)}px system-ui, sans-serif`;
  g.textBaseline = 'top';
  g.fillText('L', 6 * ratio, 5 * ratio);
  g.fillText('R', 6 * ratio, half + 5 * ratio);
  if (played > 0 || player.playing) {
    g.fillStyle = style.getPropertyValue('--playhead').trim();
    g.fillRect(Math.min(played, width - 1), 0, Math.max(1, Math.round(ratio)), height);
  }
}

window.addEventListener('resize', () => track && drawWaveform());

// ---- playing ---------------------------------------------------------------

function audioBuffer() {
  if (player.buffer) return player.buffer;
  const { pcm, frames } = track;
  const samples = new Int16Array(pcm.buffer, pcm.byteOffset, frames * 2);
  const buffer = new AudioBuffer({ numberOfChannels: 2, length: frames, sampleRate: RATE });
  const left = buffer.getChannelData(0);
  const right = buffer.getChannelData(1);
  for (let i = 0; i < frames; i++) {
    left[i] = samples[2 * i] / 32768;
    right[i] = samples[2 * i + 1] / 32768;
  }
  player.buffer = buffer;
  return buffer;
}

function playerPosition() {
  if (!player.playing) return player.offset;
  return Math.min(track.duration, player.context.currentTime - player.startedAt);
}

function play() {
  if (!track || !track.frames) return;
  player.context ??= new AudioContext();
  player.context.resume();
  if (player.offset >= track.duration) player.offset = 0;
  const source = player.context.createBufferSource();
  source.buffer = audioBuffer();
  source.connect(player.context.destination);
  source.onended = () => {
    if (player.source !== source) return;
    player.playing = false;
    player.source = null;
    player.offset = track.duration;
    $('play').textContent = 'Play';
    document.body.dataset.playing = 'false';
    tick();
  };
  source.start(0, player.offset);
  player.source = source;
  player.startedAt = player.context.currentTime - player.offset;
  player.playing = true;
  $('play').textContent = 'Pause';
  document.body.dataset.playing = 'true';
  requestAnimationFrame(animate);
}

function stop() {
  if (!player.playing) return;
  player.offset = playerPosition();
  const source = player.source;
  player.source = null;
  player.playing = false;
  source.stop();
  $('play').textContent = 'Play';
  document.body.dataset.playing = 'false';
}

function seek(seconds) {
  const wasPlaying = player.playing;
  stop();
  player.offset = Math.max(0, Math.min(track.duration, seconds));
  if (wasPlaying) play();
  tick();
}

function tick() {
  $('position').textContent = formatTime(playerPosition());
  drawWaveform();
}

function animate() {
  if (!player.playing) return;
  tick();
  requestAnimationFrame(animate);
}

$('play').addEventListener('click', () => (player.playing ? stop() : play()));
$('waveform').addEventListener('click', (e) => {
  if (!track || !track.frames) return;
  const rect = e.currentTarget.getBoundingClientRect();
  seek(((e.clientX - rect.left) / rect.width) * track.duration);
});
document.addEventListener('keydown', (e) => {
  if (e.code === 'Space' && track && e.target === document.body) {
    e.preventDefault();
    $('play').click();
  }
});

// ---- text ------------------------------------------------------------------

function formatTime(seconds) {
  const ms = Math.round(seconds * 1000);
  const m = Math.floor(ms / 60000);
  const s = Math.floor((ms % 60000) / 1000);
  return `${m}:${String(s).padStart(2, '0')}.${String(ms % 1000).padStart(3, '0')}`;
}

function formatBytes(n) {
  if (n < 1024) return `${n} bytes`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KiB`;
  return `${(n / 1024 / 1024).toFixed(1)} MiB`;
}

// ---- address ---------------------------------------------------------------

const src = new URLSearchParams(location.search).get('src');
if (src) {
  $('url').value = src;
  openUrl(src);
}
