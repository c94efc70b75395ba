#!/usr/bin/env bash
# Sets up what is missing, builds everything and runs every test: the C++
# tests in a release tree and again under AddressSanitizer and
# UndefinedBehaviorSanitizer, the packaging check, then the Python tests
# against the sanitizer build of the module (more random inputs) and the
# release build.
#
# The last line of the output is "N passed, N failed", the tests of every
# stage added up. A stage that fails without counting a failed test (a
# build, the packaging check, a test run that finds no tests or crashes)
# counts as one failure. The exit status is 0 only when nothing failed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="$(nproc)"

passed=0
failed=0
failed_stages=()
stage=""

# Runs on every way out: a build or set-up step that stops the script is
# counted as the stage that failed.
finish() {
  local rc=$?
  if [ "$rc" -ne 0 ] && [ -n "$stage" ]; then
    failed_stages+=("$stage")
    failed=$((failed + 1))
  fi
  echo
  if [ ${#failed_stages[@]} -gt 0 ]; then
    echo "failed stages: $(IFS=';'; echo "${failed_stages[*]}" | sed 's/;/; /g')"
  fi
  echo "$passed passed, $failed failed"
  if [ "$rc" -eq 0 ] && [ "$failed" -gt 0 ]; then rc=1; fi
  exit "$rc"
}
trap finish EXIT

# Adds one test stage's counts; a stage that exits with an error but counts
# no failed test is one failure.
count() {
  local name="$1" rc="$2" p="$3" f="$4"
  if [ "$rc" -ne 0 ] && [ "$f" -eq 0 ]; then f=1; fi
  passed=$((passed + p))
  failed=$((failed + f))
  if [ "$rc" -ne 0 ]; then failed_stages+=("$name"); fi
}

# ctest prints a line per test; keep its summary, or everything but the passes.
run_ctest() {
  local name="$1" dir="$2" log rc=0 line p=0 f=0
  echo "== $name"
  log="$(mktemp)"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --no-tests=error >"$log" 2>&1 || rc=$?
  if [ "$rc" -eq 0 ]; then tail -n 3 "$log"; else grep -v " Passed " "$log" || true; fi
  # "95% tests passed, 3 tests failed out of 60"
  line="$(grep -oE '[0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1 || true)"
  if [ -n "$line" ]; then
    f="$(echo "$line" | awk '{print $1}')"
    p=$(( $(echo "$line" | awk '{print $NF}') - f ))
  fi
  rm -f "$log"
  count "$name" "$rc" "$p" "$f"
}

# The number before a word in a summary line ("3 failed" -> 3), 0 if absent.
number_of() {
  { echo "$2" | grep -oE "[0-9]+ $1\b" || true; } | awk '{s += $1} END {print s + 0}'
}

# pytest's last line: "2 failed, 500 passed, 3 skipped in 9.1s"; errors
# (collection or fixture errors) count as failures. A run that collects no
# test exits with status 5 and so fails.
run_pytest() {
  local name="$1" log rc=0 line p f e
  shift
  echo "== $name"
  log="$(mktemp)"
  "$@" 2>&1 | tee "$log" || rc=$?
  line="$(grep -E '^=* ?([0-9]+ [a-z]+, )*[0-9]+ [a-z]+ in [0-9.]+s' "$log" | tail -n 1 || true)"
  p="$(number_of passed "$line")"
  f="$(number_of failed "$line")"
  e="$(number_of 'errors?' "$line")"
  rm -f "$log"
  count "$name" "$rc" "$p" $((f + e))
}

stage="set-up"
"$root/scripts/deps.sh"
stage="layer check"; "$root/scripts/check_layers.sh"

stage="release build"
echo "== $stage"
"$root/scripts/build.sh" "$root/build/release"
stage="sanitizer build"
echo "== $stage"
"$root/scripts/build.sh" "$root/build/asan" -DDUVREL_SANITIZE=ON -DDUVREL_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo

stage="packaging"
echo "== packaging: pip install into a fresh virtual environment"
venv="$root/build/venv"
rm -rf "$venv"
/usr/bin/python3 -m venv --system-site-packages "$venv"
(cd "$root" && "$venv/bin/python" -m pip install --no-build-isolation --no-index --quiet .)
(cd /tmp && "$venv/bin/python" -c "import _duvrel; _duvrel.Env.deal(seed=1); print('installed:', _duvrel.__file__)")
stage=""

run_ctest "C++ tests (sanitizers)" "$root/build/asan"
run_ctest "C++ tests (release)" "$root/build/release"
cd "$root"
# The interpreter is not instrumented: the sanitizer runtimes are preloaded,
# and its own allocations at exit are not reported as leaks.
run_pytest "Python tests (sanitizer build of the module)" env \
  LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)" \
  ASAN_OPTIONS=detect_leaks=0 DUVREL_FUZZ_SCALE=10 PYTHONPATH="$root/build/asan/python" \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/python
run_pytest "Python tests (release)" env PYTHONPATH="$root/build/release/python" \
  /usr/bin/python3 -m pytest -q tests/python
