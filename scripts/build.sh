#!/usr/bin/env bash
# Configures and builds one tree: scripts/build.sh <dir> [cmake options...]
#
# Every option of the project is stated on each configure (the defaults
# below, then the caller's options, which win), so a tree configured before
# by another script or by hand keeps none of its earlier choices.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="$1"; shift
cmake -S "$root" -B "$dir" -G Ninja -DPython3_EXECUTABLE=/usr/bin/python3 \
  -DCMAKE_BUILD_TYPE=Release -DDUVREL_PYTHON=ON -DDUVREL_TESTS=ON -DDUVREL_BENCH=ON \
  -DDUVREL_SANITIZE=OFF "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)"
