#!/usr/bin/env bash
# Side-by-side speed and size comparison of tolvo against flac, wavpack and
# a plain cp of the WAV (the I/O floor), on the same files in one run.
#
# Usage: bench/compare.sh [options] [FILES...]
#
#   FILES            canonical 16-bit stereo 44100 Hz WAV files (44-byte header),
#                    as written by bench/make_corpus.sh. Default: the *.wav
#                    tracks in $TOLVO_CORPUS, else $HOME/.cache/tolvo-corpus.
#   --runs N         timed runs of every tool on every file (default 5)
#   --tolvo PATH     tolvo binary (default: build/release/tolvo in the project)
#   --no-tolvo       compare the other tools only
#   --tolvo-also NAME=PATH
#                    also time the tolvo binary PATH, under every tolvo setting
#                    (the default also on two threads),
#                    as the tool NAME (letters, digits, '.', '_', '-'), e.g.
#                    --tolvo-also tolvo-clang=build/clang/tolvo for a build by
#                    another compiler beside the default one; may be repeated
#   --only REGEX     run only the settings whose "tool settings" label matches
#                    the extended REGEX, e.g. 'flac|cp', '^tolvo' or
#                    'tolvo \(default\)|cp' (the default settings show as "(default)")
#   --cpu N|none     pin every timed command to CPU N (default 2) or not at all;
#                    the two-thread rows to CPUs N and N+1
#   --per-file       also print a table per input file
#   --raw FILE       also write every single measurement to FILE (TSV)
#   --plot FILE.png  also draw the table as a PNG with gnuplot (bench/plot.sh):
#                    compression ratio against encode MB/s ("Compressing") and
#                    decode MB/s ("Extracting"), one colour and marker per tool,
#                    each point labelled with its settings, cp as a vertical
#                    line. Needs gnuplot (apt-get install gnuplot-nox); without
#                    it the script stops before measuring anything.
#   --batch N|none   also time the whole batch of FILES at once (default N =
#                    all CPUs the script may use, but at most 7): tolvo -j N
#                    against flac under xargs -P N, each also one file at a
#                    time, all pinned to the same N CPUs (see "Batch" below)
#   --batch-dir DIR  write the batch's files in DIR (a fresh folder made in it
#                    and removed at the end), e.g. on a disk rather than the
#                    RAM disk, where they go by default
#   --batch-only     time the batch only, not every setting file by file
#   -h, --help       show this help
#
# Method. All outputs go to a RAM disk (a fresh folder in /dev/shm, or a tmpfs
# the script mounts when /dev/shm is missing or too small). The inputs are
# read once to warm the page cache, then each one is copied onto the RAM disk
# and every tool reads that same copy. Every setting gets one untimed warm-up
# round trip on a 1-second excerpt first, which also checks that it works.
# Runs go round-robin: run r visits every file, and on each file every
# setting in turn, starting one setting later on every run and file, so no
# tool gets all its runs in a row. Each timed command runs under bench/runtime
# (compiled here with cc: wall time with microsecond resolution, peak RSS of
# the process tree) or, without a C compiler, under /usr/bin/time -f '%e %M'
# (10 ms resolution), pinned to one CPU with taskset.
#
# tolvo runs every setting on one thread (TOLVO_THREADS=1), and its default
# settings once more on two (TOLVO_THREADS=2, pinned to two CPUs): the rows
# "(default), two threads", as a file processed alone on a machine with
# more than one processor goes by default.
#
# tolvo: "tolvo [SETTINGS] song.wav" writes song.tvo beside song.wav; the
# .tvo is then moved into a folder of its own and "tolvo -x song.tvo" writes
# song.wav beside it. Every decoded file, of every tool, is compared with cmp
# against the input, outside the timed part; any difference stops the run.
# The tolvo binary is copied onto the RAM disk first and that copy is timed,
# so a rebuild while the script runs does not change the program measured.
#
# Report (Markdown, on standard output; progress goes to standard error):
#   ratio       compressed bytes / WAV bytes, summed over all files
#   MB/s        PCM throughput: WAV bytes / 1e6 / seconds, where seconds is the
#               sum over files of the median over runs
#   RSS MiB     peak resident set size: per file the median over runs, then
#               the largest over files
#   CPU s       user and system time of all threads, per file the median
#               over runs, summed over files
# followed by tolvo's default throughput relative to flac -0 (encode),
# flac -d (decode), cp and the default settings of every --tolvo-also binary,
# on one thread and on two, and what the second thread gives: wall time and
# CPU time against one thread, and wall time by the sum of each file's
# fastest run (also against flac).
#
# Batch. All FILES in one folder, coded at once as a collection is archived,
# every command pinned to the same N CPUs with taskset: tolvo one file at a
# time on one thread (TOLVO_THREADS=1 tolvo FILES), tolvo -j N FILES, and
# flac -0 / flac -d one process a file under xargs -P 1 and xargs -P N;
# decoding from the .tvo and .flac files the encoders wrote. The outputs go
# beside the inputs and are removed before each run, then everything is
# synced (outside the timed part), so no run pays for another's writeback.
# Runs go round-robin over the commands, one later each run; every decoded
# file is compared with its WAV once. Reported: median wall time, MB/s, CPU
# time, the speed-up from one at a time to N at a time, and tolvo -j N
# against flac at N at a time. Every --tolvo-also binary is timed the same
# way beside tolvo.
set -euo pipefail

script_dir=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)
project_root=$(cd -- "$script_dir/.." && pwd)

