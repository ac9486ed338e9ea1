// WAV files as the tolvo program reads and writes them: 16-bit stereo
// 44100 Hz PCM in, refused with the program's own words otherwise; out, a
// canonical 44-byte header before the data.

export const WAV_HEADER_BYTES = 44;

export class WavError extends Error {
  constructor(message) {
    super(message);
    this.name = 'WavError';
  }
}

const FORMAT_PCM = 1;
const FORMAT_EXTENSIBLE = 0xfffe;
// The sub-format GUID of extensible PCM after its 16-bit format code.
const GUID_TAIL = [0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71];
const FOUR_GIB = 2 ** 32;

const text = (b, at) => String.fromCharCode(b[at], b[at + 1], b[at + 2], b[at + 3]);
const get16 = (b, at) => b[at] | (b[at + 1] << 8);
const get32 = (b, at) => (b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (b[at + 3] << 24)) >>> 0;

// Where the PCM data of a WAV file lies: { dataStart, dataLength } in
// bytes. `source` is a Uint8Array or a Blob (a File), read in small slices
// so that a long file is not read whole for its header. `name` goes into
// the messages that name the file.
export async function parseWav(source, name = 'the file') {
  const size = source instanceof Uint8Array ? source.length : source.size;
  const read = async (at, n) => {
    if (at >= size) return new Uint8Array(0);
    if (source instanceof Uint8Array) return source.subarray(at, Math.min(size, at + n));
    return new Uint8Array(await source.slice(at, Math.min(size, at + n)).arrayBuffer());
  };

  let at = 0;
  const take = async (n) => {
    const b = await read(at, n);
    at += b.length;
    return b.length === n ? b : null;
  };
  // Walks the chunks from `at` to the one named `wanted`; leaves `at` at
  // its length field. Chunks of odd length carry a pad byte.
  const findChunk = async (wanted) => {
    for (;;) {
      const id = await take(4);
      if (!id) return false;
      if (text(id, 0) === wanted) return true;
      const length = await take(4);
      if (!length) return false;
      const n = get32(length, 0);
      at += n + (n & 1);
      if (at > size) return false;
    }
  };

  const riff = await take(12);
  if (!riff || text(riff, 0) !== 'RIFF') throw new WavError('File does not contain a RIFF header!');
  if (text(riff, 8) !== 'WAVE') throw new WavError('File does not contain a WAVE Header!');
  if (!(await findChunk('fmt '))) throw new WavError('Could not find the fmt chunk in the WAV header!');

  const nonPcm = 'WAV file contains non PCM data!';
  const lengthBytes = await take(4);
  const fmtLength = lengthBytes ? get32(lengthBytes, 0) : 0;
  const fmtStart = at;
  const fmt = await read(at, 16);
  const tag = fmt.length >= 2 ? get16(fmt, 0) : -1;
  if (!lengthBytes || fmtLength < 16 || (tag !== FORMAT_PCM && tag !== FORMAT_EXTENSIBLE)) throw new WavError(nonPcm);
  if (fmt.length < 4 || get16(fmt, 2) !== 2)
    throw new WavError('This is a Mono WAV file. Tolvo can only compress stereo files.');
  const rate = fmt.length >= 8 ? get32(fmt, 4) : -1;
  if (rate !== 44100) {
    const shown = fmt.length >= 8 ? rate : 0;
    throw new WavError(`Tolvo can only compress 44100 hz WAV Files. This one is ${shown} hz.`);
  }
  const bits = fmt.length >= 16 ? get16(fmt, 14) : -1;
  if (bits !== 16) {
    const shown = fmt.length >= 16 ? (bits << 16) >> 16 : 0;
    throw new WavError(`Tolvo can only compress 16 bit data files. This one is ${shown} bits.`);
  }
  if (tag === FORMAT_EXTENSIBLE) {
    // cbSize, valid bits, channel mask, then the sub-format GUID.
    const ext = await read(fmtStart + 16, 24);
    if (fmtLength < 40 || ext.length < 24 || get16(ext, 8) !== FORMAT_PCM || GUID_TAIL.some((v, i) => ext[10 + i] !== v))
      throw new WavError(nonPcm);
  }
  at = fmtStart + fmtLength + (fmtLength & 1);

  const noData = 'Could not find the data chunk in the WAV header!';
  if (!(await findChunk('data'))) throw new WavError(noData);
  const dataBytes = await take(4);
  if (!dataBytes) throw new WavError(noData);
  let dataLength = get32(dataBytes, 0);
  const dataStart = at;
  if (dataLength === 0) throw new WavError('WAV file contains NO PCM data!');
  const tooLong = `The PCM data of ${name} is longer than 4 GiB, more than a .tvo file can hold!`;
  if (dataLength === 0xffffffff) {
    // Written into a pipe, the length was never filled in: the data runs
    // to the end of the file.
    const rest = Math.max(0, size - dataStart);
    if (rest >= FOUR_GIB) throw new WavError(tooLong);
    if (rest === 0) throw new WavError('WAV file contains NO PCM data!');
    dataLength = rest;
  } else if (await sizesWrapped(read, size, dataStart, dataLength)) {
    throw new WavError(tooLong);
  }
  return { dataStart, dataLength };
}

// A writer that keeps the sizes of a file of more than 4 GiB modulo 2^32
// declares a data chunk 4 GiB (or a multiple) shorter than its data. Such a
// file leaves at least 4 GiB after the declared data; an ordinary one leaves
// less, or chunks that walk exactly to its end.
async function sizesWrapped(read, size, dataStart, dataLength) {
  let at = dataStart + dataLength + (dataLength & 1);
  if (size < at || size - at < FOUR_GIB) return false;
  for (let chunks = 0; chunks < 64; ++chunks) {
    const chunk = await read(at, 8);
    if (chunk.length < 8) break;
    if (!chunk.subarray(0, 4).every((c) => c >= 0x20 && c <= 0x7e)) break;
    const length = get32(chunk, 4);
    at += 8 + length + (length & 1);
    // The last chunk may lack its pad byte.
    if (at === size || (at === size + 1 && length & 1)) return false;
    if (at > size + 1) break;
  }
  return true;
}

// The canonical header of `dataLength` bytes of 16-bit stereo 44100 Hz PCM.
export function wavHeader(dataLength) {
  const h = new Uint8Array(WAV_HEADER_BYTES);
  const v = new DataView(h.buffer);
  const id = (at, s) => {
    for (let i = 0; i < 4; i++) h[at + i] = s.charCodeAt(i);
  };
  id(0, 'RIFF');
  // Within 36 bytes of 4 GiB the file's length no longer fits: the largest.
  v.setUint32(4, dataLength > 0xffffffff - 36 ? 0xffffffff : dataLength + 36, true);
  id(8, 'WAVE');
  id(12, 'fmt ');
  v.setUint32(16, 16, true);
  v.setUint16(20, 1, true);
  v.setUint16(22, 2, true);
  v.setUint32(24, 44100, true);
  v.setUint32(28, 176400, true);
  v.setUint16(32, 4, true);
  v.setUint16(34, 16, true);
  id(36, 'data');
  v.setUint32(40, dataLength, true);
  return h;
}
