#!/usr/bin/env bash
# Regenerates the seed corpora in fuzz/corpus/ from short clips of the real
# recordings in tests/data and from synthetic signals. The .tvo seeds
# are written by the library (tolvo_compress, through fuzz/seed_encode.cpp)
# under a range of settings.
#
#   fuzz/make_seeds.sh
#
# Builds fuzz_seed_encode in $TOLVO_FUZZ_BUILD (default build/fuzz, the
# build of fuzz/run.sh; configured here when it is not there yet). Needs
# python3 for cutting the clips and assembling headers. The output is
# deterministic, so rerunning it only changes files when the encoder or this
# script changes. fuzz_stream_decode's seeds are not made here: they are a
# share of fuzz_extract's.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TOLVO_FUZZ_BUILD:-$root/build/fuzz}
audio=$root/tests/data
corpus=$root/fuzz/corpus
[ -d "$audio" ] || { echo "no recordings in $audio" >&2; exit 1; }
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DTOLVO_FUZZ=ON -DTOLVO_BUILD_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
fi
cmake --build "$build" --target fuzz_seed_encode > /dev/null
encode=$build/fuzz/fuzz_seed_encode

work=$(mktemp -d "${TMPDIR:-/tmp}/tolvo-seeds.XXXXXX")
trap 'rm -rf "$work"' EXIT
rm -rf "$corpus/fuzz_extract" "$corpus/fuzz_round_trip" "$corpus/fuzz_wav_header"
mkdir -p "$corpus/fuzz_extract" "$corpus/fuzz_round_trip" "$corpus/fuzz_wav_header"

# 1. PCM clips: raw data chunk bytes, named after what they hold.
python3 - "$audio" "$work" <<'EOF'
import math, os, struct, sys
audio, work = sys.argv[1], sys.argv[2]

def data_of(path):
    b = open(path, 'rb').read()
    assert b[12:16] == b'fmt ' and b[36:40] == b'data', path
    n = struct.unpack('<I', b[40:44])[0]
    return b[44:44 + n]

def pcm(values):
    return struct.pack('<%dh' % len(values), *values)

clips = {}
# The first few thousand samples of each recording, of varied lengths.
lengths = {'ambi_piano': 6000, 'bass_voxy_c': 4004, 'guit_em9': 3001, 'loop_amen_full': 8000,
           'loop_breakbeat': 2502, 'misc_cineboom': 4000, 'perc_bell': 5003, 'vinyl_hiss': 6000}
for name, length in lengths.items():
    clips['clip_' + name] = data_of(os.path.join(audio, name + '.wav'))[:length]
# Longer than a long frame (8192 values), for the coding of frames in pieces.
clips['long_amen'] = data_of(os.path.join(audio, 'loop_amen_full.wav'))[:24002]

state = 0x2545F4914F6CDD1D
def rnd():
    global state
    state = (state * 6364136223846793005 + 1442695040888963407) & (2**64 - 1)
    return state >> 48
