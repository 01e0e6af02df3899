#!/usr/bin/env bash
# Load on "/now" over loopback: 64 keep-alive connections for 10 s.
#   bench/wrk/now.sh [PORT]      against a server already running on 127.0.0.1:PORT
#   bench/wrk/now.sh             starts build/vantro-server (or $VANTRO_BIN) by itself
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
threads="${WRK_THREADS:-2}"

port="${1:-}"
pid=""
data=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  if [ -n "$data" ]; then rm -rf "$data"; fi
}
trap cleanup EXIT

if [ -z "$port" ]; then
  bin="${VANTRO_BIN:-$root/build/vantro-server}"
  port="$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
  data="$(mktemp -d)"
  "$bin" -data "$data" -port "$port" -no-roon -no-bonjour >"$data/console.txt" 2>&1 &
  pid=$!
  for _ in $(seq 100); do
    curl -fs "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break
    sleep 0.1
  done
fi

wrk -t"$threads" -c64 -d10s --latency -s "$here/now.lua" "http://127.0.0.1:$port/now" | tail -n 3
