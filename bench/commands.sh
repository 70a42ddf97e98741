#!/usr/bin/env bash
# Wall time of the whole-process commands that supervisors call often.
# Usage: bench/commands.sh [path to orvane-station] (default: the release build)
set -euo pipefail
cd "$(dirname "$0")/.."
bin="${1:-build/release/station/orvane-station}"
if [ ! -x "$bin" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target orvane-station
fi
data="$(mktemp -d)"
trap 'rm -rf "$data"' EXIT
"$bin" id --data "$data" >/dev/null
export NO_COLOR=1
hyperfine -N --warmup 20 --runs 300 \
  "$bin id --data $data" \
  "$bin handoff-version --data $data"
