// The WebAssembly library's speed on one track, in Node and in headless
// Chromium (on the page's main thread and in a Web Worker), beside the
// native library's in memory (bench/native_speed.c, built here with cc).
//
//   node bench/run.mjs TRACK.wav [RUNS]
//
// TRACK.wav is a canonical 16-bit stereo 44100 Hz WAV file; the native
// program (build/web-native) compresses it first, and every coder's
// output is checked against that .tvo and the WAV's data before timing.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

import puppeteer from 'puppeteer-core';

import { NATIVE, NATIVE_BUILD, PAGE_DIR, ROOT, serve, tempDir } from '../test/support.mjs';
import { measure } from './measure.js';

const [trackArg, runsArg] = process.argv.slice(2);
if (!trackArg) {
  console.error('usage: node bench/run.mjs TRACK.wav [RUNS]');
  process.exit(2);
}
const runs = Number(runsArg ?? 7);
const here = path.dirname(fileURLToPath(import.meta.url));
const dir = tempDir('bench');
const track = path.join(dir, 'track.wav');
fs.copyFileSync(trackArg, track);
fs.chmodSync(track, 0o644);
execFileSync(NATIVE, ['-c', track]);
const pcm = new Uint8Array(fs.readFileSync(track).subarray(44));
const tvo = new Uint8Array(fs.readFileSync(path.join(dir, 'track.tvo')));
const rows = [];
const add = (where, r) =>
  rows.push([where, r.decode, r.decodeOneShot, r.encode].map((v) => (typeof v === 'string' ? v : `${v.median.toFixed(1)} (${v.best.toFixed(1)})`)));

// The native library, in memory, on the same pieces.
const native = path.join(dir, 'native_speed');
const lib = path.join(NATIVE_BUILD, 'lib/libtolvo.a');
execFileSync('cc', ['-O2', '-std=c11', '-Wall', '-Wextra', '-I', path.join(ROOT, 'include'), path.join(here, 'native_speed.c'), lib, '-lstdc++', '-lm', '-lpthread', '-o', native]);
add('native library (g++ -O3, x86-64)', JSON.parse(execFileSync(native, [track, path.join(dir, 'track.tvo'), String(runs)]).toString()));

const { loadTolvo } = await import(pathToFileURL(path.join(PAGE_DIR, 'tolvo.js')));
add(`Node ${process.version}`, measure(await loadTolvo(), pcm, tvo, { runs }));

const server = await serve({ '/': PAGE_DIR, '/bench/': here, '/files/': dir });
const browser = await puppeteer.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox'] });
try {
  const page = await browser.newPage();
  await page.goto(`${server.url}/bench/page.html`);
  const version = await browser.version();
  add(`${version}, main thread`, await page.evaluate((r) => window.benchMain(r), runs));
  add(`${version}, Web Worker`, await page.evaluate((r) => window.benchWorker(r), runs));
} finally {
  await browser.close();
  await server.close();
  fs.rmSync(dir, { recursive: true, force: true });
}

console.log(`${path.basename(trackArg)}: ${pcm.length} bytes of PCM (${(pcm.length / 176400).toFixed(1)} s), .tvo ${tvo.length} bytes; MB/s of PCM, median (best) of ${runs} runs, one thread, pieces of 64 KiB`);
console.log('| where | decode, streaming | decode, one-shot | encode, streaming |');
console.log('| --- | ---: | ---: | ---: |');
for (const r of rows) console.log(`| ${r.join(' | ')} |`);
