// MD5 (RFC 1321) over bytes given in pieces, for the checksum of the PCM
// data that the page shows: the same hex digest md5sum prints for a WAV
// file's data bytes.
//
//   const h = new Md5(); h.update(piece); ...; h.hex()

const S = [7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21];
const K = new Int32Array(64);
for (let i = 0; i < 64; i++) K[i] = Math.floor(Math.abs(Math.sin(i + 1)) * 2 ** 32) | 0;

export class Md5 {
  #state = new Int32Array([0x67452301, 0xefcdab89 | 0, 0x98badcfe | 0, 0x10325476]);
  #block = new Uint8Array(64);
  #words = new Int32Array(16);
  #filled = 0; // bytes waiting in #block
  #length = 0; // bytes hashed in all, below 2^53
  #digest = null;

  update(bytes) {
    if (this.#digest) throw new Error('md5: update after digest');
    let at = 0;
    this.#length += bytes.length;
    if (this.#filled) {
      const n = Math.min(64 - this.#filled, bytes.length);
      this.#block.set(bytes.subarray(0, n), this.#filled);
      this.#filled += n;
      at = n;
      if (this.#filled < 64) return this;
      this.#compress(this.#block, 0);
      this.#filled = 0;
    }
    for (; at + 64 <= bytes.length; at += 64) this.#compress(bytes, at);
    if (at < bytes.length) {
      this.#block.set(bytes.subarray(at));
      this.#filled = bytes.length - at;
    }
    return this;
  }

  // The 16-byte digest; the object takes no more input after it.
  digest() {
    if (this.#digest) return this.#digest.slice();
    const bits = this.#length * 8;
    const tail = new Uint8Array(this.#filled < 56 ? 64 : 128);
    tail.set(this.#block.subarray(0, this.#filled));
    tail[this.#filled] = 0x80;
    const v = new DataView(tail.buffer);
    v.setUint32(tail.length - 8, bits >>> 0, true);
    v.setUint32(tail.length - 4, Math.floor(bits / 2 ** 32), true);
    for (let at = 0; at < tail.length; at += 64) this.#compress(tail, at);
    const out = new Uint8Array(16);
    const ov = new DataView(out.buffer);
    for (let i = 0; i < 4; i++) ov.setInt32(4 * i, this.#state[i], true);
    this.#digest = out;
    return out.slice();
  }

  hex() {
    return Array.from(this.digest(), (b) => b.toString(16).padStart(2, '0')).join('');
  }

  #compress(bytes, at) {
    const x = this.#words;
    for (let i = 0; i < 16; i++, at += 4)
      x[i] = bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (bytes[at + 3] << 24);
    const st = this.#state;
    let a = st[0];
    let b = st[1];
    let c = st[2];
    let d = st[3];
    for (let i = 0; i < 64; i++) {
      let f;
      let g;
      if (i < 16) {
        f = (b & c) | (~b & d);
        g = i;
      } else if (i < 32) {
        f = (d & b) | (~d & c);
        g = (5 * i + 1) & 15;
      } else if (i < 48) {
        f = b ^ c ^ d;
        g = (3 * i + 5) & 15;
      } else {
        f = c ^ (b | ~d);
        g = (7 * i) & 15;
      }
      const s = S[((i >> 4) << 2) | (i & 3)];
      const t = (a + f + K[i] + x[g]) | 0;
      a = d;
      d = c;
      c = b;
      b = (b + ((t << s) | (t >>> (32 - s)))) | 0;
    }
    st[0] = (st[0] + a) | 0;
    st[1] = (st[1] + b) | 0;
    st[2] = (st[2] + c) | 0;
    st[3] = (st[3] + d) | 0;
  }
}

export function md5Hex(bytes) {
  return new Md5().update(bytes).hex();
}
