// The page's coding thread: decodes a .tvo file as its bytes arrive, or
// turns a WAV file into a .tvo, and hands the results to the page.
//
// In:  { op: 'open', id, file } or { op: 'open', id, url }, with { name, settings }
// Out: ready, then for each job (by its id) progress, header, and decoded,
//      encoded or error

import { loadTolvo, UNKNOWN_LENGTH } from './tolvo.js';
import { Md5 } from './md5.js';
import { parseWav } from './wav.js';

const ready = loadTolvo();
ready.then(
  (tolvo) => postMessage({ type: 'ready', version: tolvo.version, defaults: tolvo.defaultSettings() }),
  (e) => postMessage({ type: 'error', message: `The codec did not load: ${e.message}` }),
);

// Jobs run one after another: a new file waits for the one before it.
let queue = Promise.resolve();
onmessage = (event) => {
  const job = event.data;
  queue = queue.then(() => run(job));
};

// Every message of a job carries its id, so that the page can tell the
// results of a file it has since left from those of the one it shows.
let jobId = 0;
const post = (message, transfer = []) => postMessage({ ...message, id: jobId }, transfer);

async function run(job) {
  jobId = job.id;
  try {
    const tolvo = await ready;
    const { reader, total } = await openSource(job);
    const first = await readAtLeast(reader, 4);
    const riff = first.length >= 4 && String.fromCharCode(...first.subarray(0, 4)) === 'RIFF';
    if (riff) await encode(tolvo, job, reader, first, total);
    else await decode(tolvo, reader, first, total);
  } catch (e) {
    post({ type: 'error', message: e.message, name: e.name, code: e.code ?? null, badField: e.badField ?? null });
  }
}

async function openSource(job) {
  if (job.file) return { reader: job.file.stream().getReader(), total: job.file.size };
  let response;
  try {
    response = await fetch(job.url);
  } catch (e) {
    throw new Error(`Could not fetch ${job.url}: ${e.message}`);
  }
  if (!response.ok) throw new Error(`Could not fetch ${job.url}: ${response.status} ${response.statusText}`);
  const length = Number(response.headers.get('Content-Length'));
  // A compressed transfer counts other bytes than the body's.
  const encoded = response.headers.get('Content-Encoding');
  return { reader: response.body.getReader(), total: length > 0 && !encoded ? length : 0 };
}

// The first bytes of the source, at least n unless it is shorter.
async function readAtLeast(reader, n) {
  const pieces = [];
  let have = 0;
  while (have < n) {
    const { value, done } = await reader.read();
    if (done) break;
    pieces.push(value);
    have += value.length;
  }
  return concat(pieces, have);
}

function concat(pieces, length) {
  if (pieces.length === 1) return pieces[0];
  const out = new Uint8Array(length);
  let at = 0;
  for (const p of pieces) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

// PCM data collected in one buffer that doubles as it fills, up to the
// length the header gives (a damaged header can claim 4 GiB; the buffer
// grows only with what the bits really decode to).
class Collector {
  constructor() {
    this.bytes = new Uint8Array(1 << 20);
    this.length = 0;
    this.limit = Infinity;
  }
  push(piece) {
    if (this.length + piece.length > this.bytes.length) {
      let size = this.bytes.length;
      while (size < this.length + piece.length) size *= 2;
      const grown = new Uint8Array(Math.max(this.length + piece.length, Math.min(size, this.limit)));
      grown.set(this.bytes.subarray(0, this.length));
      this.bytes = grown;
    }
    this.bytes.set(piece, this.length);
    this.length += piece.length;
  }
  // The data in a buffer of its own length, to hand over.
  take() {
    return this.length === this.bytes.length ? this.bytes.buffer : this.bytes.slice(0, this.length).buffer;
  }
}

async function decode(tolvo, reader, first, total) {
  const decoder = new tolvo.Decoder();
  const md5 = new Md5();
  const pcm = new Collector();
  let received = 0;
  let header = null;
  const feed = (piece, end) => {
    const out = decoder.decode(piece, end);
    if (out.length) {
      pcm.push(out);
      md5.update(out);
    }
    if (!header && (header = decoder.header)) {
      if (header.pcmBytes !== UNKNOWN_LENGTH) pcm.limit = header.pcmBytes;
      post({ type: 'header', header });
    }
  };
  try {
    let piece = first;
    for (;;) {
      received += piece.length;
      feed(piece, false);
      post({ type: 'progress', received, total });
      if (decoder.done) break;
      const { value, done } = await reader.read();
      if (done) break;
      piece = value;
    }
    // The end of the source: a stream that needs more is truncated.
    if (!decoder.done) feed(new Uint8Array(0), true);
  } finally {
    decoder.free();
    reader.cancel().catch(() => {});
  }
  const buffer = pcm.take();
  post({ type: 'decoded', header, pcm: buffer, md5: md5.hex(), tvoBytes: received }, [buffer]);
}

async function encode(tolvo, job, reader, first, total) {
  const pieces = [first];
  let received = first.length;
  post({ type: 'progress', received, total });
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    pieces.push(value);
    received += value.length;
    post({ type: 'progress', received, total });
  }
  const wav = concat(pieces, received);
  const { dataStart, dataLength } = await parseWav(wav, job.name);
  // Data shorter than the chunk says is the library's to refuse.
  const data = wav.subarray(dataStart, Math.min(wav.length, dataStart + dataLength));
  const encoder = new tolvo.Encoder({ settings: job.settings, pcmBytes: dataLength });
  const md5 = new Md5();
  const out = [];
  let outBytes = 0;
  const step = 1 << 20;
  try {
    for (let at = 0; ; at += step) {
      const piece = data.subarray(at, at + step);
      const last = at + step >= data.length;
      md5.update(piece);
      const tvo = encoder.encode(piece, last);
      out.push(tvo);
      outBytes += tvo.length;
      post({ type: 'progress', received: Math.min(data.length, at + step), total: data.length, encoding: true });
      if (last) break;
    }
  } finally {
    encoder.free();
  }
  const tvo = concat(out, outBytes);
  const tvoBuffer = tvo.byteOffset === 0 && tvo.length === tvo.buffer.byteLength ? tvo.buffer : tvo.slice().buffer;
  const pcm = data.slice().buffer;
  post(
    { type: 'encoded', header: tolvo.readHeader(tvo), tvo: tvoBuffer, pcm, md5: md5.hex(), wavBytes: wav.length },
    [tvoBuffer, pcm],
  );
}
