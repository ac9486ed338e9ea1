// wav.js reads WAV files as the program does: the same PCM data from the
// same files, and the program's own words for those it refuses.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { pathToFileURL } from 'node:url';

import { PAGE_DIR, RECORDINGS, native, tempDir } from './support.mjs';

const { parseWav, wavHeader, WavError } = await import(pathToFileURL(path.join(PAGE_DIR, 'wav.js')));
const { loadTolvo } = await import(pathToFileURL(path.join(PAGE_DIR, 'tolvo.js')));
const tolvo = await loadTolvo();

// A short piece of a recording: 3000 frames, odd-sized on purpose.
const PCM = fs.readFileSync(path.join(RECORDINGS, 'perc_bell.wav')).subarray(44, 44 + 12001);

const u16 = (v) => {
  const b = Buffer.alloc(2);
  b.writeUInt16LE(v);
  return b;
};
const u32 = (v) => {
  const b = Buffer.alloc(4);
  b.writeUInt32LE(v);
  return b;
};
const chunk = (id, body, length = body.length) =>
  Buffer.concat([Buffer.from(id, 'latin1'), u32(length), body, body.length & 1 ? Buffer.alloc(1) : Buffer.alloc(0)]);
const fmt = ({ tag = 1, channels = 2, rate = 44100, bits = 16, extra = Buffer.alloc(0) } = {}) =>
  chunk(
    'fmt ',
    Buffer.concat([u16(tag), u16(channels), u32(rate), u32((rate * channels * bits) / 8), u16((channels * bits) / 8), u16(bits), extra]),
  );
const extensible = (subFormat) =>
  Buffer.concat([u16(22), u16(16), u32(3), u16(subFormat), Buffer.from('000000001000800000aa00389b71', 'hex')]);
const riff = (...chunks) => {
  const body = Buffer.concat([Buffer.from('WAVE'), ...chunks]);
  return Buffer.concat([Buffer.from('RIFF'), u32(body.length), body]);
};
const data = (pcm = PCM, length = pcm.length) => chunk('data', pcm, length);

let dir;
before(() => {
  dir = tempDir('wav');
});
after(() => fs.rmSync(dir, { recursive: true, force: true }));

// The native program compresses the file; null and what it printed (its
// messages go to standard output) if it refuses.
function nativeCompress(name, bytes) {
  const wav = path.join(dir, `${name}.wav`);
  fs.writeFileSync(wav, bytes);
  try {
    native(['-c', wav]);
    return { image: fs.readFileSync(wav.replace(/\.wav$/, '.tvo')), stderr: '' };
  } catch (e) {
    return { image: null, stderr: e.stdout.toString() + e.stderr.toString() };
  }
}

describe('files the program takes: the same PCM data, the same image', () => {
  const files = [
    ['canonical', () => riff(fmt(), data())],
    ['chunks before and between, one of odd length', () => riff(chunk('LIST', Buffer.alloc(5, 65)), fmt(), chunk('fact', u32(3000)), data())],
    ['a longer fmt chunk', () => riff(fmt({ extra: u16(0) }), data())],
    ['extensible PCM', () => riff(fmt({ tag: 0xfffe, extra: extensible(1) }), data())],
    ['a chunk after the data', () => riff(fmt(), data(), chunk('id3 ', Buffer.alloc(30, 7)))],
    ['the length of a pipe: to the end of the file', () => riff(fmt(), data(PCM, 0xffffffff))],
    ['a data chunk shorter than the RIFF length says', () => riff(fmt(), data(PCM.subarray(0, 4000)), Buffer.alloc(100))],
  ];
  for (const [label, make] of files) {
    test(label, async () => {
      const bytes = make();
      const { image, stderr } = nativeCompress(label.replace(/\W+/g, '_'), bytes);
      assert.ok(image, stderr);
      const { dataStart, dataLength } = await parseWav(new Uint8Array(bytes));
      assert.ok(Buffer.from(tolvo.compress(bytes.subarray(dataStart, dataStart + dataLength))).equals(image));
      // A Blob (a dropped File) reads the same.
      assert.deepEqual(await parseWav(new Blob([bytes])), { dataStart, dataLength });
    });
  }
});

describe("files the program refuses, in the program's words", () => {
  const files = [
    ['not RIFF', () => Buffer.from('RIFX0000WAVE')],
    ['not WAVE', () => Buffer.concat([Buffer.from('RIFF'), u32(4), Buffer.from('AVI ')])],
    ['no fmt chunk', () => riff(data())],
    ['floating point', () => riff(fmt({ tag: 3, bits: 32 }), data())],
    ['mono', () => riff(fmt({ channels: 1 }), data())],
    ['48000 Hz', () => riff(fmt({ rate: 48000 }), data())],
    ['8 bits', () => riff(fmt({ bits: 8 }), data())],
    ['24 bits', () => riff(fmt({ bits: 24 }), data())],
    ['extensible floating point', () => riff(fmt({ tag: 0xfffe, bits: 16, extra: extensible(3) }), data())],
    ['no data chunk', () => riff(fmt(), chunk('LIST', Buffer.alloc(8)))],
    ['no PCM data', () => riff(fmt(), data(Buffer.alloc(0)))],
    ['the file ends in the fmt chunk', () => riff(fmt()).subarray(0, 30)],
  ];
  for (const [label, make] of files) {
    test(label, async () => {
      const bytes = make();
      const { image, stderr } = nativeCompress(label.replace(/\W+/g, '_'), bytes);
      assert.equal(image, null, 'the program took it');
      await assert.rejects(parseWav(new Uint8Array(bytes), 'x.wav'), (e) => {
        assert.ok(e instanceof WavError);
        assert.ok(stderr.includes(e.message), `the program said: ${stderr}`);
        return true;
      });
    });
  }
});

test("the header of a saved WAV is the one the program writes", () => {
  const wav = path.join(dir, 'saved.wav');
  fs.writeFileSync(wav, riff(chunk('LIST', Buffer.alloc(4)), fmt({ extra: u16(0) }), data()));
  native(['-c', '-d', wav]);
  native(['-x', wav.replace(/\.wav$/, '.tvo')]);
  const restored = fs.readFileSync(wav);
  assert.ok(Buffer.from(wavHeader(PCM.length)).equals(restored.subarray(0, 44)));
  assert.ok(restored.subarray(44).equals(PCM));
});
