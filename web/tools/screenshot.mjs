// docs/web.png: the page in headless Chromium with a recording decoded and
// sought to two fifths of the way, paused.
//
//   node tools/screenshot.mjs [RECORDING.wav] [OUT.png]
import fs from 'node:fs';
import path from 'node:path';

import puppeteer from 'puppeteer-core';

import { PAGE_DIR, ROOT, nativePair, serve, tempDir } from '../test/support.mjs';

const name = process.argv[2] ?? 'loop_amen_full.wav';
const out = path.resolve(process.argv[3] ?? path.join(ROOT, 'docs/web.png'));
const dir = tempDir('screenshot');
nativePair(dir, path.basename(name), []);
const server = await serve({ '/': PAGE_DIR, '/files/': dir });
const browser = await puppeteer.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox'] });
try {
  const page = await browser.newPage();
  await page.setViewport({ width: 960, height: 880, deviceScaleFactor: 1 });
  await page.goto(`${server.url}/index.html?src=/files/${path.basename(name, '.wav')}.tvo`);
  await page.waitForFunction(() => ['decoded', 'error'].includes(document.body.dataset.state));
  const box = await (await page.$('#waveform')).boundingBox();
  await page.mouse.click(box.x + box.width * 0.4, box.y + box.height / 2);
  await page.mouse.move(0, 0);
  const height = await page.evaluate(() => document.documentElement.scrollHeight);
  await page.setViewport({ width: 960, height, deviceScaleFactor: 1 });
  await page.screenshot({ path: out });
  console.log(`${out}: ${fs.statSync(out).size} bytes`);
} finally {
  await browser.close();
  await server.close();
  fs.rmSync(dir, { recursive: true, force: true });
}
