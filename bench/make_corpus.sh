#!/usr/bin/env bash
# Build the benchmark corpus: full-length real music tracks as canonical
# 16-bit stereo 44100 Hz WAV files (44-byte header, no metadata chunks).
#
# Usage: bench/make_corpus.sh [--long] [DIR]
#
#   DIR      where the corpus is cached (default: $TOLVO_CORPUS, else
#            $HOME/.cache/tolvo-corpus). Keep it outside the repository.
#   --long   also build the large concatenations concat/concat-30min.wav and
#            concat/concat-60min.wav (about 320 MB and 640 MB).
#
# Layout of DIR:
#   *.wav                      one file per track of the Debian package
#                              singularity-music (Ogg Vorbis, 48 kHz), decoded
#                              and resampled to 44100 Hz by ffmpeg
#   concat/concat-01min.wav    first minute of all tracks played in name order
#   concat/concat-30min.wav    first 30 minutes of the same stream (--long)
#   concat/concat-60min.wav    first 60 minutes of the same stream (--long)
#
# The concatenations are prefixes of one and the same PCM stream, so the
# 1-minute file is the start of the 60-minute one: use them to check that
# speed and memory scale linearly with length.
#
# Missing tools (ffmpeg, flac, wavpack, GNU time, a C compiler) and the music
# package are installed with apt-get. Files already present with a valid
# header are kept, so running the script again only fills in what is missing.
set -euo pipefail

MUSIC_PKG=singularity-music
MUSIC_SRC=/usr/share/games/singularity/music
RATE=44100
CHANNELS=2
FRAME_BYTES=4 # 16-bit stereo

log() { printf 'make_corpus: %s\n' "$*" >&2; }
die() { printf 'make_corpus: error: %s\n' "$*" >&2; exit 1; }

usage() {
    sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"
}

long=0
dir=""
while (($#)); do
    case $1 in
        --long) long=1 ;;
        -h|--help) usage; exit 0 ;;
        --) shift; break ;;
        -*) die "unknown option '$1' (see --help)" ;;
        *) [[ -z $dir ]] || die "only one DIR may be given"; dir=$1 ;;
    esac
    shift
