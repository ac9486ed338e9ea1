// The page's MD5 against the RFC 1321 test suite and md5sum.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { pathToFileURL } from 'node:url';

import { PAGE_DIR, RECORDINGS, md5sum, recordings } from './support.mjs';

const { Md5, md5Hex } = await import(pathToFileURL(path.join(PAGE_DIR, 'md5.js')));

describe('RFC 1321 test suite', () => {
  const vectors = [
    ['', 'd41d8cd98f00b204e9800998ecf8427e'],
    ['a', '0cc175b9c0f1b6a831c399e269772661'],
    ['abc', '900150983cd24fb0d6963f7d28e17f72'],
    ['message digest', 'f96b697d7cb7938d525a2f31aaf161d0'],
    ['abcdefghijklmnopqrstuvwxyz', 'c3fcd3d76192e4007dfb496cca67e13b'],
    ['ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789', 'd174ab98d277d9f5a5611c2c9f419d9f'],
    ['1234567890'.repeat(8), '57edf4a22be3c955ac49da2e2107b67a'],
  ];
  for (const [input, digest] of vectors) {
    test(JSON.stringify(input), () => assert.equal(md5Hex(new TextEncoder().encode(input)), digest));
  }
});

test('lengths around the 64-byte block and its padding, against md5sum', () => {
  const bytes = Uint8Array.from({ length: 300 }, (_, i) => (i * 151 + 7) & 255);
  for (const n of [1, 54, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 300]) {
    assert.equal(md5Hex(bytes.subarray(0, n)), md5sum(bytes.subarray(0, n)), `${n} bytes`);
  }
});

describe('the PCM data of the recordings, in pieces, against md5sum', () => {
  for (const name of recordings()) {
    test(name, () => {
      const data = fs.readFileSync(path.join(RECORDINGS, name)).subarray(44);
      const expected = md5sum(data);
      assert.equal(md5Hex(data), expected, 'one piece');
      const h = new Md5();
      // Pieces that start and end anywhere in a block.
      const sizes = [1, 63, 2, 64, 1000, 65536, 7];
      for (let at = 0, i = 0; at < data.length; at += sizes[i++ % sizes.length]) {
        h.update(data.subarray(at, at + sizes[i % sizes.length]));
      }
      assert.equal(h.hex(), expected, 'in pieces');
    });
  }
});
