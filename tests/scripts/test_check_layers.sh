#!/usr/bin/env bash
# Tests of scripts/check_layers.sh, each on copies of src/ in a temporary
# directory (the checkout itself is only read). One case per run:
#
#   test_check_layers.sh row FOLDER       the folder's row held to: an include of every folder
#                                         outside it (a later one, lib, Python.h, an earlier one
#                                         the row leaves out) caught, line by line; an include
#                                         of every folder of the row let through
#   test_check_layers.sh clean            the copy of the checkout passes, also with no argument
#   test_check_layers.sh files            includes found in every kind of C++ file, at any depth,
#                                         in every spelling of the directive
#   test_check_layers.sh table            the table's own rules
#   test_check_layers.sh unlisted         folders of C++ sources without a row caught, folders
#                                         without C++ sources (what pip leaves) passed over
#   test_check_layers.sh core_folders F...  CMake's core folders are the table's rows but lib
#   test_check_layers.sh cmake CMAKE      the configuration of a copy stops at a folder of C++
#                                         sources without a row, not at one without sources
#
# Prints what differs and exits 1 when a check does not answer as it should.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
check="$root/scripts/check_layers.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
  echo "FAIL: $1"
  failures=$((failures + 1))
}

INCLUDE_FAULTS="layers: an include points up or sideways (see above)"
TABLE_FAULTS="layers: src/layers.txt does not describe src/ (see above)"

# The rows of the checkout's table, in order, and what each names.
declare -A row_deps=()
rows=()
while IFS= read -r line; do
  [[ "$line" =~ ^([A-Za-z0-9_]+):(.*)$ ]] || continue
  name="${BASH_REMATCH[1]}"
  read -ra names <<<"${BASH_REMATCH[2]}"
  rows+=("$name")
  row_deps[$name]=" ${names[*]} "
