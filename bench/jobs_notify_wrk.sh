#!/usr/bin/env bash
# POST /jobs/notify through the station's real HTTP door and jobs service (the token lookup and
# the notice's store write included), with wrk at 1, 16 and 64 keep-alive posters sending the
# helper script's request (bench/jobs_notify.lua). Prints requests per second, p50 and p99 latency
# and the server's CPU time per notice.
# Usage: bench/jobs_notify_wrk.sh [seconds per run] (default 10)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-10}"
build=build/release
if [ ! -x "$build/bench/jobs_door_server" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target jobs_door_server
fi

work="$(mktemp -d)"
token=0123456789abcdef0123456789abcdef
"$build/bench/jobs_door_server" "$token" >"$work/server.out" 2>"$work/server.err" &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
port=
for _ in $(seq 1 500); do
  port=$(sed -n 's/^port \([0-9]*\)$/\1/p' "$work/server.out")
  [ -n "$port" ] && break
  sleep 0.01
done
[ -n "$port" ] || { echo "the door did not start" >&2; cat "$work/server.err" >&2; exit 1; }

answer=$(curl -s -H "Authorization: Bearer $token" --data-binary 'build done' "http://127.0.0.1:$port/jobs/notify")
[ "$answer" = '{"ok":true}' ] || { echo "unexpected answer: $answer" >&2; exit 1; }

ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
printf '%-8s | %s\n' "posters" "req/s  p50 µs  p99 µs  CPU µs/notice"
for conns in 1 16 64; do
  threads=$((conns < 4 ? conns : 4))
  before=$(cpu_ticks "$pid")
  line=$(JOB_TOKEN=$token wrk -t"$threads" -c"$conns" -d"${seconds}s" -s bench/jobs_notify.lua \
    "http://127.0.0.1:$port/jobs/notify" | grep '^RESULT')
  after=$(cpu_ticks "$pid")
  echo "$line" | awk -v conns="$conns" -v cpu=$((after - before)) -v hz="$ticks" '{
    for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
    printf "%-8s | %6.0f %7d %7d %12.1f", conns, v["requests"] / (v["duration_us"] / 1e6), v["p50_us"], v["p99_us"],
      cpu / hz * 1e6 / v["requests"]
    if (v["failed"] != 0) printf "  (%d failed)", v["failed"]
    printf "\n" }'
done