done
if (($#)); then
    [[ -z $dir && $# -eq 1 ]] || die "only one DIR may be given"
    dir=$1
fi
dir=${dir:-${TOLVO_CORPUS:-$HOME/.cache/tolvo-corpus}}

# --- tools -----------------------------------------------------------------

as_root() {
    if ((EUID == 0)); then
        "$@"
    elif command -v sudo >/dev/null 2>&1; then
        sudo "$@"
    else
        die "need root (or sudo) to run: $*"
    fi
}

ensure_packages() {
    local -a want=()
    command -v ffmpeg >/dev/null 2>&1 || want+=(ffmpeg)
    command -v flac >/dev/null 2>&1 || want+=(flac)
    { command -v wavpack && command -v wvunpack; } >/dev/null 2>&1 || want+=(wavpack)
    [[ -x /usr/bin/time ]] || want+=(time)
    command -v cc >/dev/null 2>&1 || want+=(gcc)
    local status
    status=$(dpkg-query -W -f='${Status}' "$MUSIC_PKG" 2>/dev/null || true)
    [[ -d $MUSIC_SRC && $status == *'ok installed'* ]] || want+=("$MUSIC_PKG")
    ((${#want[@]})) || return 0
    command -v apt-get >/dev/null 2>&1 || die "apt-get not found; install by hand: ${want[*]}"
    log "installing: ${want[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${want[@]}" >&2 ||
        die "apt-get install failed for: ${want[*]}"
    [[ -d $MUSIC_SRC ]] || die "$MUSIC_PKG installed but $MUSIC_SRC is missing"
}

# --- WAV header ------------------------------------------------------------

le32() { printf '%02x%02x%02x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)); }

# True when FILE is a 16-bit stereo 44100 Hz PCM WAV whose header is exactly
# the canonical 44 bytes and whose data chunk runs to the end of the file.
wav_is_canonical() {
    local f=$1 size want have
    [[ -f $f ]] || return 1
    size=$(stat -c %s -- "$f")
    ((size >= 44 && (size - 44) % FRAME_BYTES == 0 && size - 8 <= 0xffffffff)) || return 1
    want="52494646$(le32 $((size - 8)))57415645666d7420100000000100$(printf '%02x00' "$CHANNELS")"
    want+="$(le32 "$RATE")$(le32 $((RATE * FRAME_BYTES)))$(printf '%02x00' "$FRAME_BYTES")100064617461$(le32 $((size - 44)))"
    have=$(od -An -v -tx1 -N44 -- "$f" | tr -d ' \n')
    [[ $have == "$want" ]]
}

wav_seconds() { awk -v b="$(($(stat -c %s -- "$1") - 44))" -v r="$((RATE * FRAME_BYTES))" 'BEGIN { printf "%.3f", b / r }'; }

# ffmpeg options that give a canonical 44-byte header and reproducible bytes.
FF_OUT=(-map_metadata -1 -fflags +bitexact -flags:a +bitexact -c:a pcm_s16le -ar "$RATE" -ac "$CHANNELS" -f wav)

# "A New Journey.ogg" -> "a-new-journey"
slug() {
    local s
    s=$(basename -- "$1")
    s=${s%.*}
    s=$(printf '%s' "$s" | tr '[:upper:]' '[:lower:]' | tr -c 'a-z0-9' '-' | tr -s '-')
    s=${s#-}
    printf '%s' "${s%-}"
}

# --- tracks ----------------------------------------------------------------

build_tracks() {
    local -a srcs=()
    local src name out tmp
    mapfile -d '' srcs < <(find "$MUSIC_SRC" -type f -name '*.ogg' -print0 | LC_ALL=C sort -z)
    ((${#srcs[@]})) || die "no .ogg tracks found under $MUSIC_SRC"
    declare -A seen=()
    for src in "${srcs[@]}"; do
        name=$(slug "$src")
        [[ -n $name ]] || die "cannot derive a file name from '$src'"
        [[ -z ${seen[$name]:-} ]] || die "two tracks map to the same name '$name'"
        seen[$name]=1
        out=$dir/$name.wav
        if wav_is_canonical "$out"; then
            log "have  $name.wav"
            continue
        fi
        log "build $name.wav  (from ${src#"$MUSIC_SRC"/})"
        tmp=$out.part
        rm -f -- "$tmp"
        ffmpeg -nostdin -hide_banner -loglevel error -y -i "$src" -map 0:a:0 "${FF_OUT[@]}" "$tmp" ||
            die "ffmpeg failed on '$src'"
        wav_is_canonical "$tmp" || die "ffmpeg did not write a canonical 44-byte WAV header for '$src'"
        mv -f -- "$tmp" "$out"
    done
}

# Write concat/NAME.wav: the first SECONDS of all track WAVs (name order)
# played back to back, exactly SECONDS*44100 frames long.
build_concat() {
    local name=$1 seconds=$2 out tmp need left size take f
    local -a tracks=()
    out=$dir/concat/$name.wav
    if wav_is_canonical "$out" && (($(stat -c %s -- "$out") == seconds * RATE * FRAME_BYTES + 44)); then
        log "have  concat/$name.wav"
        return 0
    fi
    mapfile -d '' tracks < <(find "$dir" -maxdepth 1 -type f -name '*.wav' -print0 | LC_ALL=C sort -z)
    need=$((seconds * RATE * FRAME_BYTES))
    size=0
    for f in "${tracks[@]}"; do size=$((size + $(stat -c %s -- "$f") - 44)); done
    ((size >= need)) || die "tracks hold only $((size / RATE / FRAME_BYTES)) s of audio; $name needs $seconds s"
    log "build concat/$name.wav  ($seconds s)"
    mkdir -p -- "$dir/concat"
    tmp=$out.part
    rm -f -- "$tmp"
    left=$need
    for f in "${tracks[@]}"; do
        ((left > 0)) || break
        size=$(($(stat -c %s -- "$f") - 44))
        take=$((left < size ? left : size))
        # head reads the file itself, so nothing upstream is cut off by a pipe
        head -c $((44 + take)) -- "$f" | tail -c +45
        left=$((left - take))
    done | ffmpeg -nostdin -hide_banner -loglevel error -y \
        -f s16le -ar "$RATE" -ac "$CHANNELS" -i pipe:0 "${FF_OUT[@]}" "$tmp" ||
        die "ffmpeg failed while writing $name"
    if ! wav_is_canonical "$tmp" || (($(stat -c %s -- "$tmp") != need + 44)); then
        die "concat/$name.wav came out with a wrong header or length"
    fi
    mv -f -- "$tmp" "$out"
}

summary() {
    local f total=0 n=0 bytes
    printf '\n| file | duration (s) | bytes |\n| --- | ---: | ---: |\n'
    while IFS= read -r -d '' f; do
        bytes=$(stat -c %s -- "$f")
        total=$((total + bytes)); n=$((n + 1))
        printf '| %s | %s | %s |\n' "${f#"$dir"/}" "$(wav_seconds "$f")" "$bytes"
    done < <(
        find "$dir" -maxdepth 1 -type f -name '*.wav' -print0 | LC_ALL=C sort -z
        [[ ! -d $dir/concat ]] || find "$dir/concat" -maxdepth 1 -type f -name '*.wav' -print0 | LC_ALL=C sort -z
    )
    printf '\n%d files, %s bytes in %s\n' "$n" "$total" "$dir"
}

dir=$(realpath -m -- "$dir")
if repo_root=$(git -C "$(dirname -- "$0")" rev-parse --show-toplevel 2>/dev/null); then
    case $dir/ in
        "$(realpath -m -- "$repo_root")"/*) die "corpus dir $dir is inside the repository $repo_root; pick a dir outside it" ;;
    esac
fi
ensure_packages
mkdir -p -- "$dir"
log "corpus dir: $dir"
build_tracks
build_concat concat-01min 60
if ((long)); then
    build_concat concat-30min 1800
    build_concat concat-60min 3600
fi
summary
