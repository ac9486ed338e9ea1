// tolvo.js, the library's WebAssembly build as the page ships it, against
// the native program on the recordings, and at the edges of streaming.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { pathToFileURL } from 'node:url';

import { PAGE_DIR, native, nativePair, recordings, tempDir } from './support.mjs';

const { loadTolvo, STATUS, TolvoError, UNKNOWN_LENGTH, HEADER_BYTES } = await import(
  pathToFileURL(path.join(PAGE_DIR, 'tolvo.js'))
);
const tolvo = await loadTolvo();

// Feeds `bytes` to a coder in pieces of `size` (or of the sizes in turn,
// given an array), the last one with the end flag; returns all it gave.
function stream(coder, bytes, size, method) {
  const sizes = Array.isArray(size) ? size : [size];
  const out = [];
  let at = 0;
  for (let i = 0; at < bytes.length; i++) {
    const n = sizes[i % sizes.length];
    out.push(coder[method](bytes.subarray(at, at + n), at + n >= bytes.length));
    at += n;
  }
  if (!coder.done) out.push(coder[method](new Uint8Array(0), true));
  return Buffer.concat(out);
}
const decodeIn = (tvo, size) => {
  const d = new tolvo.Decoder();
  try {
    return stream(d, tvo, size, 'decode');
  } finally {
    d.free();
  }
};
const encodeIn = (pcm, size, options = { pcmBytes: pcm.length }) => {
  const e = new tolvo.Encoder(options);
  try {
    return stream(e, pcm, size, 'encode');
  } finally {
    e.free();
  }
};

function assertError(fn, status) {
  assert.throws(fn, (e) => {
    assert.ok(e instanceof TolvoError, `${e}`);
    assert.equal(e.status, status);
    assert.equal(e.message, tolvo.statusString(status));
    return true;
  });
}

let dir;
const pairs = {};
before(() => {
  dir = tempDir('module');
  for (const name of recordings()) pairs[name] = nativePair(dir, name);
});
after(() => fs.rmSync(dir, { recursive: true, force: true }));

describe('the recordings, against the native program', () => {
  for (const name of recordings()) {
    test(name, () => {
      const { tvo, pcm } = pairs[name];
      const image = fs.readFileSync(tvo);
      assert.ok(encodeIn(pcm, 64 * 1024).equals(image), 'streaming encode differs from tolvo -c');
      assert.ok(Buffer.from(tolvo.compress(pcm)).equals(image), 'compress differs from tolvo -c');
      assert.ok(decodeIn(image, 64 * 1024).equals(pcm), 'streaming decode differs from the WAV');
      assert.ok(Buffer.from(tolvo.decompress(image)).equals(pcm), 'decompress differs from the WAV');
    });
  }
});

describe('pieces of any size', () => {
  // Sizes around the 64 KiB the module copies in at a time; a whole file
  // in one piece also gives more than its 256 KiB of output at a time.
  const cases = [
    ['one byte', 1],
    ['odd sizes', [3, 1, 4093, 24, 65537]],
    ['the staging area exactly', 64 * 1024],
    ['one piece', Infinity],
  ];
  for (const [label, size] of cases) {
    test(label, () => {
      const { tvo, pcm } = pairs['loop_breakbeat.wav'];
      const image = fs.readFileSync(tvo);
      assert.ok(decodeIn(image, size).equals(pcm), 'decode');
      assert.ok(encodeIn(pcm, size).equals(image), 'encode');
    });
  }

  test('the header is known once its 24 bytes have arrived, not before', () => {
    const image = fs.readFileSync(pairs['guit_em9.wav'].tvo);
    const d = new tolvo.Decoder();
    for (let i = 0; i < HEADER_BYTES - 1; i++) assert.equal(d.decode(image.subarray(i, i + 1)).length, 0);
    assert.equal(d.header, null);
    d.decode(image.subarray(HEADER_BYTES - 1, HEADER_BYTES));
    assert.deepEqual(d.header, tolvo.readHeader(image));
    assert.equal(d.header.pcmBytes, pairs['guit_em9.wav'].pcm.length);
    // The rest as an ArrayBuffer: any kind of bytes will do.
    const rest = image.buffer.slice(image.byteOffset + HEADER_BYTES, image.byteOffset + image.length);
    assert.equal(d.decode(rest, true).length, pairs['guit_em9.wav'].pcm.length);
    assert.deepEqual(d.statistics(), { pcmBytes: pairs['guit_em9.wav'].pcm.length, streamBytes: image.length });
    d.free();
  });
});

