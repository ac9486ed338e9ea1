#!/usr/bin/env bash
# gst-launch-1.0 pipelines against the tolvo program, on the recordings and
# on a signal that audiotestsrc makes:
#   - gst-play-1.0 plays each to its end;
#   - filesrc ! decodebin ! wavenc gives the PCM that tolvo -x restores;
#   - wavparse ! tolvoenc gives the program's .tvo under each setting, into
#     a file (header written again at the end) and into a pipe (length from
#     wavparse).
# Failing pipelines are tested in tolvo_gst_test.c: gst-launch-1.0 quits
# its main loop from the thread that posts an error, and an error posted
# before that loop runs is lost, leaving it waiting for ever.
# Usage: gst_launch_test.sh TOLVO_PROGRAM AUDIO_DIR WORK_DIR
set -euo pipefail
program=$1 audio=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

inspect=$(gst-inspect-1.0 tolvo) || { echo "the tolvo plugin does not load"; exit 1; }
grep -q "3 features" <<<"$inspect" || { echo "the tolvo plugin lacks a feature: $inspect"; exit 1; }
# The project's licence and origin, which registries and distributions show.
grep -Eq "^ *License +BSD$" <<<"$inspect" || fail "licence: $(grep License <<<"$inspect")"
grep -Eq "^ *Origin URL +The tolvo project$" <<<"$inspect" || fail "origin: $(grep Origin <<<"$inspect")"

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
  # The library's second thread: the bytes of one.
  "threads2||threads=2"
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
    gst-launch-1.0 -q filesrc location="$input" ! wavparse ! tolvoenc $properties ! \
      filesink location="$dir/file.tvo"
    # shellcheck disable=SC2086
    if ! "$program" $options "$dir/program/$name.wav" >"$dir/program.txt"; then
      # The program gives up on audio whose .tvo outgrows its WAV file;
      # tolvoenc codes it all the same, and it decodes back to the input.
      grep -q "does not compress" "$dir/program.txt" || fail "$name $label: $(cat "$dir/program.txt")"
      gst-launch-1.0 -q filesrc location="$dir/file.tvo" ! decodebin ! wavenc ! \
        filesink location="$dir/decoded.wav"
      same_pcm "$dir/decoded.wav" "$input" || fail "$name $label: tolvoenc's file does not decode back"
      echo "   $name $label: the program gives up on it (it does not compress)"
      rm -rf "$dir"
      continue
    fi
    want=$dir/program/$name.tvo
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
    if [ "$label" = default ]; then
      # The player, with a sink that needs no sound card, to the end.
      gst-play-1.0 --no-interactive --audiosink="fakesink sync=false" "$want" >"$dir/play.txt" 2>&1
      if grep -q ERROR "$dir/play.txt" || ! grep -q "Reached end of play list" "$dir/play.txt"; then
        fail "$name: gst-play-1.0: $(cat "$dir/play.txt")"
      fi
    fi
    rm -rf "$dir"
  done
  echo "ok: $name, ${#settings[@]} settings"
done

rm -rf "$work"
if [ "$failures" -ne 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "all passed"
