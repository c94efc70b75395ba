#!/usr/bin/env bash
# Sets up what is missing, builds the module and runs the example: a short
# match between two teams of bots built from the bot-spec files of examples/bots
# (options of examples/match.py pass through, e.g. --deals 20).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/deps.sh"
"$root/scripts/build.sh" "$root/build/release" -DDUVREL_TESTS=OFF -DDUVREL_BENCH=OFF
PYTHONPATH="$root/build/release/python" /usr/bin/python3 "$root/examples/match.py" "$@"
