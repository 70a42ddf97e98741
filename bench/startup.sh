#!/usr/bin/env bash
# Time from exec of `run` to the first /healthz 200 on an empty data directory, and the resident
# memory of the idle station a few seconds later. Usage: bench/startup.sh [orvane-station] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
bin="${1:-build/release/station/orvane-station}"
runs="${2:-20}"
if [ ! -x "$bin" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target orvane-station
fi
export NO_COLOR=1
total=0
for i in $(seq "$runs"); do
  dir="$(mktemp -d)"
  mkdir -p "$dir/app"
  start=$(date +%s%N)
  "$bin" run --app "$dir/app" --data "$dir/data" --port 0 >/dev/null 2>&1 &
  pid=$!
  until [ -s "$dir/data/run/ports.json" ]; do sleep 0.001; done
  port=$(sed 's/[^0-9]//g' "$dir/data/run/ports.json")
  until curl -sf "http://127.0.0.1:$port/healthz" >/dev/null; do sleep 0.001; done
  end=$(date +%s%N)
  total=$((total + end - start))
  if [ "$i" -eq "$runs" ]; then
    sleep 3
    rss=$(awk '/VmRSS/ {print $2, $3}' "/proc/$pid/status")
  fi
  kill "$pid"; wait "$pid" || true
  rm -rf "$dir"
done
echo "exec to first healthy /healthz: $((total / runs / 1000)) us (mean of $runs)"
echo "resident memory of the idle station: $rss"