log() { printf 'compare: %s\n' "$*" >&2; }
die() { printf 'compare: error: %s\n' "$*" >&2; exit 1; }
usage() { sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"; }

runs=5
tolvo=$project_root/build/release/tolvo
use_tolvo=1
also=()
only=""
cpu=2
per_file=0
raw_out=""
plot_out=""
files=()
batch=""
batch_dir=""
batch_only=0

need_arg() { (($# >= 2)) || die "option $1 needs a value (see --help)"; }
while (($#)); do
    case $1 in
        --runs) need_arg "$@"; runs=$2; shift ;;
        --runs=*) runs=${1#*=} ;;
        --tolvo) need_arg "$@"; tolvo=$2; shift ;;
        --tolvo=*) tolvo=${1#*=} ;;
        --no-tolvo) use_tolvo=0 ;;
        --tolvo-also) need_arg "$@"; also+=("$2"); shift ;;
        --tolvo-also=*) also+=("${1#*=}") ;;
        --only) need_arg "$@"; only=$2; shift ;;
        --only=*) only=${1#*=} ;;
        --cpu) need_arg "$@"; cpu=$2; shift ;;
        --cpu=*) cpu=${1#*=} ;;
        --per-file) per_file=1 ;;
        --raw) need_arg "$@"; raw_out=$2; shift ;;
        --raw=*) raw_out=${1#*=} ;;
        --plot) need_arg "$@"; plot_out=$2; shift ;;
        --plot=*) plot_out=${1#*=} ;;
        --batch) need_arg "$@"; batch=$2; shift ;;
        --batch=*) batch=${1#*=} ;;
        --batch-dir) need_arg "$@"; batch_dir=$2; shift ;;
        --batch-dir=*) batch_dir=${1#*=} ;;
        --batch-only) batch_only=1 ;;
        -h|--help) usage; exit 0 ;;
        --) shift; files+=("$@"); break ;;
        -*) die "unknown option '$1' (see --help)" ;;
        *) files+=("$1") ;;
    esac
    shift
done
[[ $runs =~ ^[1-9][0-9]*$ ]] || die "--runs wants a positive integer, got '$runs'"
[[ $cpu == none || $cpu =~ ^[0-9]+$ ]] || die "--cpu wants a CPU number or 'none', got '$cpu'"
# The CPUs this script may run on, one number a line.
allowed_cpus() {
    taskset -pc $$ 2>/dev/null | sed 's/.*: *//' | tr ',' '\n' |
        awk -F- 'NF == 2 { for (i = $1; i <= $2; i++) print i; next } NF == 1 && $1 != "" { print $1 }'
}
if [[ -z $batch ]]; then
    batch=$(allowed_cpus | wc -l)
    ((batch >= 1)) || batch=$(nproc)
    ((batch <= 7)) || batch=7
fi
[[ $batch == none || $batch =~ ^[1-9][0-9]*$ ]] || die "--batch wants a number of CPUs or 'none', got '$batch'"
[[ $batch != none ]] || ((batch_only == 0)) || die "--batch-only and --batch none leave nothing to time"
if [[ -n $batch_dir ]]; then [[ -d $batch_dir && -w $batch_dir ]] || die "--batch-dir: cannot write into '$batch_dir'"; fi

# --- tools -----------------------------------------------------------------

missing=()
for t in flac wavpack wvunpack cmp awk cp; do
    command -v "$t" >/dev/null 2>&1 || missing+=("$t")
