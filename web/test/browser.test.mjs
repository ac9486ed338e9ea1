// The page in headless Chromium, served from 127.0.0.1 as any static
// server would: what it shows and saves against the native program.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { pathToFileURL } from 'node:url';

import puppeteer from 'puppeteer-core';

import { PAGE_DIR, md5sum, native, nativePair, recordings, serve, tempDir } from './support.mjs';

const CHROMIUM = process.env.TOLVO_CHROMIUM ?? '/usr/bin/chromium';
const { loadTolvo, STATUS } = await import(pathToFileURL(path.join(PAGE_DIR, 'tolvo.js')));
const tolvo = await loadTolvo();

let dir; // the files the server gives under /files/
let downloads;
let server;
let browser;
let context;
const pairs = {};

before(async () => {
  dir = tempDir('browser');
  downloads = tempDir('downloads');
  for (const name of recordings()) pairs[name] = nativePair(dir, name);
  server = await serve({ '/': PAGE_DIR, '/files/': dir });
  browser = await puppeteer.launch({ executablePath: CHROMIUM, headless: true, args: ['--no-sandbox'] });
  context = await browser.createBrowserContext({ downloadBehavior: { policy: 'allow', downloadPath: downloads } });
});

after(async () => {
  await browser?.close();
  await server?.close();
  for (const d of [dir, downloads]) if (d) fs.rmSync(d, { recursive: true, force: true });
});

// A fresh page; it records the page's uncaught errors and every address it
// asks for, which must all be the server's.
async function open(query = '') {
  const page = await context.newPage();
  page.errors = [];
  page.foreign = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  page.on('request', (r) => {
    const url = r.url();
    if (!url.startsWith(server.url) && !/^(data|blob):/.test(url)) page.foreign.push(url);
  });
  await page.setViewport({ width: 1000, height: 800 });
  await page.goto(`${server.url}/index.html${query}`);
  await page.waitForFunction(() => document.body.dataset.state !== 'starting');
  return page;
}

async function settled(page) {
  await page.waitForFunction(() => ['decoded', 'encoded', 'error'].includes(document.body.dataset.state));
  return page.evaluate(() => document.body.dataset.state);
}

const text = (page, selector) => page.$eval(selector, (e) => e.textContent);

async function close(page) {
  assert.deepEqual(page.errors, [], 'uncaught errors on the page');
  assert.deepEqual(page.foreign, [], 'addresses outside the server');
  await page.close();
}

// Clicks a save button and returns the file it saved, once complete.
async function saved(page, button, name) {
  const file = path.join(downloads, name);
  fs.rmSync(file, { force: true });
  await page.click(button);
  for (;;) {
    if (fs.existsSync(file) && !fs.existsSync(`${file}.crdownload`)) return fs.readFileSync(file);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// The file as a drop on the page would give it.
async function drop(page, url, name) {
  await page.evaluate(
    async (url, name) => {
      const bytes = await (await fetch(url)).arrayBuffer();
      const transfer = new DataTransfer();
      transfer.items.add(new File([bytes], name));
      document.querySelector('#drop').dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true }));
    },
    url,
    name,
  );
}

async function checkDecoded(page, name) {
  assert.equal(await settled(page), 'decoded', await text(page, '#error'));
  const tvo = pairs[name].tvo;
  const restored = native(['-s', tvo]);
  assert.equal(await text(page, '#info-md5'), md5sum(restored.subarray(44)), 'MD5 of the PCM data');
  const pcmBytes = restored.length - 44;
  assert.equal(await text(page, '#info-pcm-bytes'), `${pcmBytes} bytes`);
  assert.equal(await text(page, '#info-frames'), String(pcmBytes / 4));
  assert.equal(await text(page, '#info-tvo-bytes'), `${fs.statSync(tvo).size} bytes`);
  const h = tolvo.readHeader(fs.readFileSync(tvo));
  assert.equal(await text(page, '#info-encoder'), `${h.settings.encoder}: one K per channel, window of estimates`);
  assert.equal(await text(page, '#info-frame-size'), String(h.settings.frameSize));
  assert.equal(await text(page, '#duration'), await text(page, '#info-duration'));
  return restored;
}

