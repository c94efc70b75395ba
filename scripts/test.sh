#!/usr/bin/env bash
# Sets up what is missing, builds everything and runs every test: the C++
# tests in a release tree and again under AddressSanitizer and
# UndefinedBehaviorSanitizer, the packaging check, then the Python tests
# against the sanitizer build of the module (more random inputs) and the
# release build.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="$(nproc)"
"$root/scripts/deps.sh"

echo "== release build"
"$root/scripts/build.sh" "$root/build/release"
echo "== sanitizer build"
"$root/scripts/build.sh" "$root/build/asan" -DDUVREL_SANITIZE=ON -DDUVREL_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo

echo "== packaging: pip install into a fresh virtual environment"
venv="$root/build/venv"
rm -rf "$venv"
/usr/bin/python3 -m venv --system-site-packages "$venv"
(cd "$root" && "$venv/bin/python" -m pip install --no-build-isolation --no-index --quiet .)
(cd /tmp && "$venv/bin/python" -c "import _duvrel; _duvrel.Env.deal(seed=1); print('installed:', _duvrel.__file__)")

# ctest prints a line per test; keep its summary, or everything but the passes.
run_ctest() {
  local log
  log="$(mktemp)"
  if ctest --test-dir "$1" -j "$jobs" --output-on-failure >"$log" 2>&1; then
    tail -n 3 "$log"
  else
    grep -v " Passed " "$log"
    return 1
  fi
}
echo "== C++ tests (sanitizers)"
run_ctest "$root/build/asan"
echo "== C++ tests (release)"
run_ctest "$root/build/release"
cd "$root"
echo "== Python tests (sanitizer build of the module)"
# The interpreter is not instrumented: the sanitizer runtimes are preloaded,
# and its own allocations at exit are not reported as leaks.
LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)" \
  ASAN_OPTIONS=detect_leaks=0 DUVREL_FUZZ_SCALE=10 \
  PYTHONPATH="$root/build/asan/python" /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/python
echo "== Python tests (release)"
PYTHONPATH="$root/build/release/python" /usr/bin/python3 -m pytest -q tests/python