done
((${#missing[@]} == 0)) ||
    die "missing: ${missing[*]} (bench/make_corpus.sh installs them, or: apt-get install flac wavpack)"
if [[ -n $plot_out ]]; then
    command -v gnuplot >/dev/null 2>&1 ||
        die "--plot needs gnuplot, which is not installed (apt-get install gnuplot-nox)"
    [[ -x $script_dir/plot.sh ]] || die "--plot needs $script_dir/plot.sh, which is missing or not executable"
    plot_dir=$(dirname -- "$plot_out")
    [[ -d $plot_dir && -w $plot_dir ]] || die "--plot: cannot write into the folder '$plot_dir'"
    [[ ! -e $plot_out || -w $plot_out ]] || die "--plot: cannot overwrite '$plot_out'"
fi
if ((use_tolvo)); then
    [[ -f $tolvo && -x $tolvo ]] ||
        die "tolvo binary not found or not executable: $tolvo (build it, pass --tolvo PATH, or use --no-tolvo)"
    tolvo=$(cd -- "$(dirname -- "$tolvo")" && pwd)/$(basename -- "$tolvo")
fi
# tolvo binaries by tool name: the default one and every --tolvo-also
declare -A tolvo_bin=()
if ((use_tolvo)); then tolvo_bin[tolvo]=$tolvo; fi
also_names=()
for a in "${also[@]}"; do
    name=${a%%=*} path=${a#*=}
    [[ $a == *=* && $name =~ ^[A-Za-z][A-Za-z0-9._-]*$ ]] ||
        die "--tolvo-also wants NAME=PATH with a NAME of letters, digits, '.', '_' and '-', got '$a'"
    case $name in tolvo|flac|wavpack|cp) die "--tolvo-also: the name '$name' is taken by a tool of the table" ;; esac
    [[ -z ${tolvo_bin[$name]:-} ]] || die "--tolvo-also: the name '$name' is given twice"
    [[ -f $path && -x $path ]] || die "--tolvo-also: tolvo binary not found or not executable: $path"
    tolvo_bin[$name]=$(cd -- "$(dirname -- "$path")" && pwd)/$(basename -- "$path")
    also_names+=("$name")
done

# --- settings to compare ---------------------------------------------------

cfg_tool=()
cfg_set=()
cfg_threads=()
add_cfg() { cfg_tool+=("$1"); cfg_set+=("$2"); cfg_threads+=("${3:-1}"); }
tolvo_settings=("" "-en 1" "-en 2" "-pr 0" "-pr 1" "-pr 2" "-pr 3" "-pr 4" "-kh 256")
if ((use_tolvo)); then
    for s in "${tolvo_settings[@]}"; do add_cfg tolvo "$s"; done
    add_cfg tolvo "" 2
fi
for name in "${also_names[@]}"; do
    for s in "${tolvo_settings[@]}"; do add_cfg "$name" "$s"; done
    add_cfg "$name" "" 2
done
for s in -0 -5 -8; do add_cfg flac "$s"; done
for s in -f "" -h; do add_cfg wavpack "$s"; done
add_cfg cp ""
# The settings as the table shows them: "(default)", "-en 1", "(default), two threads"...
shown() { local s=${cfg_set[$1]:-(default)}; ((cfg_threads[$1] == 1)) || s+=", two threads"; printf '%s' "$s"; }
if [[ -n $only ]]; then
    kt=() ks=() kn=()
    for i in "${!cfg_tool[@]}"; do
        # The label as the table shows it: "tolvo (default)", "flac -5", ...
        if [[ "${cfg_tool[i]} $(shown "$i")" =~ $only ]]; then
            kt+=("${cfg_tool[i]}") ks+=("${cfg_set[i]}") kn+=("${cfg_threads[i]}")
        fi
    done
    cfg_tool=("${kt[@]}") cfg_set=("${ks[@]}") cfg_threads=("${kn[@]}")
fi
ncfg=${#cfg_tool[@]}
((ncfg > 0 || batch_only)) || die "--only '$only' matches no setting"

# --- inputs ----------------------------------------------------------------

le32() { printf '%02x%02x%02x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)); }
# The canonical 44-byte header of a 16-bit stereo 44100 Hz WAV, as hex.
wav_header_hex() {
    printf '52494646%s57415645666d74201000000001000200%s%s04001000' "$(le32 $(($1 + 36)))" "$(le32 44100)" "$(le32 176400)"
    printf '64617461%s' "$(le32 "$1")"
}
wav_is_canonical() {
    local size
    size=$(stat -c %s -- "$1")
    ((size >= 44 && (size - 44) % 4 == 0 && size - 8 <= 0xffffffff)) || return 1
    [[ $(od -An -v -tx1 -N44 -- "$1" | tr -d ' \n') == "$(wav_header_hex $((size - 44)))" ]]
}

if ((${#files[@]} == 0)); then
    corpus=${TOLVO_CORPUS:-$HOME/.cache/tolvo-corpus}
    [[ -d $corpus ]] || die "no FILES given and no corpus at $corpus (run bench/make_corpus.sh first)"
    mapfile -d '' files < <(find "$corpus" -maxdepth 1 -type f -name '*.wav' -print0 | LC_ALL=C sort -z)
    ((${#files[@]})) || die "no .wav files in $corpus (run bench/make_corpus.sh first)"
fi
nfiles=${#files[@]}
wav_bytes=()
total_wav=0
max_wav=0
for f in "${files[@]}"; do
    [[ -f $f && -r $f ]] || die "cannot read input '$f'"
    wav_is_canonical "$f" ||
        die "'$f' is not a 16-bit stereo 44100 Hz WAV with a canonical 44-byte header (make one with bench/make_corpus.sh or ffmpeg -map_metadata -1 -fflags +bitexact -flags:a +bitexact -c:a pcm_s16le -ar 44100 -ac 2)"
    b=$(stat -c %s -- "$f")
    wav_bytes+=("$b")
    total_wav=$((total_wav + b))
    if ((b > max_wav)); then max_wav=$b; fi
done

# --- RAM disk --------------------------------------------------------------

work=""
mounted=""
batch_made=""
cleanup() {
    if [[ -n $batch_made && -d $batch_made ]]; then rm -rf -- "$batch_made"; fi
    if [[ -n $work && -d $work ]]; then rm -rf -- "$work"; fi
    if [[ -n $mounted ]]; then umount -- "$mounted" 2>/dev/null && rmdir -- "$mounted"; fi
    return 0
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# room for the staged input, an encoded file, a moved copy and a decoded file
need_bytes=$((4 * max_wav + 64 * 1024 * 1024))
# the batch on the RAM disk: the inputs, their .tvo and .flac files, and
# the WAV files decoded from both
if [[ $batch != none && -z $batch_dir ]]; then need_bytes=$((need_bytes + 4 * total_wav)); fi
if [[ -d /dev/shm && -w /dev/shm && $(stat -f -c %T /dev/shm) == tmpfs ]] &&
    (($(df -B1 --output=avail /dev/shm | tail -n 1) >= need_bytes)); then
    work=$(mktemp -d /dev/shm/tolvo-bench.XXXXXX)
else
    ((EUID == 0)) || die "/dev/shm is not a tmpfs with $((need_bytes >> 20)) MiB free, and mounting a tmpfs needs root"
    mounted=$(mktemp -d /tmp/tolvo-bench-ram.XXXXXX)
    mount -t tmpfs -o "size=$need_bytes,mode=0700" tolvo-bench "$mounted" || die "cannot mount a tmpfs on $mounted"
    work=$mounted/work
    mkdir -- "$work"
fi
mkdir -p -- "$work/src" "$work/out" "$work/dec" "$work/warm"
# every run uses one copy of the tolvo binary, so a rebuild during the run
# cannot mix two programs in one table
tolvo_path=$tolvo
tree_rev=""
declare -A tolvo_path_of=()
mkdir -- "$work/bin"
for name in "${!tolvo_bin[@]}"; do
    tolvo_path_of[$name]=${tolvo_bin[$name]}
    cp -- "${tolvo_bin[$name]}" "$work/bin/$name"
    tolvo_bin[$name]=$work/bin/$name
done
if ((use_tolvo)); then
    tolvo=$work/bin/tolvo
    # the commit checked out now, when the binary is this project's own build
    if [[ $tolvo_path == "$project_root"/* ]] && tree_rev=$(git -C "$project_root" rev-parse --short HEAD 2>/dev/null); then
        git -C "$project_root" diff --quiet HEAD -- src include CMakeLists.txt 2>/dev/null ||
            tree_rev+=" with uncommitted changes"
    fi
fi
raw=$work/raw.tsv
: >"$raw"

# --- timer and pinning -----------------------------------------------------

timer=()
timer_desc=""
if command -v cc >/dev/null 2>&1 && cc -O2 -o "$work/runtime" "$script_dir/runtime.c" 2>"$work/cc.log"; then
    timer=("$work/runtime" "$work/t")
    timer_desc="bench/runtime.c (CLOCK_MONOTONIC, getrusage RUSAGE_CHILDREN)"
elif [[ -x /usr/bin/time ]]; then
    log "warning: could not compile bench/runtime.c; using /usr/bin/time (10 ms resolution)"
    timer=(/usr/bin/time -f '%e %M %U %S' -o "$work/t")
    timer_desc="/usr/bin/time -f '%e %M %U %S' (10 ms resolution)"
else
    die "need cc (to build bench/runtime.c) or /usr/bin/time (apt-get install gcc time)"
fi

pin=()
pin2=()
pin_desc="none"
if [[ $cpu != none ]]; then
    if command -v taskset >/dev/null 2>&1 && taskset -c "$cpu" true 2>/dev/null; then
        pin=(taskset -c "$cpu")
        pin_desc="taskset -c $cpu"
        if taskset -c "$cpu,$((cpu + 1))" true 2>/dev/null; then
            pin2=(taskset -c "$cpu,$((cpu + 1))")
            pin_desc+=" (two threads: taskset -c $cpu,$((cpu + 1)))"
        else
            log "warning: cannot pin to CPUs $cpu,$((cpu + 1)); the two-thread rows run unpinned"
            pin_desc+=" (two threads: unpinned)"
        fi
    else
        log "warning: cannot pin to CPU $cpu (no taskset, or CPU not available); running unpinned"
        pin_desc="none (CPU $cpu not available)"
    fi
fi
cur_pin=("${pin[@]}")

# measure CFG FILE PHASE RUN CMD...: time CMD and record "secs kib cpu".
measure() {
    local cfg=$1 fx=$2 phase=$3 run=$4
    shift 4
    rm -f -- "$work/t"
    if ! "${cur_pin[@]}" "${timer[@]}" "$@" >/dev/null 2>"$work/cmd.log"; then
        log "command failed: $*"
        sed 's/^/    /' "$work/cmd.log" >&2
        exit 1
    fi
    local secs kib cpu user sys
    read -r secs kib user sys <"$work/t"
    # runtime gives the CPU time in one field, /usr/bin/time as user and system
    cpu=$(awk -v u="$user" -v s="${sys:-0}" 'BEGIN { printf "%.6f", u + s }')
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$cfg" "$fx" "$phase" "$run" "$secs" "$kib" "$cpu" >>"$raw"
}

# round_trip CFG FILE RUN DIR: encode DIR/song.wav with setting CFG, decode,
# check the result, and record times and size (RUN 0 = warm-up, not recorded).
round_trip() {
    local c=$1 fx=$2 run=$3 d=$4 tool=${cfg_tool[$1]} enc dec size what kind bin
    local -a opts=()
    read -ra opts <<<"${cfg_set[c]}"
    local src=$d/song.wav
    rm -rf -- "$work/out" "$work/dec" "${src%.wav}.tvo"
    mkdir -- "$work/out" "$work/dec"
    local m=measure
    ((run > 0)) || m=unmeasured
    cur_pin=("${pin[@]}")
    kind=$tool bin=${tolvo_bin[$tool]:-}
    if [[ -n $bin ]]; then kind=tolvo; fi
    case $kind in
        tolvo)
            local threads=${cfg_threads[c]}
            if ((threads == 2)); then cur_pin=("${pin2[@]}"); fi
            enc=$work/dec/song.tvo dec=$work/dec/song.wav
            $m "$c" "$fx" enc "$run" env TOLVO_THREADS="$threads" "$bin" "${opts[@]}" "$src"
            [[ -f ${src%.wav}.tvo ]] || die "$tool $(shown "$c") did not write ${src%.wav}.tvo"
            mv -- "${src%.wav}.tvo" "$enc"
            $m "$c" "$fx" dec "$run" env TOLVO_THREADS="$threads" "$bin" -x "$enc"
            ;;
        flac)
            enc=$work/out/song.flac dec=$work/out/song.dec.wav
            $m "$c" "$fx" enc "$run" flac "${opts[@]}" -s -f -o "$enc" "$src"
            $m "$c" "$fx" dec "$run" flac -d -s -f -o "$dec" "$enc"
            ;;
        wavpack)
            enc=$work/out/song.wv dec=$work/out/song.dec.wav
            $m "$c" "$fx" enc "$run" wavpack "${opts[@]}" -q -y "$src" -o "$enc"
            $m "$c" "$fx" dec "$run" wvunpack -q -y "$enc" -o "$dec"
            ;;
        cp)
            enc=$work/out/song.wav dec=$enc
            $m "$c" "$fx" enc "$run" cp -- "$src" "$enc"
            ;;
        *) die "internal: unknown tool $tool" ;;
    esac
    [[ -f $enc ]] || die "$tool $(shown "$c") wrote no output"
    [[ -f $dec ]] || die "$tool $(shown "$c") decoded to no file (expected $dec)"
    if ! cmp -s -- "$src" "$dec"; then
        if ((run == 0)); then what="the warm-up excerpt of ${files[0]}"; else what=${files[fx]}; fi
        die "$(label "$c"): decoded output differs from the input $what"
    fi
    if ((run > 0)); then
        size=$(stat -c %s -- "$enc")
        printf '%s\t%s\tsize\t%s\t%s\t0\t0\n' "$c" "$fx" "$run" "$size" >>"$raw"
    fi
}
unmeasured() {
    shift 4
    # the warm-up keeps standard output too, to show why a setting failed
    if ! "$@" >"$work/cmd.log" 2>&1; then
        log "command failed: $*"
        sed 's/^/    /' "$work/cmd.log" >&2
        exit 1
    fi
}

label() { printf '%s %s' "${cfg_tool[$1]}" "$(shown "$1")"; }

# --- run -------------------------------------------------------------------

log "$nfiles file(s), $((total_wav / 1000000)) MB of PCM, $ncfg setting(s), $runs run(s); RAM disk: $work"
log "warming the page cache"
cat -- "${files[@]}" >/dev/null

if ((batch_only == 0)); then
log "warm-up and check: one round trip of every setting on a 1-second excerpt"
{
    printf '%b' "$(wav_header_hex 176400 | sed 's/../\\x&/g')"
    head -c $((44 + 176400)) -- "${files[0]}" | tail -c +45
} >"$work/warm/song.wav"
wav_is_canonical "$work/warm/song.wav" || die "internal: warm-up excerpt has a bad header"
for ((c = 0; c < ncfg; c++)); do round_trip "$c" -1 0 "$work/warm"; done

start=$SECONDS
for ((r = 1; r <= runs; r++)); do
    for ((fx = 0; fx < nfiles; fx++)); do
        log "run $r/$runs, file $((fx + 1))/$nfiles: ${files[fx]##*/}  ($((SECONDS - start)) s elapsed)"
        rm -f -- "$work/src/"*
        cp -- "${files[fx]}" "$work/src/song.wav"
        for ((k = 0; k < ncfg; k++)); do
            round_trip $(((k + r - 1 + fx) % ncfg)) "$fx" "$r" "$work/src"
        done
    done
done
log "done in $((SECONDS - start)) s"

# --- report ----------------------------------------------------------------

cfgs=$work/cfgs.tsv
: >"$cfgs"
for ((c = 0; c < ncfg; c++)); do printf '%s\t%s\t%s\t%s\n' "$c" "${cfg_tool[c]}" "${cfg_set[c]}" "${cfg_threads[c]}" >>"$cfgs"; done
finfo=$work/files.tsv
: >"$finfo"
for ((fx = 0; fx < nfiles; fx++)); do printf '%s\t%s\t%s\n' "$fx" "${files[fx]##*/}" "${wav_bytes[fx]}" >>"$finfo"; done

if [[ -n $raw_out ]]; then
    {
        printf 'tool\tsettings\tthreads\tfile\tphase\trun\tseconds_or_bytes\tmax_rss_kib\tcpu_seconds\n'
        awk -F'\t' -v OFS='\t' 'FILENAME == ARGV[1] { t[$1] = $2; s[$1] = $3; th[$1] = $4; next }
            FILENAME == ARGV[2] { n[$1] = $2; next }
            { print t[$1], s[$1], th[$1], n[$2], $3, $4, $5, $6, $7 }' "$cfgs" "$finfo" "$raw"
    } >"$raw_out"
    log "raw measurements written to $raw_out"
fi

cpu_model=$(awk -F': *' '/^model name/ { print $2; exit }' /proc/cpuinfo 2>/dev/null || true)
audio_s=$(awk -v b="$total_wav" -v n="$nfiles" 'BEGIN { printf "%.1f", (b - 44 * n) / 176400 }')
printf '## tolvo vs flac / wavpack / cp\n\n'
printf -- '- date: %s; host: %s; CPU: %s; kernel: %s\n' "$(date -u '+%Y-%m-%d %H:%M UTC')" "$(uname -n)" "${cpu_model:-unknown}" "$(uname -r)"
printf -- '- files: %d, %s s of audio, %d WAV bytes; runs: %d each, medians reported\n' "$nfiles" "$audio_s" "$total_wav" "$runs"
printf -- '- timing: %s; pinning: %s; outputs on RAM disk %s\n' "$timer_desc" "$pin_desc" "${mounted:-/dev/shm}"
printf -- '- versions: %s; %s' "$(flac --version 2>&1 | head -n 1)" "$(wavpack --version 2>&1 | head -n 1)"
if ((use_tolvo)); then
    printf '; tolvo: %s (sha256 %s, copied before the first run)' "$tolvo_path" "$(sha256sum -- "$tolvo" | cut -c 1-12)"
    if [[ -n $tree_rev ]]; then printf ', tree at %s when the run started' "$tree_rev"; fi
fi
for name in "${also_names[@]}"; do
    printf '; %s: %s (sha256 %s)' "$name" "${tolvo_path_of[$name]}" "$(sha256sum -- "${tolvo_bin[$name]}" | cut -c 1-12)"
done
printf '\n\n'

plot_data=""
if [[ -n $plot_out ]]; then plot_data=$work/plot.tsv; fi
awk -F'\t' -v per_file="$per_file" -v plot_data="$plot_data" -v also="${also_names[*]}" '
function median(vals, cnt,    i, j, v, a) {
    for (i = 1; i <= cnt; i++) a[i] = vals[i]
    for (i = 2; i <= cnt; i++) { v = a[i]; for (j = i - 1; j >= 1 && a[j] > v; j--) a[j + 1] = a[j]; a[j + 1] = v }
    return cnt % 2 ? a[(cnt + 1) / 2] : (a[cnt / 2] + a[cnt / 2 + 1]) / 2
}
function stat(c, f, ph, col,    k, i, vals) {
    k = c SUBSEP f SUBSEP ph
    if (!(k in cnt)) return -1
    for (i = 1; i <= cnt[k]; i++) vals[i] = (col == 5 ? secs[k, i] : col == 6 ? kib[k, i] : cpu[k, i])
    return median(vals, cnt[k])
}
# seconds of the fastest run of config c on file f
function fastest(c, f, ph,    k, i, m) {
    k = c SUBSEP f SUBSEP ph
    if (!(k in cnt)) return -1
    m = secs[k, 1]
    for (i = 2; i <= cnt[k]; i++) if (secs[k, i] < m) m = secs[k, i]
    return m
}
function mbps(bytes, s) { return s > 0 ? sprintf("%.1f", bytes / 1e6 / s) : "n/a" }
# speed of the run that took b seconds relative to the one that took a
function times(a, b, digits) { return a > 0 && b > 0 ? sprintf("%." digits "fx", a / b) : "n/a" }
function mib(k) { return k >= 0 ? sprintf("%.1f", k / 1024) : "n/a" }
function secs_or_na(s) { return s > 0 ? sprintf("%.3f", s) : "n/a" }
function shown(c) { return (set[c] == "" ? "(default)" : set[c]) (thr[c] == 2 ? ", two threads" : "") }
function row(first, c, bytes, comp, es, ds, er, dr, ec, dc) {
    printf "| %s%s | %s | %.4f | %s | %s | %s | %s | %s | %s |\n", first, tool[c], (tool[c] == "cp" ? "WAV onto RAM disk" : shown(c)),
        comp / bytes, mbps(bytes, es), mbps(bytes, ds), mib(er), mib(dr), secs_or_na(ec), secs_or_na(dc)
}
function find(t, s, n,    c) { for (c = 0; c < ncfg; c++) if (tool[c] == t && set[c] == s && thr[c] == n) return c; return -1 }
FILENAME == ARGV[1] { tool[$1] = $2; set[$1] = $3; thr[$1] = $4; ncfg++; next }
FILENAME == ARGV[2] { fname[$1] = $2; fbytes[$1] = $3; total += $3; nfiles++; next }
$3 == "size" { if (!(($1, $2) in size)) size[$1, $2] = $5; else if (size[$1, $2] != $5) unstable[$1] = 1; next }
{ k = $1 SUBSEP $2 SUBSEP $3; cnt[k]++; secs[k, cnt[k]] = $5; kib[k, cnt[k]] = $6; cpu[k, cnt[k]] = $7 }
END {
    for (c = 0; c < ncfg; c++) {
        for (f = 0; f < nfiles; f++) {
            es = stat(c, f, "enc", 5); er = stat(c, f, "enc", 6)
            ds = stat(c, f, "dec", 5); dr = stat(c, f, "dec", 6)
            ec = stat(c, f, "enc", 7); dc = stat(c, f, "dec", 7)
            if (tool[c] == "cp") { ds = es; dr = er; dc = ec }
            fe[c, f] = es; fd[c, f] = ds; fer[c, f] = er; fdr[c, f] = dr; fec[c, f] = ec; fdc[c, f] = dc
            tot_es[c] += es; tot_ds[c] += ds; tot_ec[c] += ec; tot_dc[c] += dc; comp[c] += size[c, f]
            min_es[c] += fastest(c, f, "enc"); min_ds[c] += (tool[c] == "cp" ? fastest(c, f, "enc") : fastest(c, f, "dec"))
            if (er > max_er[c]) max_er[c] = er
            if (dr > max_dr[c]) max_dr[c] = dr
        }
    }
    print "| tool | settings | ratio | encode MB/s | decode MB/s | peak RSS encode MiB | peak RSS decode MiB | encode CPU s | decode CPU s |"
    print "| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"
    for (c = 0; c < ncfg; c++) row("", c, total, comp[c], tot_es[c], tot_ds[c], max_er[c], max_dr[c], tot_ec[c], tot_dc[c])
    # the same figures, formatted the same way, for bench/plot.sh
    if (plot_data != "") {
        printf "tool\tsettings\tratio\tencode_mbps\tdecode_mbps\n" > plot_data
        for (c = 0; c < ncfg; c++)
            printf "%s\t%s\t%.4f\t%s\t%s\n", tool[c], (thr[c] == 2 ? shown(c) : set[c]), comp[c] / total, mbps(total, tot_es[c]), mbps(total, tot_ds[c]) > plot_data
        close(plot_data)
    }
    print ""
    print "ratio = compressed bytes / WAV bytes; MB/s = WAV bytes / 1e6 / seconds; cp (the I/O floor: one copy of the WAV onto the RAM disk) is shown in both columns; CPU s = user and system time of all threads."
    for (c = 0; c < ncfg; c++) if (c in unstable) printf "Warning: %s %s gave different sizes in different runs.\n", tool[c], shown(c)
    t = find("tolvo", "", 1); t2 = find("tolvo", "", 2); f0 = find("flac", "-0", 1); f5 = find("flac", "-5", 1); cp = find("cp", "", 1)
    print ""
    print "### tolvo (default) throughput relative to the others"
    print ""
    print "| against | encode | decode | encode, two threads | decode, two threads |"
    print "| --- | ---: | ---: | ---: | ---: |"
    if (t < 0 && t2 < 0) { print "| (tolvo default not run) | n/a | n/a | n/a | n/a |" }
    else {
        if (f0 >= 0) printf "| flac -0 (decode: flac -d of the -0 stream) | %s | %s | %s | %s |\n", times(tot_es[f0], tot_es[t], 2), times(tot_ds[f0], tot_ds[t], 2), times(tot_es[f0], tot_es[t2], 2), times(tot_ds[f0], tot_ds[t2], 2)
        if (f5 >= 0) printf "| flac -5 (decode: flac -d of the -5 stream) | %s | %s | %s | %s |\n", times(tot_es[f5], tot_es[t], 2), times(tot_ds[f5], tot_ds[t], 2), times(tot_es[f5], tot_es[t2], 2), times(tot_ds[f5], tot_ds[t2], 2)
        if (cp >= 0) printf "| cp floor | %s | %s | %s | %s |\n", times(tot_es[cp], tot_es[t], 3), times(tot_es[cp], tot_ds[t], 3), times(tot_es[cp], tot_es[t2], 3), times(tot_es[cp], tot_ds[t2], 3)
        na = split(also, names, " ")
        # Another build against this one: one thread against one, two against two.
        for (i = 1; i <= na; i++) if ((x = find(names[i], "", 1)) >= 0) {
            x2 = find(names[i], "", 2)
            printf "| %s (default) | %s | %s | %s | %s |\n", names[i], times(tot_es[x], tot_es[t], 3), times(tot_ds[x], tot_ds[t], 3), (x2 >= 0 ? times(tot_es[x2], tot_es[t2], 3) : "n/a"), (x2 >= 0 ? times(tot_ds[x2], tot_ds[t2], 3) : "n/a")
        }
        if (f0 < 0 && f5 < 0 && cp < 0 && na == 0) print "| (no flac or cp run) | n/a | n/a | n/a | n/a |"
    }
    print ""
    print "Figures above 1 mean tolvo is faster; against cp they are the fraction of the I/O floor that tolvo reaches. flac -d decodes on one thread."
    if (t >= 0 && t2 >= 0) {
        print ""
        print "### tolvo (default): two threads against one"
        print ""
        print "| | encode | decode |"
        print "| --- | ---: | ---: |"
        printf "| wall time, one thread / two threads (speed-up) | %s | %s |\n", times(tot_es[t], tot_es[t2], 2), times(tot_ds[t], tot_ds[t2], 2)
        printf "| CPU time, two threads / one thread | %s | %s |\n", times(tot_ec[t2], tot_ec[t], 2), times(tot_dc[t2], tot_dc[t], 2)
        printf "| wall time by the fastest run of each file, one thread / two threads | %s | %s |\n", times(min_es[t], min_es[t2], 2), times(min_ds[t], min_ds[t2], 2)
        if (f0 >= 0) printf "| the same, two threads against flac -0 / flac -d | %s | %s |\n", times(min_es[f0], min_es[t2], 2), times(min_ds[f0], min_ds[t2], 2)
        print ""
        print "The fastest-run rows sum the shortest wall time of each file over the runs: on a shared machine they show less of the other tenants than the medians do."
    }
    if (per_file) {
        print ""
        print "### per file"
        print ""
        print "| file | tool | settings | ratio | encode MB/s | decode MB/s | peak RSS encode MiB | peak RSS decode MiB | encode CPU s | decode CPU s |"
        print "| --- | --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"
        for (f = 0; f < nfiles; f++)
            for (c = 0; c < ncfg; c++)
                row(fname[f] " | ", c, fbytes[f], size[c, f], fe[c, f], fd[c, f], fer[c, f], fdr[c, f], fec[c, f], fdc[c, f])
    }
}' "$cfgs" "$finfo" "$raw"

if [[ -n $plot_out ]]; then
    if [[ $pin_desc == taskset* ]]; then cores="one core (CPU $cpu; two threads: CPUs $cpu,$((cpu + 1)))"; else cores="one process at a time, not pinned to a core"; fi
    plot_note="$nfiles file(s), $(awk -v b="$total_wav" 'BEGIN { printf "%.0f", b / 1e6 }') MB of WAV ($audio_s s of audio); median of $runs run(s); outputs on a RAM disk"
    if [[ -n $tree_rev ]]; then plot_note+="; tree at $tree_rev"; fi
    plot_note+="; $(date -u '+%Y-%m-%d')"
    "$script_dir/plot.sh" --title "tolvo vs flac and wavpack, lossless CD audio: ${cpu_model:-unknown CPU}, $cores" \
        --note "$plot_note" "$plot_data" "$plot_out" || die "could not draw $plot_out"
    log "plot written to $plot_out"
fi
fi

# --- batch -----------------------------------------------------------------

# batch_time LABEL PHASE RUN DIR CMD...: times CMD in DIR on the batch's CPUs
# and records "label phase run secs cpu".
batch_time() {
    local label=$1 phase=$2 run=$3 d=$4
    shift 4
    rm -f -- "$work/t"
    if ! "${batch_pin[@]}" "${timer[@]}" env -C "$d" "$@" >/dev/null 2>"$work/cmd.log"; then
        log "command failed: $*"
        sed 's/^/    /' "$work/cmd.log" >&2
        exit 1
    fi
    local secs kib user sys
    read -r secs kib user sys <"$work/t"
    printf '%s\t%s\t%s\t%s\t%s\n' "$label" "$phase" "$run" "$secs" \
        "$(awk -v u="$user" -v s="${sys:-0}" 'BEGIN { printf "%.6f", u + s }')" >>"$work/batch.tsv"
}

# batch_run K RUN: command K of the batch (both ways: encode from the WAV
# files, decode from the files its encoder wrote), from clean folders.
batch_run() {
    local k=$1 run=$2 label=${batch_label[$1]} kind=${batch_kind[$1]} bin=${batch_bin[$1]}
    rm -f -- "$bdir"/enc/*.tvo "$bdir"/enc/*.flac "$bdir"/tvo/*.wav "$bdir"/flac/*.wav
    sync
    case $kind in
        one) batch_time "$label" enc "$run" "$bdir/enc" env TOLVO_THREADS=1 "$bin" "${batch_wavs[@]}" ;;
        jobs) batch_time "$label" enc "$run" "$bdir/enc" "$bin" -j "$batch" "${batch_wavs[@]}" ;;
        xargs1) batch_time "$label" enc "$run" "$bdir/enc" xargs -0 -a "$bdir/wavs.list" -n 1 -P 1 flac -0 -s -f ;;
        xargsN) batch_time "$label" enc "$run" "$bdir/enc" xargs -0 -a "$bdir/wavs.list" -n 1 -P "$batch" flac -0 -s -f ;;
    esac
    sync
    case $kind in
        one) batch_time "$label" dec "$run" "$bdir/tvo" env TOLVO_THREADS=1 "$bin" -x "${batch_tvos[@]}" ;;
        jobs) batch_time "$label" dec "$run" "$bdir/tvo" "$bin" -x -j "$batch" "${batch_tvos[@]}" ;;
        xargs1) batch_time "$label" dec "$run" "$bdir/flac" xargs -0 -a "$bdir/flacs.list" -n 1 -P 1 flac -d -s -f ;;
        xargsN) batch_time "$label" dec "$run" "$bdir/flac" xargs -0 -a "$bdir/flacs.list" -n 1 -P "$batch" flac -d -s -f ;;
    esac
    if ((run == 1)); then
        local d=$bdir/tvo f
        [[ $kind == xargs* ]] && d=$bdir/flac
        for f in "${batch_wavs[@]}"; do
            cmp -s -- "$bdir/enc/$f" "$d/$f" || die "$label: $d/$f differs from its WAV"
        done
    fi
}

if [[ $batch != none ]]; then
    mapfile -t cpu_list < <(allowed_cpus)
    ((${#cpu_list[@]} >= batch)) ||
        log "warning: --batch $batch, but only ${#cpu_list[@]} CPU(s) available: the N at a time share them"
    batch_cpus=$(printf '%s\n' "${cpu_list[@]}" | head -n "$batch" | paste -sd, -)
    batch_pin=(taskset -c "$batch_cpus")
    if [[ -n $batch_dir ]]; then
        bdir=$(mktemp -d "$(cd -- "$batch_dir" && pwd)/tolvo-batch.XXXXXX")
    else
        bdir=$work/batch
        mkdir -- "$bdir"
    fi
    batch_made=$bdir
    mkdir -- "$bdir/enc" "$bdir/tvo" "$bdir/flac"
    batch_wavs=() batch_tvos=()
    : >"$bdir/wavs.list"
    : >"$bdir/flacs.list"
    for f in "${files[@]}"; do
        b=${f##*/}
        [[ ! -e $bdir/enc/$b ]] || die "--batch: two FILES are named $b"
        cp -- "$f" "$bdir/enc/$b"
        batch_wavs+=("$b") batch_tvos+=("${b%.wav}.tvo")
        printf '%s\0' "$b" >>"$bdir/wavs.list"
        printf '%s\0' "${b%.wav}.flac" >>"$bdir/flacs.list"
    done
    # what the decoders read: the .tvo and .flac files, and the WAV files to
    # compare their outputs with
    log "batch: coding the inputs of the decoders"
    coder=${tolvo_bin[tolvo]:-${tolvo_bin[${also_names[0]:-none}]:-}}
    [[ -n $coder ]] || die "--batch needs a tolvo binary (not --no-tolvo without --tolvo-also)"
    (cd -- "$bdir/enc" && "${batch_pin[@]}" "$coder" -j "$batch" "${batch_wavs[@]}" &&
        xargs -0 -a "$bdir/wavs.list" -n 1 -P "$batch" flac -0 -s -f) || die "batch: could not code the inputs"
    for b in "${batch_wavs[@]}"; do
        mv -- "$bdir/enc/${b%.wav}.tvo" "$bdir/tvo/"
        mv -- "$bdir/enc/${b%.wav}.flac" "$bdir/flac/"
    done
    batch_label=() batch_kind=() batch_bin=()
    add_batch() { batch_label+=("$1"); batch_kind+=("$2"); batch_bin+=("${3:-}"); }
    for name in tolvo "${also_names[@]}"; do
        [[ -n ${tolvo_bin[$name]:-} ]] || continue
        add_batch "$name, one file at a time, one thread" one "${tolvo_bin[$name]}"
        add_batch "$name -j $batch" jobs "${tolvo_bin[$name]}"
    done
    add_batch "flac -0 / flac -d, xargs -P 1" xargs1
    add_batch "flac -0 / flac -d, xargs -P $batch" xargsN
    nb=${#batch_label[@]}
    : >"$work/batch.tsv"
    bstart=$SECONDS
    for ((r = 1; r <= runs; r++)); do
        log "batch run $r/$runs ($((SECONDS - bstart)) s elapsed)"
        for ((k = 0; k < nb; k++)); do batch_run $(((k + r - 1) % nb)) "$r"; done
    done
    log "batch done in $((SECONDS - bstart)) s"
    rm -rf -- "$bdir"
    batch_made=""

    printf '\n## Batch: %d files at once on %d CPUs\n\n' "$nfiles" "$batch"
    printf -- '- CPUs: taskset -c %s; folder: %s; runs: %d each, medians reported\n' "$batch_cpus" \
        "${batch_dir:-the RAM disk $work}" "$runs"
    printf -- '- files: %d, %d WAV bytes, the longest %d bytes: one worker a file allows at most %sx\n\n' "$nfiles" "$total_wav" "$max_wav" \
        "$(awk -v t="$total_wav" -v m="$max_wav" -v n="$batch" 'BEGIN { x = t / m; if (x > n) x = n; printf "%.2f", x }')"
    awk -F'\t' -v total="$total_wav" -v n="$batch" -v names="tolvo ${also_names[*]}" '
    function median(k,    i, j, v, a, c) {
        c = cnt[k]
        for (i = 1; i <= c; i++) a[i] = secs[k, i]
        for (i = 2; i <= c; i++) { v = a[i]; for (j = i - 1; j >= 1 && a[j] > v; j--) a[j + 1] = a[j]; a[j + 1] = v }
        return c % 2 ? a[(c + 1) / 2] : (a[c / 2] + a[c / 2 + 1]) / 2
    }
    function mcpu(k,    i, j, v, a, c) {
        c = cnt[k]
        for (i = 1; i <= c; i++) a[i] = cpus[k, i]
        for (i = 2; i <= c; i++) { v = a[i]; for (j = i - 1; j >= 1 && a[j] > v; j--) a[j + 1] = a[j]; a[j + 1] = v }
        return c % 2 ? a[(c + 1) / 2] : (a[c / 2] + a[c / 2 + 1]) / 2
    }
    function x(a, b) { return a > 0 && b > 0 ? sprintf("%.2fx", a / b) : "n/a" }
    { if (!($1 in seen)) { seen[$1] = 1; order[++nl] = $1 }
      k = $1 SUBSEP $2; cnt[k]++; secs[k, cnt[k]] = $4; cpus[k, cnt[k]] = $5 }
    END {
        print "| command | encode s | encode MB/s | encode CPU s | decode s | decode MB/s | decode CPU s |"
        print "| --- | ---: | ---: | ---: | ---: | ---: | ---: |"
        for (i = 1; i <= nl; i++) {
            l = order[i]; e = median(l SUBSEP "enc"); d = median(l SUBSEP "dec")
            E[l] = e; D[l] = d
            printf "| %s | %.3f | %.1f | %.2f | %.3f | %.1f | %.2f |\n", l, e, total / 1e6 / e, mcpu(l SUBSEP "enc"), d, total / 1e6 / d, mcpu(l SUBSEP "dec")
        }
        f1 = "flac -0 / flac -d, xargs -P 1"; fn = "flac -0 / flac -d, xargs -P " n
        print ""
        print "| speed-up and ratio | encode | decode |"
        print "| --- | ---: | ---: |"
        printf "| flac, xargs -P 1 to xargs -P %d | %s | %s |\n", n, x(E[f1], E[fn]), x(D[f1], D[fn])
        m = split(names, tn, " ")
        for (i = 1; i <= m; i++) {
            one = tn[i] ", one file at a time, one thread"; j = tn[i] " -j " n
            if (!(one in E)) continue
            printf "| %s, one file at a time on one thread to -j %d | %s | %s |\n", tn[i], n, x(E[one], E[j]), x(D[one], D[j])
            printf "| %s -j %d against flac -0 / flac -d under xargs -P %d | %s | %s |\n", tn[i], n, n, x(E[fn], E[j]), x(D[fn], D[j])
        }
        print ""
        print "MB/s = WAV bytes of the whole batch / 1e6 / seconds; CPU s = user and system time of all processes and threads. Figures above 1 mean the second is faster."
    }' "$work/batch.tsv"
fi