describe('truncated input', () => {
  const cuts = [
    ['empty', () => 0],
    ['inside the header', () => 23],
    ['the header alone', () => 24],
    ['half the stream', (n) => n >> 1],
    ['without the closing word', (n) => n - 4],
    ['one byte short', (n) => n - 1],
  ];
  for (const [label, cut] of cuts) {
    test(label, () => {
      const image = fs.readFileSync(pairs['ambi_piano.wav'].tvo);
      const real = pairs['ambi_piano.wav'].pcm;
      const part = image.subarray(0, cut(image.length));
      const d = new tolvo.Decoder();
      // Without the end the decoder waits; what it gave is the PCM so far.
      const given = Buffer.from(d.decode(part));
      assert.equal(d.done, false);
      assert.ok(given.equals(real.subarray(0, given.length)), 'a prefix of the PCM data');
      assertError(() => d.decode(new Uint8Array(0), true), STATUS.ERROR_TRUNCATED);
      // The error stays until the object is begun anew.
      assertError(() => d.decode(image.subarray(part.length), true), STATUS.ERROR_TRUNCATED);
      d.free();
      assertError(() => decodeIn(part, 1), STATUS.ERROR_TRUNCATED);
    });
  }

  test('PCM data ending before the length the encoder was begun with', () => {
    const real = pairs['ambi_piano.wav'].pcm;
    const e = new tolvo.Encoder({ pcmBytes: real.length });
    e.encode(real.subarray(0, 100000));
    assertError(() => e.encode(real.subarray(100000, 100001), true), STATUS.ERROR_TRUNCATED);
    e.free();
  });
});

describe('damaged headers', () => {
  const image = () => Buffer.from(fs.readFileSync(pairs['loop_breakbeat.wav'].tvo));
  const cases = [
    ['the magic', (b) => (b[1] ^= 0x04), STATUS.ERROR_NOT_TVO, 'none'],
    ['the encoder', (b) => (b[6] ^= 0x04), STATUS.ERROR_HEADER, 'encoder'],
    ['the predictor', (b) => (b[8] ^= 0x08), STATUS.ERROR_HEADER, 'predictor'],
    ['the K history size', (b) => (b[11] ^= 0x80), STATUS.ERROR_HEADER, 'k_history_size'],
    ['the frame size', (b) => b.writeUInt32LE(32, 16), STATUS.ERROR_HEADER, 'frame_size'],
    ['the stereo flag', (b) => (b[20] ^= 0x02), STATUS.ERROR_HEADER, 'stereo'],
  ];
  for (const [label, damage, status, field] of cases) {
    test(label, () => {
      const b = image();
      damage(b);
      for (const read of [() => tolvo.readHeader(b), () => decodeIn(b, 4096), () => tolvo.decompress(b)]) {
        assertError(read, status);
        assert.throws(read, (e) => e.badField === field);
      }
    });
  }
});

describe('an encoder that is not told the length', () => {
  for (const name of ['loop_breakbeat.wav', 'vinyl_hiss.wav']) {
    test(`${name}: the final header makes the program's image`, () => {
      const { tvo, pcm } = pairs[name];
      const image = fs.readFileSync(tvo);
      const e = new tolvo.Encoder({ pcmBytes: null });
      assert.equal(Buffer.from(e.header()).readUInt32LE(12), UNKNOWN_LENGTH);
      const out = stream(e, pcm, [1, 5000, 65536], 'encode');
      assert.equal(out.readUInt32LE(12), UNKNOWN_LENGTH, 'the stream holds the placeholder');
      assert.ok(out.subarray(HEADER_BYTES).equals(image.subarray(HEADER_BYTES)), 'the bits after the header');
      const header = Buffer.from(e.header());
      assert.deepEqual(e.statistics(), { pcmBytes: pcm.length, streamBytes: image.length });
      e.free();
      assert.ok(header.equals(image.subarray(0, HEADER_BYTES)), 'the final header');
    });
  }
});

describe('refusals', () => {
  const settings = [
    { encoder: 0 },
    { encoder: 4 },
    { predictor: 0 },
    { predictor: 7 },
    { kHistorySize: 0 },
    { kHistorySize: 257 },
    { frameSize: 63 },
    { stereo: 2 },
  ];
  for (const s of settings) {
    test(`settings ${JSON.stringify(s)}`, () => {
      assertError(() => new tolvo.Encoder({ settings: s, pcmBytes: 1000 }), STATUS.ERROR_PARAMETER);
    });
  }

  test('a length past what a header holds', () => {
    assertError(() => new tolvo.Encoder({ pcmBytes: 2 ** 32 }), STATUS.ERROR_PARAMETER);
  });

  test('a freed coder throws instead of touching freed memory', () => {
    const d = new tolvo.Decoder();
    d.free();
    assert.throws(() => d.decode(new Uint8Array(10)), /after free/);
    assert.equal(d.header, null);
  });
});

test('memory grows under a frame held whole, and the results stay exact', () => {
  // Every recording one after another, coded as one frame of the per-frame
  // mode: the encoder holds all of it, more than the module starts with.
  const wav = path.join(dir, 'all.wav');
  const pcm = Buffer.concat(recordings().map((n) => pairs[n].pcm));
  const header = Buffer.from(fs.readFileSync(pairs['loop_breakbeat.wav'].wav).subarray(0, 44));
  header.writeUInt32LE(pcm.length + 36, 4);
  header.writeUInt32LE(pcm.length, 40);
  fs.writeFileSync(wav, Buffer.concat([header, pcm]));
  native(['-c', '-fr', '2147483647', wav]);
  const image = fs.readFileSync(wav.replace(/\.wav$/, '.tvo'));
  const before = tolvo.memoryBytes();
  const out = encodeIn(pcm, 64 * 1024, { pcmBytes: pcm.length, settings: { frameSize: 2147483647 } });
  assert.ok(tolvo.memoryBytes() > before, `memory stayed at ${before} bytes`);
  assert.ok(out.equals(image), 'differs from tolvo -c -fr 2147483647');
  assert.ok(decodeIn(image, 64 * 1024).equals(pcm));
});
