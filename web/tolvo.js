// The tolvo codec library in WebAssembly, for browsers, workers and Node.
//
//   const tolvo = await loadTolvo();
//   const decoder = new tolvo.Decoder();
//   for (const piece of pieces) pcm.push(decoder.decode(piece));
//   pcm.push(decoder.decode(new Uint8Array(0), true));
//   decoder.free();
//
// Pieces are Uint8Arrays of any size, down to one byte; each call returns
// what the library delivered for it (a copy, never a view of the module's
// memory, which moves when it grows). A status the library refuses with is
// thrown as a TolvoError whose message is tolvo_status_string's text.

import createTolvoWasm from './tolvo-wasm.js';

export const STATUS = Object.freeze({
  OK: 0,
  END: 1,
  NEED_INPUT: 2,
  NEED_OUTPUT: 3,
  REWIND: 4,
  ERROR_PARAMETER: -1,
  ERROR_NOT_TVO: -2,
  ERROR_HEADER: -3,
  ERROR_CORRUPT: -4,
  ERROR_TRUNCATED: -5,
  ERROR_OUTPUT_TOO_SMALL: -6,
  ERROR_MEMORY: -7,
});

export const FLAGS = Object.freeze({
  STATISTICS: 1,
  PORTABLE_LOOPS: 2,
  REWIND: 4,
  BASELINE_KERNELS: 8,
  TWO_THREADS: 16,
});

export const HEADER_BYTES = 24;
// The PCM length a header holds while an encoder of unknown length runs.
export const UNKNOWN_LENGTH = 0xffffffff;

// The header field tolvo_read_header refused (tolvo_header_field).
export const HEADER_FIELDS = Object.freeze(['none', 'encoder', 'predictor', 'k_history_size', 'frame_size', 'stereo']);

export class TolvoError extends Error {
  constructor(status, message, badField = 'none') {
    super(message);
    this.name = 'TolvoError';
    this.status = status;
    this.code = Object.keys(STATUS).find((k) => STATUS[k] === status) ?? String(status);
    this.badField = badField;
  }
}

// Layout of the structures on wasm32 (module.c checks it when it compiles).
const BUFFER_BYTES = 12; // tolvo_in_buffer and tolvo_out_buffer: pointer, size, pos
const SETTINGS_BYTES = 20; // five 32-bit fields
const HEADER_INFO_BYTES = 44;
const STATISTICS_BYTES = 96;

// Staging areas in the module's memory for every coder: input is copied in
// by at most this much at a time, output taken out by this much.
const IN_BYTES = 64 * 1024;
const OUT_BYTES = 256 * 1024;

// Any ArrayBuffer or view of one, as bytes.
function bytesOf(data) {
  if (data instanceof Uint8Array) return data;
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  throw new TypeError('tolvo.js: input must be a Uint8Array, another view or an ArrayBuffer');
}

const isNode = typeof process === 'object' && typeof process.versions?.node === 'string';

export async function loadTolvo(options = {}) {
  const moduleOptions = {};
  if (options.wasmBinary) {
    moduleOptions.wasmBinary = options.wasmBinary;
  } else if (isNode) {
    // Node reads the file itself: the module's own loader would fetch a
    // file path there.
    const fs = await import('node:fs/promises');
    moduleOptions.wasmBinary = await fs.readFile(new URL('./tolvo-wasm.wasm', import.meta.url));
  }
  const M = await createTolvoWasm(moduleOptions);
  return makeApi(M);
}

