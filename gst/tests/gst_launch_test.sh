#!/usr/bin/env bash
# gst-launch-1.0 pipelines against the tolvo program, on the recordings and
# on a signal that audiotestsrc makes:
#   - filesrc ! decodebin ! wavenc gives the PCM that tolvo -x restores;
#   - wavparse ! tolvoenc gives the program's .tvo under each setting, into
#     a file (header written again at the end) and into a pipe (length from
#     wavparse);
#   - audio of unknown length into a pipe, a truncated and a damaged file
#     end with an error message and status 1, not a crash.
# Usage: gst_launch_test.sh TOLVO_PROGRAM AUDIO_DIR WORK_DIR
set -euo pipefail
program=$1 audio=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

gst-inspect-1.0 tolvo | grep -q "3 features" || { echo "the tolvo plugin does not load"; exit 1; }

# label | program options | tolvoenc properties
settings=(
  "default||"
  "en1|-en 1|encoder=single-k"
  "en2-pr2|-en 2 -pr 2|encoder=dual-k predictor=order-2"
  "pr0-ns|-pr 0 -ns|predictor=order-0 stereo=false"
  "pr1-kh1|-pr 1 -kh 1|predictor=order-1 k-history-size=1"
  "pr3-fr64|-pr 3 -fr 64|predictor=order-3 frame-size=64"
  "pr4-kh256|-pr 4 -kh 256|predictor=per-value k-history-size=256"
  "fr4097-ns|-fr 4097 -ns|frame-size=4097 stereo=false"
  "fr1000000|-fr 1000000|frame-size=1000000"
)

inputs=()
if [ -d "$audio" ]; then
  for f in "$audio"/*.wav; do inputs+=("$f"); done
else
  echo "recordings skipped: $audio is absent"
fi
gst-launch-1.0 -q audiotestsrc num-buffers=40 wave=sine freq=441 volume=0.4 ! \
  audio/x-raw,format=S16LE,rate=44100,channels=2 ! wavenc ! \
  filesink location="$work/sine.wav"
inputs+=("$work/sine.wav")

# The PCM data of two WAV files are the same bytes: wavenc's header differs
# from the program's only in the RIFF size (it appends an empty INFO list).
same_pcm() {
  local got=$1 want=$2 length
  length=$(( $(stat -c %s "$want") - 44 ))
  cmp -s -i 36 -n 8 "$got" "$want" && cmp -s -i 44 -n "$length" "$got" "$want"
}

for input in "${inputs[@]}"; do
  name=$(basename "$input" .wav)
  for entry in "${settings[@]}"; do
    IFS='|' read -r label options properties <<<"$entry"
    dir=$work/$name-$label
    mkdir -p "$dir/program" "$dir/extract"
    cp "$input" "$dir/program/$name.wav"
    # shellcheck disable=SC2086
    "$program" $options "$dir/program/$name.wav"
    want=$dir/program/$name.tvo

    # shellcheck disable=SC2086
    gst-launch-1.0 -q filesrc location="$input" ! wavparse ! tolvoenc $properties ! \
      filesink location="$dir/file.tvo"
    cmp -s "$dir/file.tvo" "$want" || fail "$name $label: tolvoenc into a file differs"
    # shellcheck disable=SC2086
    gst-launch-1.0 -q filesrc location="$input" ! wavparse ! tolvoenc $properties ! \
      fdsink fd=1 | cat >"$dir/pipe.tvo"
    cmp -s "$dir/pipe.tvo" "$want" || fail "$name $label: tolvoenc into a pipe differs"

    cp "$want" "$dir/extract/$name.tvo"
    "$program" -x "$dir/extract/$name.tvo"
    gst-launch-1.0 -q filesrc location="$want" ! decodebin ! wavenc ! \
      filesink location="$dir/decoded.wav"
    same_pcm "$dir/decoded.wav" "$dir/extract/$name.wav" ||
      fail "$name $label: decodebin's PCM differs from tolvo -x"
    rm -rf "$dir"
  done
  echo "ok: $name, ${#settings[@]} settings"
done

# Each must fail with status 1 and the message given.
expect_error() {
  local what=$1 message=$2 status=0
  shift 2
  "$@" >"$work/out.txt" 2>&1 || status=$?
  if [ "$status" -ne 1 ]; then
    fail "$what: status $status instead of 1"
  elif ! grep -q "ERROR: from element .*$message" "$work/out.txt"; then
    fail "$what: no error message \"$message\""
  else
    echo "ok: $what: $(grep -m1 'ERROR: from element' "$work/out.txt" | sed 's/.*: //')"
  fi
}
cp "$work/sine.wav" "$work/damaged.wav"
"$program" "$work/damaged.wav"
tvo=$work/damaged.tvo
size=$(stat -c %s "$tvo")
head -c $((size / 2)) "$tvo" >"$work/truncated.tvo"
expect_error "truncated file" "truncated" \
  gst-launch-1.0 filesrc location="$work/truncated.tvo" ! decodebin ! fakesink
# The first stream word, where the first codes of the first frame sit.
printf '\xff' | dd of="$tvo" bs=1 seek=24 conv=notrunc status=none
if cp "$tvo" "$work/extract.tvo" && "$program" -x "$work/extract.tvo" >/dev/null; then
  fail "the damaged file is not refused by the program; pick another byte"
fi
expect_error "damaged file" "stream" \
  gst-launch-1.0 filesrc location="$tvo" ! decodebin ! fakesink
set +o pipefail
expect_error "unknown length into a pipe" "length of the audio is not known" \
  bash -c 'set -o pipefail; gst-launch-1.0 audiotestsrc num-buffers=10 ! \
    audio/x-raw,format=S16LE,rate=44100,channels=2 ! tolvoenc ! fdsink fd=1 | cat >/dev/null'

rm -rf "$work"
if [ "$failures" -ne 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "all passed"
