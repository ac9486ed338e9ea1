#!/usr/bin/env bash
# pip install --no-build-isolation of python/ into a folder of its own (no
# package index is reachable, and Debian's pip installs into the system
# only with --break-system-packages), then the suite on what it installed.
# Usage: pip_install_test.sh PYTHON WORK_DIR
set -euo pipefail
python=$1 work=$2
source=$(cd "$(dirname "$0")/.." && pwd)
rm -rf "$work"
mkdir -p "$work"
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-2}
# A copy of the tree without its builds, as a fresh clone has it.
mkdir "$work/source"
tar -C "$source/.." --exclude=./build --exclude=./.git -cf - . | tar -C "$work/source" -xf -
"$python" -m pip install --no-build-isolation --no-deps --no-index --target "$work/site" \
  "$work/source/python" >"$work/pip.log" 2>&1 || { cat "$work/pip.log"; exit 1; }
ls "$work/site/tolvo"
cd "$work"
PYTHONPATH=$work/site "$python" -P -c 'import tolvo, sys; assert tolvo.__file__.startswith(sys.argv[1]), tolvo.__file__; print("imported", tolvo.__file__)' "$work/site"
PYTHONPATH=$work/site "$python" -P -m pytest -q -p no:cacheprovider "$source/tests"
rm -rf "$work"