done <"$root/src/layers.txt"
[ ${#rows[@]} -gt 0 ] || { echo "FAIL: no row in $root/src/layers.txt"; exit 1; }

# A fresh copy of src/ under a new root; prints the root.
copy_tree() {
  local dest
  dest="$(mktemp -d "$work/tree.XXXXXX")"
  cp -R "$root/src" "$dest/src"
  echo "$dest"
}

# A C++ file of a folder (headers first, sorted), relative to src/.
file_of() {
  local dir="$1/src/$2" f
  f="$(find "$dir" -type f -name '*.hpp' | sort | sed -n 1p)"
  [ -n "$f" ] || f="$(find "$dir" -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.inc' \) | sort | sed -n 1p)"
  echo "${f#"$1/src/"}"
}

run_check() {
  rc=0
  out="$("$@" 2>&1)" || rc=$?
}

show() { echo "$out" | sed 's/^/    | /'; }

# The lines of the last output that start with the text.
lines_starting() { awk -v p="$1" 'index($0, p) == 1 { n++ } END { print n + 0 }' <<<"$out"; }

expect_pass() { # what, root
  run_check "$check" "$2"
  if [ "$rc" -ne 0 ] || [ "$out" != "layers: every include points down" ]; then
    fail "$1: the check should pass (exit status $rc)"
    show
  fi
}

# what, root, summary lines (newline-separated), then one prefix per fault
# line expected: the check must fail with exactly these faults, in any order.
expect_faults() {
  local what="$1" tree="$2" summary="$3" prefix hits got_faults want_faults
  shift 3
  run_check "$check" "$tree"
  local bad=0
  [ "$rc" -eq 1 ] || { bad=1; echo "  $what: exit status $rc, not 1"; }
  if [ "$(echo "$out" | grep '^layers: ' || true)" != "$summary" ]; then
    bad=1
    echo "  $what: the summary is not: $summary"
  fi
  got_faults=$(($(grep -c '' <<<"$out") - $(lines_starting "layers: ")))
  want_faults=$#
  if [ "$got_faults" -ne "$want_faults" ]; then
    bad=1
    echo "  $what: $got_faults fault lines, not $want_faults"
  fi
  for prefix in "$@"; do
    hits="$(lines_starting "$prefix")"
    if [ "$hits" -ne 1 ]; then
      bad=1
      echo "  $what: no single line '$prefix...'"
    fi
  done
  if [ "$bad" -ne 0 ]; then
    fail "$what"
    show
  fi
}

# Appends an include of each target to the file; prints "LINE TARGET" for each.
plant() {
  local file="$1" line target
  shift
  # A last line without its newline would take the first include.
  if [ -s "$file" ] && [ -n "$(tail -c 1 "$file")" ]; then echo >>"$file"; fi
  line="$(wc -l <"$file")"
  for target in "$@"; do
    line=$((line + 1))
    if [ "$target" = "Python.h" ]; then
      echo "#include <Python.h>" >>"$file"
    else
      echo "#include \"$target\"" >>"$file"
    fi
    echo "$line $target"
  done
}

is_row() { [ -n "${row_deps[$1]+set}" ]; }

case_row() {
  local folder="$1" tree rel g later=0 seen=0 targets=() prefixes=() line target
  is_row "$folder" || { fail "$folder has no row"; return; }

  # Every folder the row leaves out, and Python.h outside lib.
  tree="$(copy_tree)"
  rel="$(file_of "$tree" "$folder")"
  [ -n "$rel" ] || { fail "src/$folder holds no C++ file to plant in"; return; }
  for g in "${rows[@]}"; do
    if [ "$g" = "$folder" ]; then
      seen=1
    elif [[ "${row_deps[$folder]}" != *" $g "* ]]; then
      if [ "$seen" -eq 1 ]; then later=$((later + 1)); fi
      targets+=("$(file_of "$tree" "$g")")
    fi
  done
  if [ "$folder" != "lib" ]; then targets+=("Python.h"); fi
  if [ "$folder" != "${rows[-1]}" ] && [ "$later" -eq 0 ]; then
    fail "$folder: no later folder to include"
  fi
  while read -r line target; do
    case "$target" in
      Python.h) prefixes+=("src/$rel:$line: includes Python.h (only src/lib may)") ;;
      lib/*) prefixes+=("src/$rel:$line: includes $target (only src/lib includes lib)") ;;
      *) prefixes+=("src/$rel:$line: includes $target ($folder may include: ") ;;
    esac
  done < <(plant "$tree/src/$rel" "${targets[@]}")
  if [ ${#prefixes[@]} -eq 0 ]; then
    echo "  $folder may include every other folder: nothing to plant"
  else
    expect_faults "$folder including ${#prefixes[@]} folders outside its row" "$tree" \
      "$INCLUDE_FAULTS" "${prefixes[@]}"
  fi

  # Every folder of the row, and its own; lib may include Python.h.
  tree="$(copy_tree)"
  targets=("$(file_of "$tree" "$folder")")
  for g in ${row_deps[$folder]}; do targets+=("$(file_of "$tree" "$g")"); done
  if [ "$folder" = "lib" ]; then targets+=("Python.h"); fi
  plant "$tree/src/$rel" "${targets[@]}" >/dev/null
  expect_pass "$folder including the folders of its row" "$tree"
}

case_clean() {
  local tree
  tree="$(copy_tree)"
  expect_pass "a copy of the checkout" "$tree"

  # With no argument the script checks its own checkout.
  mkdir -p "$tree/scripts"
  cp "$check" "$tree/scripts/check_layers.sh"
  run_check "$tree/scripts/check_layers.sh"
  [ "$rc" -eq 0 ] || { fail "no argument: the copy's own check fails"; show; }
  plant "$tree/src/$(file_of "$tree" "${rows[0]}")" "$(file_of "$tree" "${rows[-1]}")" >/dev/null
  run_check "$tree/scripts/check_layers.sh"
  [ "$rc" -eq 1 ] || { fail "no argument: the copy's own check misses its fault"; show; }
}

case_files() {
  local tree low high f prefixes=() line target
  tree="$(copy_tree)"
  low="${rows[0]}"
  high="$(file_of "$tree" "${rows[-1]}")"
  mkdir -p "$tree/src/$low/deeper/still"
  for f in "$low/a.cpp" "$low/b.h" "$low/c.inc" "$low/deeper/still/d.hpp"; do
    touch "$tree/src/$f"
    while read -r line target; do
      prefixes+=("src/$f:$line: includes $target (")
    done < <(plant "$tree/src/$f" "$high")
  done
  f="$low/spelled.cpp"
  printf '%s\n' "  #include \"$high\"" "#  include <$high>" "#include\"$high\" // a comment" \
    >"$tree/src/$f"
  for line in 1 2 3; do prefixes+=("src/$f:$line: includes $high ("); done
  expect_faults "includes of a later folder from new files of $low" "$tree" "$INCLUDE_FAULTS" \
    "${prefixes[@]}"

  # A row's names are whole names: naming dd allows dd, not d.
  tree="$(table_edit 's/^(platform:.*)$/\1\nd: platform/; s/^(lib:.*)$/zz: platform dd\n\1/')"
  mkdir -p "$tree/src/d" "$tree/src/zz"
  echo '#pragma once' >"$tree/src/d/x.hpp"
  printf '%s\n' '#include "dd/solver.hpp"' '#include "d/x.hpp"' >"$tree/src/zz/y.hpp"
  expect_faults "a folder whose name is part of a name its row names" "$tree" "$INCLUDE_FAULTS" \
    "src/zz/y.hpp:2: includes d/x.hpp (zz may include: platform dd)"
}

# A copy whose table has the sed script applied; prints the root.
table_edit() {
  local tree
  tree="$(copy_tree)"
  sed -i -E "$1" "$tree/src/layers.txt"
  echo "$tree"
}

# The line of a folder's row in a table.
row_line() { grep -nE "^$2:" "$1/src/layers.txt" | cut -d: -f1; }

case_table() {
  local tree r n prefixes=()
  tree="$(table_edit 's/^(bid:.*)$/\1 search/')"
  expect_faults "a row naming a later folder" "$tree" "$TABLE_FAULTS" \
    "src/layers.txt:$(row_line "$tree" bid): bid names search, which is not a folder of an earlier row"

  tree="$(table_edit 's/^(dmc:.*)$/\1 dmc/')"
  expect_faults "a row naming its own folder" "$tree" "$TABLE_FAULTS" \
    "src/layers.txt:$(row_line "$tree" dmc): dmc names dmc, which is not"

  tree="$(table_edit 's/^(engine:.*)$/\1 nowhere/')"
  expect_faults "a row naming no folder" "$tree" "$TABLE_FAULTS" \
    "src/layers.txt:$(row_line "$tree" engine): engine names nowhere, which is not"

  tree="$(table_edit 's/^(agent:.*)$/\1 lib/')"
  expect_faults "a row naming lib" "$tree" "$TABLE_FAULTS" \
    "src/layers.txt:$(row_line "$tree" agent): agent names lib (only lib includes lib)"

  tree="$(table_edit '$a dmc: platform')"
  n="$(wc -l <"$tree/src/layers.txt")"
  expect_faults "a second row for a folder" "$tree" "$TABLE_FAULTS" \
    "src/layers.txt:$n: a second row for dmc"

  tree="$(table_edit 's/^(platform:.*)$/\1\nghost: platform/')"
  expect_faults "a row for no folder" "$tree" "$TABLE_FAULTS" \
    "src/layers.txt:$(row_line "$tree" ghost): a row for ghost, which is not a folder of src/"

  tree="$(table_edit '$a platform engine\n  engine: platform')"
  n="$(wc -l <"$tree/src/layers.txt")"
  expect_faults "lines that are not rows" "$tree" "$TABLE_FAULTS" \
    "src/layers.txt:$((n - 1)): not a row" "src/layers.txt:$n: not a row"

  # Without its row a folder is unlisted, and the rows that name it name
  # no earlier folder.
  tree="$(table_edit '/^dmc:/d')"
  prefixes=("src/dmc: holds C++ sources but has no row in src/layers.txt")
  for r in "${rows[@]}"; do
    if [[ "${row_deps[$r]}" == *" dmc "* ]]; then
      prefixes+=("src/layers.txt:$(row_line "$tree" "$r"): $r names dmc, which is not")
    fi
  done
  expect_faults "a folder's row taken out" "$tree" "$TABLE_FAULTS" "${prefixes[@]}"

  tree="$(copy_tree)"
  rm "$tree/src/layers.txt"
  prefixes=("src/layers.txt: missing")
  for r in "${rows[@]}"; do prefixes+=("src/$r: holds C++ sources but has no row"); done
  expect_faults "no table" "$tree" "$TABLE_FAULTS" "${prefixes[@]}"
}

case_unlisted() {
  local tree
  tree="$(copy_tree)"
  mkdir -p "$tree/src/newlayer"
  echo "#pragma once" >"$tree/src/newlayer/thing.hpp"
  expect_faults "a folder of headers without a row" "$tree" "$TABLE_FAULTS" \
    "src/newlayer: holds C++ sources but has no row in src/layers.txt"

  tree="$(copy_tree)"
  mkdir -p "$tree/src/newlayer/inner"
  echo 'int f() { return 0; }' >"$tree/src/newlayer/inner/thing.cpp"
  expect_faults "a folder whose sources are all in a subfolder" "$tree" "$TABLE_FAULTS" \
    "src/newlayer: holds C++ sources but has no row in src/layers.txt"

  tree="$(copy_tree)"
  echo '#include "engine/game.hpp"' >"$tree/src/loose.cpp"
  expect_faults "a source outside the folders" "$tree" "$TABLE_FAULTS" \
    "src/loose.cpp: a C++ source outside the folders of src/"

  # What pip leaves behind, and an empty folder, are no layers.
  tree="$(copy_tree)"
  mkdir -p "$tree/src/duvrel.egg-info" "$tree/src/empty"
  printf 'Metadata-Version: 2.1\nName: duvrel\n' >"$tree/src/duvrel.egg-info/PKG-INFO"
  printf 'src/engine/game.cpp\nsrc/engine/game.hpp\n' >"$tree/src/duvrel.egg-info/SOURCES.txt"
  expect_pass "folders without C++ sources" "$tree"
}

case_core_folders() {
  local want=() r
  for r in "${rows[@]}"; do [ "$r" = "lib" ] || want+=("$r"); done
  if [ "$*" != "${want[*]}" ]; then
    fail "CMake's core folders are not the table's rows but lib"
    echo "    CMake: $*"
    echo "    table: ${want[*]}"
  fi
}

# Configures the copy's core library alone (no Python, tests or benchmarks).
configure() {
  rc=0
  out="$("$cmake" -S "$1" -B "$1/build" -DDUVREL_PYTHON=OFF -DDUVREL_TESTS=OFF \
    -DDUVREL_BENCH=OFF -DDUVREL_AFL=OFF 2>&1)" || rc=$?
}

case_cmake() {
  cmake="$1"
  local tree
  tree="$(copy_tree)"
  cp "$root/CMakeLists.txt" "$tree/"
  mkdir -p "$tree/src/duvrel.egg-info"
  echo 'src/engine/game.cpp' >"$tree/src/duvrel.egg-info/SOURCES.txt"
  configure "$tree"
  [ "$rc" -eq 0 ] || { fail "a copy with a folder without C++ sources does not configure"; show; }

  tree="$(copy_tree)"
  cp "$root/CMakeLists.txt" "$tree/"
  mkdir -p "$tree/src/newlayer/inner"
  echo 'int f() { return 0; }' >"$tree/src/newlayer/inner/thing.cpp"
  configure "$tree"
  if [ "$rc" -eq 0 ] || ! grep -qF "src/newlayer has no row in src/layers.txt" <<<"$out"; then
    fail "a folder of C++ sources without a row does not stop the configuration"
    show
  fi
}

what="${1:-}"
shift || true
case "$what" in
  row) case_row "${1:?a folder}" ;;
  clean) case_clean ;;
  files) case_files ;;
  table) case_table ;;
  unlisted) case_unlisted ;;
  core_folders) case_core_folders "$@" ;;
  cmake) case_cmake "${1:?the cmake command}" ;;
  *) echo "usage: $0 row FOLDER | clean | files | table | unlisted | core_folders FOLDER... | cmake CMAKE" >&2
     exit 2 ;;
esac

if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "passed"
