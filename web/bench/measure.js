// Speed of the WebAssembly library on one track, in whatever runs it (Node
// or a browser page): MB/s of PCM data (10^6 bytes a second), one thread,
// the best and the median of `runs` timed runs after one untimed run that
// also checks the results against the native program's files.
//
//   measure(tolvo, pcm, tvo) -> { decode, decodeOneShot, encode }: { best, median }

function summary(seconds, bytes) {
  const rates = seconds.map((s) => bytes / 1e6 / s).sort((a, b) => a - b);
  return { best: rates[rates.length - 1], median: rates[rates.length >> 1] };
}

function same(a, b) {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

// Streams `input` through a coder in pieces of `piece` bytes, as the page
// does with the bytes of a file as they arrive; keeps the output pieces.
function stream(coder, method, input, piece) {
  const out = [];
  for (let at = 0; at < input.length; at += piece) {
    out.push(coder[method](input.subarray(at, at + piece), at + piece >= input.length));
  }
  coder.free();
  return out;
}

function joined(pieces) {
  const out = new Uint8Array(pieces.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of pieces) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

export function measure(tolvo, pcm, tvo, { runs = 7, piece = 64 * 1024 } = {}) {
  const ways = {
    decode: () => stream(new tolvo.Decoder(), 'decode', tvo, piece),
    decodeOneShot: () => [tolvo.decompress(tvo)],
    encode: () => stream(new tolvo.Encoder({ pcmBytes: pcm.length }), 'encode', pcm, piece),
  };
  const result = {};
  for (const [name, run] of Object.entries(ways)) {
    const expected = name === 'encode' ? tvo : pcm;
    if (!same(joined(run()), expected)) throw new Error(`${name}: the output differs from the native program's`);
    const seconds = [];
    for (let r = 0; r < runs; r++) {
      const t0 = performance.now();
      run();
      seconds.push((performance.now() - t0) / 1000);
    }
    result[name] = summary(seconds, pcm.length);
  }
  return result;
}
