#!/usr/bin/env bash
# Checks that every include of a project header points down the layers:
# each folder of src/ includes only the folders its row below allows (and
# itself). A folder without a row may include anything but the Python layer
# (lib), which only lib includes; only lib includes Python.h.
# Prints every include that breaks the rule; exits 1 when there is one.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

declare -A allowed=(
  [platform]=""
  [engine]="platform"
  [hand_class]="engine platform"
  [suit_perm]="engine platform"
  [nn_kernels]="platform"
  [dmc]="bid engine nn_kernels platform suit_perm"
  [playgen]="interfaces engine nn_kernels platform"
  [worlds]="interfaces dd playgen engine platform"
)

bad=0
while IFS= read -r file; do
  rel="${file#"$root/src/"}"
  folder="${rel%%/*}"
  [ "$folder" = "lib" ] && continue
  while IFS=: read -r line target; do
    if [ "$target" = "Python.h" ]; then
      echo "src/$rel:$line: includes Python.h (only src/lib may)"
      bad=1
      continue
    fi
    dir="${target%%/*}"
    [ "$dir" = "$target" ] && continue # a header of the same folder, or a system one
    [ "$dir" = "$folder" ] && continue
    [ -d "$root/src/$dir" ] || continue  # not a project folder
    if [ "$dir" = "lib" ]; then
      echo "src/$rel:$line: includes $target (only src/lib includes lib)"
      bad=1
    elif [ -n "${allowed[$folder]+set}" ] && [[ " ${allowed[$folder]} " != *" $dir "* ]]; then
      echo "src/$rel:$line: includes $target ($folder may include: ${allowed[$folder]:-nothing else})"
      bad=1
    fi
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"][^">]+[">]' "$file" |
           sed -E 's/^([0-9]+):[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^">]+)[">].*/\1:\2/')
done < <(find "$root/src" -type f \( -name '*.hpp' -o -name '*.cpp' -o -name '*.h' \) | sort)

if [ "$bad" -ne 0 ]; then
  echo "layers: an include points up or sideways (see above)"
  exit 1
fi
echo "layers: every include points down"