describe('decoding', () => {
  for (const name of recordings()) {
    test(`${name}: ?src= opens it at once; the MD5 and the saved WAV are the program's`, async () => {
      const tvoName = name.replace(/\.wav$/, '.tvo');
      const page = await open(`?src=${encodeURIComponent(`/files/${tvoName}`)}`);
      const restored = await checkDecoded(page, name);
      assert.ok((await saved(page, '#save-wav', name)).equals(restored), 'the saved WAV differs from tolvo -s');
      await close(page);
    });
  }

  test('a chosen file, a dropped file and a typed address decode alike', async () => {
    const name = 'bass_voxy_c.wav';
    const tvoName = 'bass_voxy_c.tvo';
    const page = await open();
    const input = await page.$('#file');
    await input.uploadFile(pairs[name].tvo);
    await checkDecoded(page, name);
    await drop(page, `/files/${tvoName}`, tvoName);
    await checkDecoded(page, name);
    // An address relative to the page, as ?src= takes it too.
    await page.type('#url', `/files/${tvoName}`);
    await page.click('#open-url');
    await checkDecoded(page, name);
    await close(page);
  });

  test('a file opened while another decodes: only the later one shows', async () => {
    const page = await open('?src=/files/vinyl_hiss.tvo');
    await drop(page, '/files/guit_em9.tvo', 'guit_em9.tvo');
    // The first result the page shows once it has both.
    const shown = await page.waitForFunction(() =>
      document.body.dataset.state === 'decoded' && document.querySelector('#info-md5').textContent,
    );
    assert.equal(await shown.jsonValue(), md5sum(pairs['guit_em9.wav'].pcm));
    assert.equal(await text(page, '#name'), 'guit_em9.tvo');
    await close(page);
  });
});

describe("damaged files: the library's message on the page", () => {
  const source = 'guit_em9.wav';
  const cases = [
    ['truncated to half', (b) => b.subarray(0, b.length >> 1), STATUS.ERROR_TRUNCATED],
    ['truncated inside the header', (b) => b.subarray(0, 10), STATUS.ERROR_TRUNCATED],
    ['without its closing word', (b) => b.subarray(0, b.length - 4), STATUS.ERROR_TRUNCATED],
    ['a bit flipped in the magic', (b) => ((b[2] ^= 0x10), b), STATUS.ERROR_NOT_TVO],
    ['a bit flipped in the encoder field', (b) => ((b[6] ^= 0x40), b), STATUS.ERROR_HEADER],
    ['a bit flipped in the predictor field', (b) => ((b[8] ^= 0x01), (b[9] ^= 0x01), b), STATUS.ERROR_HEADER],
    ['no .tvo file at all', () => Buffer.from('just some text, not audio\n'), STATUS.ERROR_NOT_TVO],
  ];
  for (const [label, damage, status] of cases) {
    test(label, async () => {
      const name = `damaged-${label.replace(/\W+/g, '-')}.tvo`;
      fs.writeFileSync(path.join(dir, name), damage(Buffer.from(fs.readFileSync(pairs[source].tvo))));
      const page = await open(`?src=/files/${name}`);
      assert.equal(await settled(page), 'error');
      const message = await text(page, '#error');
      assert.ok(message.includes(tolvo.statusString(status)), message);
      assert.ok(await page.$eval('#error', (e) => !e.hidden && e.offsetHeight > 0), 'the message is shown');
      await close(page);
    });
  }

  test('an address that does not exist', async () => {
    const page = await open('?src=/files/none.tvo');
    assert.equal(await settled(page), 'error');
    assert.match(await text(page, '#error'), /404/);
    await close(page);
  });
});

