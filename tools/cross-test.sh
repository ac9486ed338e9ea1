#!/usr/bin/env bash
# Builds the program and the test suite for another architecture with
# Debian's cross compiler and runs the suite under qemu-user:
#   tools/cross-test.sh s390x     (big-endian)
#   tools/cross-test.sh aarch64
# Build directory build/cross-ARCH; GoogleTest is built for the target from
# /usr/src/googletest into it once. The two large-file tests (about three
# minutes each under qemu) and the two-thread sweeps over every setting,
# through the program and the library (which compare the threads, not the
# host's byte order), and the ring tests of the hand-over between threads
# (user-mode emulation on an x86-64 host has hung one: it need not keep the
# guest's order of a store before a load), run only with
# TOLVO_CROSS_ALL=1; everything else, the recordings, the golden files and
# the reference model among it, runs.
# JOBS sets the parallel jobs (2).
set -euo pipefail
cd "$(dirname "$0")/.."
arch=${1:?usage: tools/cross-test.sh s390x|aarch64}
toolchain=$PWD/cmake/toolchain-$arch.cmake
[ -f "$toolchain" ] || { echo "no toolchain file for $arch: $toolchain" >&2; exit 2; }
build=$PWD/build/cross-$arch
jobs=${JOBS:-2}

gtest=$build/googletest
if [ ! -f "$gtest/lib/cmake/GTest/GTestConfig.cmake" ]; then
  cmake -S /usr/src/googletest -B "$build/googletest-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON \
    -DCMAKE_INSTALL_PREFIX="$gtest" -DCMAKE_INSTALL_LIBDIR=lib
  cmake --build "$build/googletest-build" -j "$jobs"
  cmake --install "$build/googletest-build" > /dev/null
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=Release -DGTest_DIR="$gtest/lib/cmake/GTest"
cmake --build "$build" -j "$jobs"

skip=()
[ "${TOLVO_CROSS_ALL:-0}" = 1 ] || skip=(-E '^(LargeFile\.|Pipeline\.(GeneratedSignals|Recordings)CodeAsOnOneThread$|TwoThreads\.(Signals|Recordings)CodeAsOnOneThread$|Handover\.)')
ctest --test-dir "$build" --output-on-failure -j "$jobs" "${skip[@]}"
