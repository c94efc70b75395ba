#!/usr/bin/env bash
# Sets up what is missing, builds the module and runs the example.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/deps.sh"
"$root/scripts/build.sh" "$root/build/release" -DDUVREL_TESTS=OFF -DDUVREL_BENCH=OFF
PYTHONPATH="$root/build/release/python" /usr/bin/python3 "$root/examples/play_deal.py" "$@"