describe('compressing a WAV file', () => {
  // The form's fields and the program's options that set the same.
  const cases = [
    ['the defaults', {}, []],
    [
      'chosen settings',
      { '#set-encoder': '2', '#set-predictor': '3', '#set-k-history': '8', '#set-frame-size': '4096', '#set-stereo': false },
      ['-en', '2', '-pr', '2', '-kh', '8', '-fr', '4096', '-ns'],
    ],
    ['encoder 1, order 1, small frames', { '#set-encoder': '1', '#set-predictor': '2', '#set-frame-size': '64' }, ['-en', '1', '-pr', '1', '-fr', '64']],
  ];
  for (const [label, form, args] of cases) {
    test(`${label}: the page's .tvo is the program's, byte for byte`, async () => {
      const name = 'guit_em9.wav';
      const sub = tempDir('settings');
      const expected = fs.readFileSync(nativePair(sub, name, args).tvo);
      fs.rmSync(sub, { recursive: true });
      const page = await open();
      await page.click('#settings summary');
      for (const [field, value] of Object.entries(form)) {
        if (typeof value === 'boolean') {
          if ((await page.$eval(field, (e) => e.checked)) !== value) await page.click(field);
        } else if (await page.$eval(field, (e) => e.tagName === 'SELECT')) {
          await page.select(field, value);
        } else {
          await page.$eval(field, (e) => (e.value = ''));
          await page.type(field, value);
        }
      }
      await (await page.$('#file')).uploadFile(pairs[name].wav);
      assert.equal(await settled(page), 'encoded', await text(page, '#error'));
      assert.equal(await text(page, '#info-md5'), md5sum(pairs[name].pcm));
      const tvo = await saved(page, '#save-tvo', name.replace(/\.wav$/, '.tvo'));
      assert.ok(tvo.equals(expected), `differs from tolvo -c ${args.join(' ')}`);
      await close(page);
    });
  }

  test("a setting out of range: the library's refusal", async () => {
    const page = await open();
    await page.click('#settings summary');
    await page.$eval('#set-k-history', (e) => (e.value = ''));
    await page.type('#set-k-history', '0');
    await (await page.$('#file')).uploadFile(pairs['perc_bell.wav'].wav);
    assert.equal(await settled(page), 'error');
    const message = await text(page, '#error');
    assert.ok(message.includes(tolvo.statusString(STATUS.ERROR_PARAMETER)), message);
    // The defaults come back from the library.
    await page.click('#set-defaults');
    assert.equal(await page.$eval('#set-k-history', (e) => e.value), String(tolvo.defaultSettings().kHistorySize));
    await close(page);
  });

  test("a WAV the program refuses: the program's words", async () => {
    const wav = Buffer.from(fs.readFileSync(pairs['perc_bell.wav'].wav));
    wav.writeUInt16LE(1, 22); // one channel
    const file = path.join(dir, 'mono.wav');
    fs.writeFileSync(file, wav);
    const page = await open();
    await (await page.$('#file')).uploadFile(file);
    assert.equal(await settled(page), 'error');
    assert.match(await text(page, '#error'), /This is a Mono WAV file\. Tolvo can only compress stereo files\./);
    await close(page);
  });
});

describe('playing', () => {
  test('play, pause, and seeking by a click on the waveform', async () => {
    const page = await open('?src=/files/misc_cineboom.tvo');
    assert.equal(await settled(page), 'decoded');
    const duration = pairs['misc_cineboom.wav'].pcm.length / 4 / 44100;
    const seconds = async () => {
      const [m, s] = (await text(page, '#position')).split(':');
      return Number(m) * 60 + Number(s);
    };
    await page.click('#play');
    await page.waitForFunction(() => document.body.dataset.playing === 'true');
    // The position follows the audio clock.
    await page.waitForFunction(() => document.querySelector('#position').textContent !== '0:00.000');
    await page.click('#play');
    await page.waitForFunction(() => document.body.dataset.playing === 'false');
    const paused = await seconds();
    assert.ok(paused > 0 && paused < duration, `paused at ${paused}`);
    await new Promise((r) => setTimeout(r, 100));
    assert.equal(await seconds(), paused, 'paused means still');

    // A click three quarters of the way along, paused: the position goes
    // there, to within a pixel.
    const box = await (await page.$('#waveform')).boundingBox();
    await page.mouse.click(box.x + box.width * 0.75, box.y + box.height / 2);
    const sought = await seconds();
    assert.ok(Math.abs(sought - 0.75 * duration) <= duration / box.width + 0.001, `sought to ${sought}`);
    assert.equal(await page.evaluate(() => document.body.dataset.playing), 'false');

    // Playing goes on from there; a click while playing goes on playing.
    await page.click('#play');
    await page.waitForFunction((from) => {
      const [m, s] = document.querySelector('#position').textContent.split(':');
      return Number(m) * 60 + Number(s) > from;
    }, {}, sought);
    await page.mouse.click(box.x + box.width * 0.1, box.y + box.height / 2);
    assert.equal(await page.evaluate(() => document.body.dataset.playing), 'true');
    assert.ok((await seconds()) < 0.5 * duration, 'back to the first tenth');
    await close(page);
  });
});