function makeApi(M) {
  // Always through M: the views are new after the memory grows.
  const u8 = () => M.HEAPU8;
  const u32 = () => M.HEAPU32;
  const i32 = () => M.HEAP32;
  const u16 = () => M.HEAPU16;

  const statusString = (status) => M.UTF8ToString(M._tolvo_status_string(status));

  function alloc(bytes) {
    const p = M._malloc(bytes);
    if (!p) throw new TolvoError(STATUS.ERROR_MEMORY, statusString(STATUS.ERROR_MEMORY));
    return p;
  }

  function check(status, badField) {
    if (status < 0) throw new TolvoError(status, statusString(status), badField);
    return status;
  }

  function readSettings(p) {
    const a = i32();
    const b = u32();
    return {
      encoder: a[p >> 2],
      predictor: a[(p >> 2) + 1],
      kHistorySize: b[(p >> 2) + 2],
      frameSize: b[(p >> 2) + 3],
      stereo: a[(p >> 2) + 4],
    };
  }

  function writeSettings(p, s) {
    const a = i32();
    const b = u32();
    a[p >> 2] = s.encoder;
    a[(p >> 2) + 1] = s.predictor;
    b[(p >> 2) + 2] = s.kHistorySize;
    b[(p >> 2) + 3] = s.frameSize;
    a[(p >> 2) + 4] = s.stereo;
  }

  function readHeaderInfo(p) {
    const h = u16();
    const w = u32();
    return {
      headerVersion: h[p >> 1],
      encoder: h[(p >> 1) + 1],
      predictor: h[(p >> 1) + 2],
      kHistorySize: h[(p >> 1) + 3],
      pcmBytes: w[(p >> 2) + 2],
      frameSize: w[(p >> 2) + 3],
      stereo: h[(p >> 1) + 8],
      badField: HEADER_FIELDS[w[(p >> 2) + 5]] ?? 'none',
      settings: readSettings(p + 24),
    };
  }

  function defaultSettings() {
    const p = alloc(SETTINGS_BYTES);
    try {
      M._tolvo_default_settings(p);
      return readSettings(p);
    } finally {
      M._free(p);
    }
  }
  const defaults = defaultSettings();

  // Reads the header from the first 24 bytes of a .tvo image.
  function readHeader(bytes) {
    bytes = bytesOf(bytes);
    const p = alloc(HEADER_INFO_BYTES + bytes.length);
    try {
      u8().set(bytes, p + HEADER_INFO_BYTES);
      const st = M._tolvo_read_header(p + HEADER_INFO_BYTES, bytes.length, p);
      const info = readHeaderInfo(p);
      check(st, info.badField);
      return info;
    } finally {
      M._free(p);
    }
  }

  function setBuffer(p, data, size) {
    const w = u32();
    w[p >> 2] = data;
    w[(p >> 2) + 1] = size;
    w[(p >> 2) + 2] = 0;
  }
  const bufferPos = (p) => u32()[(p >> 2) + 2];

  // What the encoder and decoder share: the staging areas and the loop that
  // feeds a piece through them.
  class Coder {
    #step;
    constructor(step) {
      this.#step = step;
      this.ptr = 0;
      this.work = alloc(2 * BUFFER_BYTES + IN_BYTES + OUT_BYTES);
      this.inBuf = this.work;
      this.outBuf = this.work + BUFFER_BYTES;
      this.inData = this.work + 2 * BUFFER_BYTES;
      this.outData = this.inData + IN_BYTES;
      this.done = false;
      this.error = null;
    }

    // Feeds `piece` (a Uint8Array) and returns the bytes it gave. With `end`
    // set, the piece holds the last of the input.
    push(piece, end) {
      piece = bytesOf(piece);
      if (this.error) throw this.error;
      if (!this.ptr) throw new Error('tolvo: coder used after free()');
      if (this.done) return new Uint8Array(0);
      const pieces = [];
      let produced = 0;
      let at = 0;
      try {
        do {
          const n = Math.min(IN_BYTES, piece.length - at);
          u8().set(piece.subarray(at, at + n), this.inData);
          setBuffer(this.inBuf, this.inData, n);
          const last = end && at + n === piece.length;
          for (;;) {
            setBuffer(this.outBuf, this.outData, OUT_BYTES);
            const st = this.#step(this.ptr, this.outBuf, this.inBuf, last ? 1 : 0);
            const got = bufferPos(this.outBuf);
            if (got) {
              pieces.push(u8().slice(this.outData, this.outData + got));
              produced += got;
            }
            check(st);
            if (st === STATUS.END) {
              this.done = true;
              break;
            }
            if (st === STATUS.NEED_INPUT) break;
            if (st !== STATUS.NEED_OUTPUT) throw new TolvoError(st, statusString(st));
          }
          at += n;
        } while (!this.done && at < piece.length);
      } catch (e) {
        this.error = e;
        throw e;
      }
      if (pieces.length === 1) return pieces[0];
      const out = new Uint8Array(produced);
      let o = 0;
      for (const p of pieces) {
        out.set(p, o);
        o += p.length;
      }
      return out;
    }

    statistics(fn) {
      const p = alloc(STATISTICS_BYTES);
      try {
        check(fn(this.ptr, p));
        const v = new DataView(u8().buffer, p, 16);
        return {
          pcmBytes: Number(v.getBigUint64(0, true)),
          streamBytes: Number(v.getBigUint64(8, true)),
        };
      } finally {
        M._free(p);
      }
    }

    release(freeFn) {
      if (this.ptr) freeFn(this.ptr);
      if (this.work) M._free(this.work);
      this.ptr = 0;
      this.work = 0;
    }
  }

  // A streaming decoder: a .tvo image in, PCM data out.
  class Decoder {
    #c;
    constructor({ flags = 0 } = {}) {
      this.#c = new Coder((d, out, inp, end) => M._tolvo_decoder_decompress(d, out, inp, end));
      this.#c.ptr = M._tolvo_decoder_create();
      if (!this.#c.ptr) {
        this.free();
        throw new TolvoError(STATUS.ERROR_MEMORY, statusString(STATUS.ERROR_MEMORY));
      }
      try {
        check(M._tolvo_decoder_begin(this.#c.ptr, flags >>> 0));
      } catch (e) {
        this.free();
        throw e;
      }
    }

    // PCM data for the next piece of the image.
    decode(piece, end = false) {
      try {
        return this.#c.push(piece, end);
      } catch (e) {
        // A refused header names the field.
        if (e instanceof TolvoError && e.status === STATUS.ERROR_HEADER && e.badField === 'none') {
          const p = alloc(HEADER_INFO_BYTES);
          M._tolvo_decoder_header(this.#c.ptr, p);
          e.badField = readHeaderInfo(p).badField;
          M._free(p);
        }
        throw e;
      }
    }

    // True once the last PCM byte has been delivered.
    get done() {
      return this.#c.done;
    }

    // The header once its 24 bytes have arrived, else null; a refused
    // header throws.
    get header() {
      if (!this.#c.ptr) return null;
      const p = alloc(HEADER_INFO_BYTES);
      try {
        const st = M._tolvo_decoder_header(this.#c.ptr, p);
        if (st === STATUS.NEED_INPUT) return null;
        const info = readHeaderInfo(p);
        check(st, info.badField);
        return info;
      } finally {
        M._free(p);
      }
    }

    statistics() {
      return this.#c.statistics((d, p) => M._tolvo_decoder_statistics(d, p));
    }

    free() {
      this.#c.release((d) => M._tolvo_decoder_free(d));
    }
  }

  // A streaming encoder: PCM data in, a .tvo image out. Settings left out
  // are the library's defaults; pcmBytes null means the length is not known
  // ahead (then header() gives the final 24 bytes once done).
  class Encoder {
    #c;
    constructor({ settings = null, pcmBytes = null, flags = 0 } = {}) {
      // The wrapper gives each byte once; rewinding would need the caller's.
      if (flags & FLAGS.REWIND) throw new RangeError('tolvo.js: the encoder cannot rewind its input');
      this.#c = new Coder((e, out, inp, end) => M._tolvo_encoder_compress(e, out, inp, end));
      this.#c.ptr = M._tolvo_encoder_create();
      if (!this.#c.ptr) {
        this.free();
        throw new TolvoError(STATUS.ERROR_MEMORY, statusString(STATUS.ERROR_MEMORY));
      }
      const s = alloc(SETTINGS_BYTES);
      try {
        writeSettings(s, { ...defaults, ...(settings ?? {}) });
        const length = pcmBytes === null ? 0xffffffffffffffffn : BigInt(pcmBytes);
        check(M._tolvo_encoder_begin(this.#c.ptr, s, length, flags >>> 0));
      } catch (e) {
        this.free();
        throw e;
      } finally {
        M._free(s);
      }
    }

    // The image's bytes for the next piece of PCM data.
    encode(piece, end = false) {
      return this.#c.push(piece, end);
    }

    get done() {
      return this.#c.done;
    }

    // The 24 header bytes: final once done; with an unknown length they
    // take the place of the first 24 bytes the encoder gave.
    header() {
      const p = alloc(HEADER_BYTES);
      try {
        check(M._tolvo_encoder_header(this.#c.ptr, p));
        return u8().slice(p, p + HEADER_BYTES);
      } finally {
        M._free(p);
      }
    }

    statistics() {
      return this.#c.statistics((e, p) => M._tolvo_encoder_statistics(e, p));
    }

    free() {
      this.#c.release((e) => M._tolvo_encoder_free(e));
    }
  }

  // One-shot decoding of a whole image, with the length from its header.
  function decompress(tvo) {
    tvo = bytesOf(tvo);
    const info = readHeader(tvo.subarray(0, HEADER_BYTES));
    const src = alloc(Math.max(tvo.length, 1));
    let dst = 0;
    const written = alloc(4);
    try {
      dst = alloc(Math.max(info.pcmBytes, 1));
      u8().set(tvo, src);
      check(M._tolvo_decompress(dst, info.pcmBytes, written, src, tvo.length));
      return u8().slice(dst, dst + u32()[written >> 2]);
    } finally {
      M._free(src);
      if (dst) M._free(dst);
      M._free(written);
    }
  }

  // A whole image from PCM data, through one streaming call.
  function compress(pcm, settings = null) {
    const e = new Encoder({ settings, pcmBytes: pcm.length });
    try {
      return e.encode(pcm, true);
    } finally {
      e.free();
    }
  }

  return {
    version: M.UTF8ToString(M._tolvo_version_string()),
    statusString,
    defaultSettings: () => ({ ...defaults }),
    readHeader,
    Decoder,
    Encoder,
    decompress,
    compress,
    // The size of the module's memory now (it only grows).
    memoryBytes: () => M.HEAPU8.length,
  };
}
