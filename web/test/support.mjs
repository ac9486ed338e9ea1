// What the tests share: the paths of the build, the recordings, the native
// program, and a static server on the loopback address.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
// The folder the build puts the page in, and the native program beside it.
export const PAGE_DIR = process.env.TOLVO_WEB_DIR ?? path.join(ROOT, 'build/web');
export const NATIVE_BUILD = path.join(ROOT, 'build/web-native');
// The program where the build puts it (programs/, or the top of the build
// as it once did); the newest if both are there.
export const NATIVE =
  process.env.TOLVO_NATIVE ??
  ['programs/tolvo', 'tolvo']
    .map((f) => path.join(NATIVE_BUILD, f))
    .filter((f) => fs.existsSync(f))
    .sort((a, b) => fs.statSync(b).mtimeMs - fs.statSync(a).mtimeMs)[0] ??
  path.join(NATIVE_BUILD, 'programs/tolvo');
export const RECORDINGS = path.join(ROOT, 'tests/data');

export function recordings() {
  return fs
    .readdirSync(RECORDINGS)
    .filter((f) => f.endsWith('.wav'))
    .sort();
}

export function tempDir(label) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `tolvo-web-${label}-`));
}

// The native program; throws with its messages when it fails.
export function native(args, options = {}) {
  return execFileSync(NATIVE, args, { maxBuffer: 1 << 30, stdio: ['ignore', 'pipe', 'pipe'], ...options });
}

// A recording copied into `dir` (writable) and compressed there by the
// native program with `args`: { wav, tvo, pcm } as paths and the PCM bytes.
export function nativePair(dir, name, args = []) {
  const wav = path.join(dir, name);
  fs.copyFileSync(path.join(RECORDINGS, name), wav);
  fs.chmodSync(wav, 0o644);
  native(['-c', ...args, wav]);
  const tvo = wav.replace(/\.wav$/, '.tvo');
  return { wav, tvo, pcm: fs.readFileSync(wav).subarray(44) };
}

// md5sum's digest of the bytes.
export function md5sum(bytes) {
  return execFileSync('md5sum', { input: bytes }).toString().split(' ')[0];
}

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.mjs': 'text/javascript',
  '.css': 'text/css',
  '.wasm': 'application/wasm',
  '.wav': 'audio/wav',
};

// Serves `routes` ({ '/': dir, '/files/': dir, ... }) on 127.0.0.1, with
// Content-Length, as any static server would. Resolves to { url, close }.
export function serve(routes) {
  const server = http.createServer((req, res) => {
    const urlPath = decodeURIComponent(new URL(req.url, 'http://127.0.0.1').pathname);
    const prefix = Object.keys(routes)
      .sort((a, b) => b.length - a.length)
      .find((p) => urlPath.startsWith(p));
    const file = prefix && path.join(routes[prefix], urlPath.slice(prefix.length) || 'index.html');
    if (!file || !file.startsWith(routes[prefix]) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found');
      return;
    }
    const body = fs.readFileSync(file);
    res.writeHead(200, {
      'Content-Type': TYPES[path.extname(file)] ?? 'application/octet-stream',
      'Content-Length': body.length,
      'Cache-Control': 'no-store',
    });
    res.end(body);
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({
        url: `http://127.0.0.1:${server.address().port}`,
        close: () => new Promise((done) => server.close(done)),
      });
    });
  });
}
