#!/usr/bin/env bash
# Runs the coverage-guided fuzzers of fuzz/ under AddressSanitizer and
# UndefinedBehaviorSanitizer:
#
#   scripts/fuzz.sh [TARGET|all] [SECONDS]
#
# TARGET is a harness name (fuzz/fuzz_TARGET.cpp: cfn, state_bytes, ...);
# "all", the default, runs every target, each in a fuzzer process of its own,
# at most DUVREL_FUZZ_JOBS at a time (default: one per processor). SECONDS
# (default 600) is each target's run time; DUVREL_FUZZ_EXECS, when set, ends
# a target after about that many executions if they come first. Installs AFL++ (Debian afl++)
# when missing and builds the fuzzers in build/afl: the tree compiled by
# afl-g++ in its classic mode, each harness linked by g++ with AFL++'s driver
# and compiler runtime.
#
# Prints per target the executions, the coverage (edges of the map seen) and
# the crashes and hangs found. Every crashing or hanging input is copied into
# fuzz/regressions/TARGET/ (named after its content), where the test command
# replays it: commit it with the fix.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
target="${1:-all}"
seconds="${2:-600}"
jobs="${DUVREL_FUZZ_JOBS:-$(nproc)}"
build="$root/build/afl"

targets=()
for f in "$root"/fuzz/fuzz_*.cpp; do
  name="$(basename "$f" .cpp)"
  targets+=("${name#fuzz_}")
done
if [ "$target" != all ]; then
  if [ ! -f "$root/fuzz/fuzz_$target.cpp" ]; then
    echo "unknown target: $target (targets: ${targets[*]})" >&2
    exit 2
  fi
  targets=("$target")
fi
case "$seconds" in
  ''|*[!0-9]*) echo "SECONDS must be a whole number, got: $seconds" >&2; exit 2 ;;
esac

"$root/scripts/deps.sh"
if ! dpkg-query -W -f='${Status}' afl++ 2>/dev/null | grep -q "install ok installed"; then
  echo "installing: afl++"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends afl++
fi

echo "== building the fuzzers in $build"
AFL_QUIET=1 "$root/scripts/build.sh" "$build" -DCMAKE_CXX_COMPILER=afl-g++ -DDUVREL_AFL=ON \
  -DDUVREL_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDUVREL_PYTHON=OFF \
  -DDUVREL_TESTS=OFF -DDUVREL_BENCH=OFF

# A sanitizer report aborts, so that the fuzzer sees a crash; leaks are left
# to the replay of the test command.
export ASAN_OPTIONS="abort_on_error=1:symbolize=0:detect_leaks=0:allocator_may_return_null=1"
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1"
export AFL_NO_UI=1 AFL_SKIP_CPUFREQ=1 AFL_NO_AFFINITY=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1

run_one() {
  local t="$1" out="$build/findings/$1" dict=() execs=()
  rm -rf "$out"
  mkdir -p "$out"
  [ -f "$root/fuzz/dict/$t.dict" ] && dict=(-x "$root/fuzz/dict/$t.dict")
  [ -n "${DUVREL_FUZZ_EXECS:-}" ] && execs=(-E "$DUVREL_FUZZ_EXECS")
  # One second per input is far beyond any reader's time: more is a hang.
  afl-fuzz -i "$root/fuzz/corpus/$t" -o "$out" "${dict[@]}" "${execs[@]}" -V "$seconds" -t 1000 \
    -m none \
    -- "$build/afl_$t" >"$out/log" 2>&1 || true
}

echo "== fuzzing ${targets[*]} for $seconds s each, at most $jobs at a time"
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_one "$t" &
  running=$((running + 1))
done
wait || true

field() { grep -E "^$2 *:" "$1" | sed 's/^[^:]*: *//'; }
status=0
printf '\n%-16s %12s %10s %16s %8s %8s %6s\n' target executions exec/s "edges (map)" corpus crashes hangs
for t in "${targets[@]}"; do
  s="$build/findings/$t/default/fuzzer_stats"
  if [ ! -f "$s" ]; then
    printf '%-16s  the fuzzer did not start: see %s\n' "$t" "$build/findings/$t/log"
    status=1
    continue
  fi
  printf '%-16s %12s %10s %16s %8s %8s %6s\n' "$t" "$(field "$s" execs_done)" \
    "$(field "$s" execs_per_sec)" "$(field "$s" edges_found) ($(field "$s" bitmap_cvg))" \
    "$(field "$s" corpus_count)" "$(field "$s" saved_crashes)" "$(field "$s" saved_hangs)"
  for dir in crashes hangs; do
    kind="${dir%s}"
    kind="${kind%e}"
    for f in "$build/findings/$t/default/$dir"/id:*; do
      [ -f "$f" ] || continue
      mkdir -p "$root/fuzz/regressions/$t"
      keep="$root/fuzz/regressions/$t/$kind-$(sha1sum "$f" | cut -c1-16)"
      cp "$f" "$keep"
      echo "  $kind: $keep (replay: $build/afl_$t $keep)"
      status=1
    done
  done
done
exit "$status"