pairs = 1200
clips['syn_silence'] = pcm([0] * (2 * pairs))
clips['syn_noise_full'] = pcm([rnd() - 32768 for _ in range(2 * pairs)])
sq = []
for i in range(pairs):
    v = 32767 if (i // 3) % 2 else -32768
    sq += [v, -1 - v]
clips['syn_square_opposed'] = pcm(sq)
ramp = []
for i in range(pairs):
    l = -32768 + (i * 97) % 65536
    ramp += [l, 32767 - (i * 97) % 65536]
clips['syn_ramp'] = pcm(ramp)
tone = []
for i in range(pairs):
    tone += [int(20000 * math.sin(i * 0.05)), int(12000 * math.sin(i * 0.031 + 1))]
clips['syn_sine'] = pcm(tone)
clips['syn_dc'] = pcm([-32768, 32767] * pairs)
for n in (1, 2, 3, 5, 7, 1001):
    clips['syn_odd_%d' % n] = bytes((i * 37 + 11) & 0xFF for i in range(n))

for name, data in clips.items():
    open(os.path.join(work, name + '.pcm'), 'wb').write(data)
EOF

# 2. fuzz_extract: .tvo images written by the library, one setting each.
n=0
extract_seed() {  # clip, then the program's names of the settings
    local clip=$1; shift
    local tag
    tag=$(echo "$*" | tr -d ' -')
    n=$((n + 1))
    local base
    base=$(printf '%02d_%s_%s' "$n" "${clip#clip_}" "${tag:-default}")
    "$encode" "$work/$clip.pcm" "$corpus/fuzz_extract/$base.tvo" "$@"
}
extract_seed clip_ambi_piano
extract_seed clip_bass_voxy_c -en 1
extract_seed clip_guit_em9 -en 2 -pr 4
extract_seed clip_loop_amen_full -fr 64
extract_seed clip_loop_breakbeat -pr 0 -ns
extract_seed clip_misc_cineboom -pr 1 -kh 1
extract_seed clip_perc_bell -pr 2 -kh 256 -en 3
extract_seed clip_vinyl_hiss -pr 3 -en 2 -fr 100
extract_seed long_amen -fr 9000
extract_seed long_amen -pr 3 -fr 16384 -en 2
extract_seed clip_ambi_piano -pr 4 -ns -en 1
extract_seed clip_guit_em9 -fr 65 -kh 7
extract_seed syn_silence
extract_seed syn_silence -en 1 -pr 0
extract_seed syn_noise_full -en 2
extract_seed syn_square_opposed -pr 3
extract_seed syn_square_opposed -ns -pr 4
extract_seed syn_ramp -pr 2 -en 1
extract_seed syn_sine -kh 3
extract_seed syn_dc -ns
extract_seed syn_odd_1
extract_seed syn_odd_3 -pr 0
extract_seed syn_odd_5 -en 1
extract_seed syn_odd_1001 -pr 4 -fr 64
extract_seed clip_ambi_piano -fr 100000
extract_seed syn_sine -pr 1 -ns

# Hostile variants of encoder output: header fields no encoder writes, and
# order codes 0 and 5..7 (the first six bits of the stream).
python3 - "$corpus/fuzz_extract" <<'EOF'
import glob, os, struct, sys
out = sys.argv[1]
def load(pattern):
    return bytearray(open(glob.glob(os.path.join(out, pattern))[0], 'rb').read())
def save(name, data):
    open(os.path.join(out, name), 'wb').write(bytes(data))
one_frame = load('*_ambi_piano_fr100000.tvo')   # mode 6, a single frame
framed = load('01_ambi_piano_default.tvo')        # mode 6, frames of 1024
plain = load('*_syn_sine_pr1ns.tvo')              # mode 2, no stereo transform
t = bytearray(one_frame); t[16:20] = struct.pack('<I', 0xFFFFFFFF); save('h1_frame_size_ffffffff.tvo', t)
t = bytearray(framed); t[12:16] = struct.pack('<I', 0xFFFFFFFF); save('h2_data_length_ffffffff.tvo', t)
t = bytearray(framed); t[10:12] = struct.pack('<H', 0); save('h3_k_history_0.tvo', t)
t = bytearray(framed); t[10:12] = struct.pack('<H', 0xFFFF); save('h4_k_history_ffff.tvo', t)
t = bytearray(one_frame); t[27] = (t[27] & 0x03) | (5 << 5) | (7 << 2); save('h5_order_codes_5_7.tvo', t)
t = bytearray(one_frame); t[27] = (t[27] & 0x03); save('h6_order_codes_0_0.tvo', t)
t = bytearray(plain); t[16:20] = struct.pack('<I', 32); t[20:22] = struct.pack('<H', 5); save('h7_stereo_5_frame_32.tvo', t)
t = bytearray(framed); t[16:20] = struct.pack('<I', 1025); save('h8_odd_frame_size.tvo', t)
EOF

# 3. fuzz_round_trip: PCM followed by the 8 option bytes of fuzz_round_trip.cpp
# (encoder, predictor, K history, flags, frame size as a little-endian u32).
# Flags: 1 no stereo transform, 2 length not told, 4 rewind, 8 statistics,
# 16 baseline kernels, 32 portable decoding loops.
round_trip_seed() {  # name, clip, first bytes, frame size code [, PCM bytes]
    python3 - "$work/$2.pcm" "$corpus/fuzz_round_trip/$1" "$3" "$4" "${5:-4096}" <<'EOF'
import struct, sys
pcm = open(sys.argv[1], 'rb').read()[:int(sys.argv[5])]
opts = bytes(int(x, 0) for x in sys.argv[3].split(','))
open(sys.argv[2], 'wb').write(pcm + opts + struct.pack('<I', int(sys.argv[4], 0)))
EOF
}
round_trip_seed 01_piano_defaults clip_ambi_piano 2,5,31,0x00 0x000003C0
round_trip_seed 02_bass_en1_pr0 clip_bass_voxy_c 0,0,31,0x00 0x00000000
round_trip_seed 03_guit_en2_pr4_ns clip_guit_em9 1,4,31,0x01 0x00000100
round_trip_seed 04_amen_untold_length clip_loop_amen_full 2,5,0,0x02 0x40000400
round_trip_seed 05_breakbeat_statistics clip_loop_breakbeat 2,3,255,0x08 0x000001C0
round_trip_seed 06_boom_baseline_kernels clip_misc_cineboom 1,2,7,0x10 0x00000010
round_trip_seed 07_bell_portable_loops clip_perc_bell 0,1,63,0x20 0x00000033
round_trip_seed 08_hiss_untold_statistics clip_vinyl_hiss 2,5,15,0x0A 0x80000002
round_trip_seed 09_amen_long_frame_rewind long_amen 2,5,31,0x04 0xC0004000 24002
round_trip_seed 10_silence_rewind_statistics syn_silence 2,5,31,0x0C 0x000003C0
round_trip_seed 11_noise_ns syn_noise_full 1,0,127,0x01 0x00000040
round_trip_seed 12_square syn_square_opposed 2,3,1,0x00 0x00000000
round_trip_seed 13_square_ns_pr4_baseline_portable syn_square_opposed 0,4,2,0x31 0x000000A0
round_trip_seed 14_ramp_untold_statistics syn_ramp 1,2,31,0x0A 0x40001000
round_trip_seed 15_sine_untold_baseline syn_sine 2,5,99,0x12 0x00000200
round_trip_seed 16_dc syn_dc 0,5,31,0x01 0x00000001
round_trip_seed 17_odd_1 syn_odd_1 2,5,31,0x00 0x000003C0
round_trip_seed 18_odd_3_untold syn_odd_3 1,0,31,0x1A 0x00000000
round_trip_seed 19_odd_1001_untold syn_odd_1001 2,4,31,0x02 0x00000030
round_trip_seed 20_odd_7_long syn_odd_7 2,5,31,0x00 0xFFFFFFFF
round_trip_seed 21_amen_long_frame_pr2 long_amen 1,2,31,0x09 0x80000005 24002
round_trip_seed 22_amen_long_frame_untold long_amen 2,5,31,0x02 0xC0004000 24002
round_trip_seed 23_empty syn_odd_1 2,5,31,0x00 0x000003C0 0

# 4. fuzz_wav_header: headers accepted and refused, with a little data.
python3 - "$work/clip_guit_em9.pcm" "$corpus/fuzz_wav_header" <<'EOF'
import os, struct, sys
data = open(sys.argv[1], 'rb').read()[:64]
out = sys.argv[2]

def chunk(cid, body, declared=None, pad=True):
    c = cid + struct.pack('<I', len(body) if declared is None else declared) + body
    return c + (b'\0' if pad and len(body) % 2 else b'')

def fmt(tag=1, ch=2, rate=44100, bits=16, length=16, ext=None):
    body = struct.pack('<HHIIHH', tag, ch, rate, rate * ch * bits // 8, ch * bits // 8, bits)
    if ext is not None:
        body += ext
    body = body[:length] + b'\0' * max(0, length - len(body))
    return chunk(b'fmt ', body)

guid = bytes([1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71])
ext_pcm = struct.pack('<HHI', 22, 16, 3) + guid
ext_float = struct.pack('<HHI', 22, 32, 3) + bytes([3]) + guid[1:]

def riff(body, form=b'WAVE', riff_id=b'RIFF'):
    return riff_id + struct.pack('<I', len(body) + 4) + form + body

seeds = {
    '01_canonical': riff(fmt() + chunk(b'data', data)),
    '02_extensible': riff(fmt(0xFFFE, length=40, ext=ext_pcm) + chunk(b'data', data)),
    '03_list_before_fmt': riff(chunk(b'LIST', b'INFOISFT\x05\0\0\0tolvo') + fmt() + chunk(b'data', data)),
    '04_fact_odd_before_data': riff(fmt() + chunk(b'fact', b'\x01\x02\x03') + chunk(b'data', data)),
    '05_fmt_18': riff(fmt(length=18) + chunk(b'data', data)),
    '06_length_marker': riff(fmt() + chunk(b'data', data, declared=0xFFFFFFFF)),
    '07_marker_no_data': riff(fmt() + chunk(b'data', b'', declared=0xFFFFFFFF)),
    '08_mono': riff(fmt(ch=1) + chunk(b'data', data)),
    '09_48000': riff(fmt(rate=48000) + chunk(b'data', data)),
    '10_24_bit': riff(fmt(bits=24) + chunk(b'data', data)),
    '11_float_tag': riff(fmt(tag=3, bits=32) + chunk(b'data', data)),
    '12_extensible_float': riff(fmt(0xFFFE, bits=32, length=40, ext=ext_float) + chunk(b'data', data)),
    '13_extensible_short': riff(fmt(0xFFFE, length=24, ext=ext_pcm) + chunk(b'data', data)),
    '14_no_data_chunk': riff(fmt() + chunk(b'LIST', b'INFO')),
    '15_zero_data': riff(fmt() + chunk(b'data', b'')),
    '16_truncated_in_fmt': riff(fmt() + chunk(b'data', data))[:30],
    '17_rifx': riff(fmt() + chunk(b'data', data), riff_id=b'RIFX'),
    '18_avi_form': riff(fmt() + chunk(b'data', data), form=b'AVI '),
    '19_fmt_12': riff(fmt(length=12) + chunk(b'data', data)),
    '20_huge_skip': riff(chunk(b'junk', b'', declared=0xFFFFFFFF, pad=False) + fmt()),
    '21_data_longer_than_file': riff(fmt() + chunk(b'data', data, declared=100000)),
    '22_fmt_odd_41': riff(fmt(0xFFFE, length=41, ext=ext_pcm) + chunk(b'data', data)),
    # Lengths a writer into a pipe leaves unfilled: the data runs to the end.
    '23_unfilled_zero_lengths': b'RIFF' + struct.pack('<I', 0) + b'WAVE' + fmt() + chunk(b'data', data, declared=0),
    '24_unfilled_riff_marker': b'RIFF' + struct.pack('<I', 0xFFFFFFFF) + b'WAVE' + fmt() +
                               chunk(b'data', data, declared=0),
}
for name, content in seeds.items():
    open(os.path.join(out, name + '.wav'), 'wb').write(content)
EOF

du -sh "$corpus"
for d in "$corpus"/*; do echo "$(find "$d" -type f | wc -l) seeds in $d"; done
