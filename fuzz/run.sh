#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each of them for SECONDS
# seconds, all four at once, each on a private copy of its seed corpus and
# of its regression inputs, so the repository stays as it is.
#
#   fuzz/run.sh SECONDS
#
# Exits non-zero when any target reports a crash, a failed check, a leak, a
# timeout (-timeout=10), memory beyond -rss_limit_mb=512 or a sanitizer error,
# or when the build fails. Findings are kept in build/fuzz/artifacts/, the
# logs in build/fuzz/logs/.
#
# Environment:
#   TOLVO_FUZZ_BUILD   build directory (default build/fuzz)
#   TOLVO_FUZZ_FORK    run each target with -fork=N (N processes) instead of one
#   TOLVO_FUZZ_TARGETS targets to run (default: all four)
set -euo pipefail

if [ $# -ne 1 ] || ! [[ $1 =~ ^[0-9]+$ ]] || [ "$1" -lt 1 ]; then
  echo "usage: $0 SECONDS" >&2
  exit 2
fi
seconds=$1
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TOLVO_FUZZ_BUILD:-$root/build/fuzz}
targets=${TOLVO_FUZZ_TARGETS:-fuzz_extract fuzz_wav_header fuzz_round_trip fuzz_stream_decode}
fork=${TOLVO_FUZZ_FORK:-}

# clang with its libFuzzer runtime (Debian 12: clang and libclang-rt-14-dev).
have_libfuzzer() {
  command -v clang++ > /dev/null || return 1
  local probe
  probe=$(mktemp -d)
  printf '#include <cstddef>\n#include <cstdint>\nextern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }\n' \
    > "$probe/p.cpp"
  local ok=0
  clang++ -fsanitize=fuzzer,address,undefined "$probe/p.cpp" -o "$probe/p" 2> /dev/null || ok=1
  rm -rf "$probe"
  return $ok
}
if ! have_libfuzzer; then
  if [ "$(id -u)" -eq 0 ] && command -v apt-get > /dev/null; then
    echo "== Installing clang and its libFuzzer runtime"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q clang libclang-rt-14-dev
  fi
  have_libfuzzer || { echo "clang++ with libFuzzer is not available" >&2; exit 1; }
fi

echo "== Building the fuzz targets in $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DTOLVO_FUZZ=ON \
  -DTOLVO_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
# shellcheck disable=SC2086
cmake --build "$build" --target $targets

work=$(mktemp -d "${TMPDIR:-/tmp}/tolvo-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
artifacts=$build/artifacts
logs=$build/logs
mkdir -p "$artifacts" "$logs"

max_len_of() {
  case $1 in
    fuzz_round_trip) echo 32776 ;;  # up to 32 KiB of PCM and the option bytes
    fuzz_extract|fuzz_stream_decode) echo 32768 ;;
    *) echo 4096 ;;
  esac
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1:quarantine_size_mb=64}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

echo "== Fuzzing for $seconds s each: $targets"
for t in $targets; do
  mkdir -p "$work/$t/corpus"
  cp -R "$root/fuzz/corpus/$t/." "$work/$t/corpus/" 2> /dev/null || true
  if [ -d "$root/fuzz/regress/$t" ]; then
    cp -R "$root/fuzz/regress/$t/." "$work/$t/corpus/"
  fi
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=512 -max_len="$(max_len_of "$t")"
        -artifact_prefix="$artifacts/$t-" -print_final_stats=1)
  if [ -n "$fork" ]; then
    args+=(-fork="$fork")
  fi
  (
    cd "$work/$t"
    rc=0
    "$build/fuzz/$t" "${args[@]}" "$work/$t/corpus" > "$logs/$t.log" 2>&1 || rc=$?
    echo "$rc" > "$work/$t/rc"
  ) &
done
wait

status=0
for t in $targets; do
  rc=$(cat "$work/$t/rc" 2> /dev/null || echo 1)
  log=$logs/$t.log
  # One process: the final statistics; -fork: the last progress line.
  execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$' || true)
  if [ -z "$execs" ]; then
    execs=$(grep -oE '^#[0-9]+' "$log" | tail -1 | tr -d '#' || true)
  fi
  corpus_size=$(find "$work/$t/corpus" -type f | wc -l)
  problems=$(grep -cE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|fuzz check failed|SUMMARY: |Test unit written' "$log" || true)
  if [ "$rc" -ne 0 ] || [ "$problems" -ne 0 ]; then
    status=1
    echo "FAIL $t: exit status $rc, ${execs:-?} executions; log $log"
    grep -E 'ERROR:|runtime error:|fuzz check failed|SUMMARY:|Test unit written|==[0-9]+==' "$log" | head -20 || true
  else
    echo "ok   $t: ${execs:-?} executions, corpus now $corpus_size inputs"
  fi
done
exit $status
