#!/usr/bin/env bash
# Checks that every include of a project header points down the layers of
# src/layers.txt: each folder of src/ includes only itself and the folders
# its row names. The table is checked too: a row names only folders of
# earlier rows (so it has no loop) and never lib, every row is a folder of
# src/, and every folder of src/ holding C++ sources has a row. Only lib
# includes lib or Python.h.
#
#   scripts/check_layers.sh [ROOT]    ROOT: the checkout to check (this one by default)
#
# Prints one line per fault, then a summary; exits 1 when there is a fault.
set -euo pipefail
shopt -s nullglob
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
src="$root/src"
table="$src/layers.txt"

declare -A allowed=() # folder -> the folders its row names
bad_table=0
bad_include=0
table_fault() {
  echo "$1"
  bad_table=1
}

# C++ sources, by the same extensions as CMakeLists.txt's check for folders
# without a row.
cpp_files() {
  find "$1" -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.inc' \) | sort
}

if [ ! -f "$table" ]; then
  table_fault "src/layers.txt: missing (a row per folder of src/: 'folder: earlier-folder ...')"
else
  n=0
  while IFS= read -r line || [ -n "$line" ]; do
    n=$((n + 1))
    case "$line" in '' | '#'*) continue ;; esac
    if ! [[ "$line" =~ ^([A-Za-z0-9_]+):(([[:space:]]+[A-Za-z0-9_]+)*)[[:space:]]*$ ]]; then
      table_fault "src/layers.txt:$n: not a row 'folder: earlier-folder ...': $line"
      continue
    fi
    folder="${BASH_REMATCH[1]}"
    read -ra deps <<<"${BASH_REMATCH[2]}"
    if [ -n "${allowed[$folder]+set}" ]; then
      table_fault "src/layers.txt:$n: a second row for $folder"
      continue
    fi
    [ -d "$src/$folder" ] || table_fault "src/layers.txt:$n: a row for $folder, which is not a folder of src/"
    for dep in "${deps[@]}"; do
      if [ "$dep" = "lib" ]; then
        table_fault "src/layers.txt:$n: $folder names lib (only lib includes lib)"
      elif [ -z "${allowed[$dep]+set}" ]; then
        table_fault "src/layers.txt:$n: $folder names $dep, which is not a folder of an earlier row"
      fi
    done
    allowed[$folder]="${deps[*]}"
  done <"$table"
fi

# Every folder of C++ sources has a row; folders without any (a pip
# egg-info, say) are no layer.
for dir in "$src"/*/; do
  folder="$(basename "$dir")"
  [ -n "${allowed[$folder]+set}" ] && continue
  if [ -n "$(cpp_files "$dir" | head -n 1)" ]; then
    table_fault "src/$folder: holds C++ sources but has no row in src/layers.txt"
  fi
done
while IFS= read -r file; do
  table_fault "src/${file#"$src/"}: a C++ source outside the folders of src/"
done < <(find "$src" -maxdepth 1 -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.inc' \) | sort)

while IFS= read -r file; do
  rel="${file#"$src/"}"
  folder="${rel%%/*}"
  [ "$folder" = "$rel" ] && continue        # reported above
  [ -n "${allowed[$folder]+set}" ] || continue # reported above
  while IFS=: read -r line target; do
    if [ "$target" = "Python.h" ] || [[ "$target" == */Python.h ]]; then
      if [ "$folder" != "lib" ]; then
        echo "src/$rel:$line: includes $target (only src/lib may)"
        bad_include=1
      fi
      continue
    fi
    dir="${target%%/*}"
    [ "$dir" = "$target" ] && continue # a header of the same folder, or a system one
    [ "$dir" = "$folder" ] && continue
    [ -d "$src/$dir" ] || continue     # not a project folder
    if [ "$dir" = "lib" ]; then
      echo "src/$rel:$line: includes $target (only src/lib includes lib)"
      bad_include=1
    elif [[ " ${allowed[$folder]} " != *" $dir "* ]]; then
      echo "src/$rel:$line: includes $target ($folder may include: ${allowed[$folder]:-nothing else})"
      bad_include=1
    fi
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"][^">]+[">]' "$file" |
           sed -E 's/^([0-9]+):[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^">]+)[">].*/\1:\2/')
done < <(cpp_files "$src")

if [ "$bad_table" -ne 0 ]; then
  echo "layers: src/layers.txt does not describe src/ (see above)"
fi
if [ "$bad_include" -ne 0 ]; then
  echo "layers: an include points up or sideways (see above)"
fi
if [ "$bad_table" -ne 0 ] || [ "$bad_include" -ne 0 ]; then exit 1; fi
echo "layers: every include points down"
