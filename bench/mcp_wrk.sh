#!/usr/bin/env bash
# tools/call of a trivial tool through the station's real HTTP door (token lookup in the store
# included), against the MCP TypeScript SDK's own stateless server as the anchor, with wrk at 1,
# 16 and 64 keep-alive connections sending an SDK client's exact requests (bench/mcp_call.lua).
# Prints requests per second, p50 and p99 latency and server CPU time per call for both. Then the
# station alone with 1,000 sessions rows and the hub's tools: tools/call chat_list and ping.
# Usage: bench/mcp_wrk.sh [seconds per run] (default 10)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-10}"
build=build/release
modules="$PWD/tests/e2e/node_modules"
if [ ! -x "$build/bench/mcp_door_server" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target mcp_door_server
fi
[ -d "$modules/@modelcontextprotocol/sdk" ] || (cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error)

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Starts a server that prints "port N"; sets $pid and $port.
start_server() {
  local name="$1"
  shift
  "$@" >"$work/$name.out" 2>"$work/$name.err" &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 1 500); do
    port=$(sed -n 's/^port \([0-9]*\)$/\1/p' "$work/$name.out")
    [ -n "$port" ] && return 0
    sleep 0.01
  done
  echo "$name did not start" >&2
  cat "$work/$name.err" >&2
  exit 1
}

# user + system CPU time of a process in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# Checks that one call succeeds as an SDK client would see it.
check() {
  local answer
  answer=$(curl -s -H "Authorization: Bearer bench-token" -H 'content-type: application/json' \
    -H 'accept: application/json, text/event-stream' -H 'mcp-protocol-version: 2025-11-25' \
    --data-binary '{"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}},"jsonrpc":"2.0","id":1}' \
    "http://127.0.0.1:$1/mcp")
  case "$answer" in
    *'"result":{"content":[{"type":"text","text":"hi"}]'*) ;;
    *) echo "unexpected answer from port $1: $answer" >&2; exit 1 ;;
  esac
}

start_server station "$build/bench/mcp_door_server"
station_pid=$pid station_port=$port
start_server anchor env SDK_MODULES="$modules" node bench/mcp_sdk_server.mjs
anchor_pid=$pid anchor_port=$port
check "$station_port"
check "$anchor_port"

ticks=$(getconf CLK_TCK)
# One wrk run; prints "rps p50_us p99_us cpu_us_per_call failed".
measure() {
  local server_pid="$1" port="$2" conns="$3" threads before after line
  threads=$((conns < 4 ? conns : 4))
  before=$(cpu_ticks "$server_pid")
  line=$(MCP_TOKEN=bench-token wrk -t"$threads" -c"$conns" -d"${seconds}s" -s bench/mcp_call.lua \
    "http://127.0.0.1:$port/mcp" | grep '^RESULT')
  after=$(cpu_ticks "$server_pid")
  echo "$line" | awk -v cpu=$((after - before)) -v hz="$ticks" '{
    for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
    printf "%.0f %d %d %.1f %d\n", v["requests"] / (v["duration_us"] / 1e6), v["p50_us"], v["p99_us"],
      cpu / hz * 1e6 / v["requests"], v["failed"] }'
}

printf '%-6s | %-44s | %-44s | %s\n' "conns" "station: req/s  p50 µs  p99 µs  CPU µs/call" \
  "SDK anchor: req/s  p50 µs  p99 µs  CPU µs/call" "station/anchor"
for conns in 1 16 64; do
  read -r s_rps s_p50 s_p99 s_cpu s_failed < <(measure "$station_pid" "$station_port" "$conns")
  read -r a_rps a_p50 a_p99 a_cpu a_failed < <(measure "$anchor_pid" "$anchor_port" "$conns")
  printf '%-6s | %10s %7s %7s %12s | %17s %7s %7s %12s | %.1fx\n' "$conns" "$s_rps" "$s_p50" "$s_p99" "$s_cpu" \
    "$a_rps" "$a_p50" "$a_p99" "$a_cpu" "$(echo "$s_rps $a_rps" | awk '{print $1 / $2}')"
  if [ "$s_failed" != 0 ] || [ "$a_failed" != 0 ]; then
    echo "failed requests: station $s_failed, anchor $a_failed" >&2
  fi
done

start_server hubbed env MCP_DOOR_SESSIONS=1000 "$build/bench/mcp_door_server"
hub_pid=$pid hub_port=$port
printf '\n%-22s | %-6s | %s\n' "station, 1,000 sessions" "conns" "req/s  p50 µs  p99 µs  CPU µs/call"
for call in chat_list ping; do
  for conns in 16 64; do
    if [ "$call" = ping ]; then
      read -r rps p50 p99 cpu failed < <(MCP_PING=1 measure "$hub_pid" "$hub_port" "$conns")
    else
      read -r rps p50 p99 cpu failed < <(MCP_TOOL=chat_list MCP_ARGS='{}' measure "$hub_pid" "$hub_port" "$conns")
    fi
    printf '%-22s | %-6s | %10s %7s %7s %12s\n' "$call" "$conns" "$rps" "$p50" "$p99" "$cpu"
    [ "$failed" = 0 ] || echo "failed requests: $failed" >&2
  done
done
