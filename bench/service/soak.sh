#!/usr/bin/env bash
# QuonService's resident memory under steady use, on the demo site of
# scripts/run.sh (stand-in cloud and STUN server, a remote device behind a NAT
# kept ready for every connect, the real QuonService, PeerAgent and a
# wireguard-go tunnel behind a NAT of its own): CYCLES rounds of connect, a
# ping through the tunnel and disconnect, while a page polls the status ten
# times a second and WS_CLIENTS WebSocket clients connect, subscribe and leave
# again and again. Prints the service's and the agent's resident memory every
# REPORT_EVERY rounds; at the end the service's level after the first WARMUP
# rounds against its level after the last (target: within 2 MB), the logs
# folder's size with its files (the agent runs throughout), the median and
# 90th percentile of the connect and the disconnect calls after the warm-up
# (from the request to the answer), and the machine's load at the start and the end.
#
#   bench/service/soak.sh                          2000 rounds on the programs built in build/
#   CYCLES=400 WARMUP=100 BUILD_DIR=build-rel bench/service/soak.sh
#   HEAP_PROFILE=1 bench/service/soak.sh           heaptrack attached to the service after the warm-up; the
#                                                  service is killed at the end, so what it holds then (allocated
#                                                  since the warm-up) is listed as not freed; the file is kept
#                                                  and its summary printed
#   KEEP=1 bench/service/soak.sh                   the demo folder (logs, stand-ins' output) is kept
#   CYCLES=60 WARMUP=10 WS_CLIENTS=0 POLL=0 PING=0 bench/service/soak.sh
#                                                  connect and disconnect alone: their times, nothing beside them
#
# Needs root, wireguard-go, and QuonService, PeerAgent, wireguard, quon_static and
# DemoSession built in BUILD_DIR. Loopback and its own namespaces only; ends
# by itself, Ctrl+C stops it and the demo site.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
BUILD_DIR=$(cd "${BUILD_DIR:-build}" && pwd)
CYCLES=${CYCLES:-2000}
WARMUP=${WARMUP:-200}
REPORT_EVERY=${REPORT_EVERY:-100}
WS_CLIENTS=${WS_CLIENTS:-20}
POLL=${POLL:-1}
PING=${PING:-1}
HEAP_PROFILE=${HEAP_PROFILE:-0}
KEEP=${KEEP:-0}
ME=soak.sh
fail() { echo "$ME: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || fail "needs root (the demo site's network namespaces)"
[[ "$CYCLES" =~ ^[0-9]+$ && "$WARMUP" =~ ^[0-9]+$ && "$CYCLES" -gt "$WARMUP" && "$WARMUP" -gt 0 ]] \
  || fail "CYCLES must be a number above WARMUP, and WARMUP above 0"
for f in run/QuonService run/PeerAgent run/wireGuard/wireguard run/static/index.html tools/DemoSession; do
  [ -x "$BUILD_DIR/$f" ] || [ -f "$BUILD_DIR/$f" ] \
    || fail "$BUILD_DIR/$f is not built: cmake --build $BUILD_DIR --target QuonService PeerAgent wireguard quon_static DemoSession"
done
if [ "$HEAP_PROFILE" = 1 ]; then command -v heaptrack >/dev/null || fail "heaptrack is not installed"; fi

WORK=$(mktemp -d /tmp/quon-soak.XXXXXX)
DEMO_DIR=$WORK/demo
PREFIX="qs$(($$ % 100000))-"
PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
RUN_PID=""
HEAP_PID=""
LOAD_PIDS=()
end_load() {
  local pid
  for pid in "${LOAD_PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${LOAD_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  LOAD_PIDS=()
}
# The demo site stops (the service removes its tunnel and ends its agent); a
# heap profiler attached to the service ends with it.
end_demo() {
  if [ -n "$RUN_PID" ] && kill -0 "$RUN_PID" 2>/dev/null; then
    kill -INT "$RUN_PID" 2>/dev/null || true
    wait "$RUN_PID" 2>/dev/null || true
  fi
  RUN_PID=""
  if [ -n "$HEAP_PID" ]; then wait "$HEAP_PID" 2>/dev/null || true; fi
  HEAP_PID=""
}
cleanup() {
  trap - INT TERM EXIT
  end_load
  end_demo
  if [ "$KEEP" = 1 ] || [ "$HEAP_PROFILE" = 1 ]; then
    echo "kept: $WORK"
  else
    rm -rf "$WORK"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

echo "load at the start: $(uptime)"
# The demo site, without a desktop window, from the programs of BUILD_DIR.
env -u DISPLAY -u WAYLAND_DISPLAY QUON_SKIP_BUILD=1 BUILD_DIR="$BUILD_DIR" DEMO_DIR="$DEMO_DIR" \
  QUON_DEMO_PREFIX="$PREFIX" "$ROOT/scripts/run.sh" -p "$PORT" > "$WORK/run.out" 2> "$WORK/run.err" < /dev/null &
RUN_PID=$!
for _ in $(seq 3000); do
  grep -q '^Demo site is up' "$WORK/run.out" 2>/dev/null && break
  kill -0 "$RUN_PID" 2>/dev/null || fail "the demo site did not start: $(tail -n 3 "$WORK/run.err")"
  sleep 0.1
done
grep -q '^Demo site is up' "$WORK/run.out" || fail "the demo site did not start within 300 s: $(tail -n 3 "$WORK/run.err")"

LINK=$(sed -n 's/^ *Invitation link: *//p' "$WORK/run.out" | head -n 1)
REMOTE=$(sed -n 's/^ *Remote tunnel address: *\([0-9.]*\).*/\1/p' "$WORK/run.out" | head -n 1)
CLIENT_NS=${PREFIX}client
[ -n "$LINK" ] && [ -n "$REMOTE" ] || fail "cannot read the invitation link and tunnel address from the demo's lines"
TOKEN=$("$BUILD_DIR/tools/DemoSession" "$DEMO_DIR")
BASE="https://127.0.0.1:$PORT/api/v1/vpn"

# The processes running one of the demo's programs (by its file, never by name).
pid_of() {
  local p
  for p in /proc/[0-9]*; do
    [ "$p/exe" -ef "$1" ] && { echo "${p#/proc/}"; return 0; }
  done 2>/dev/null
  return 1
}
SERVICE_PID=$(pid_of "$DEMO_DIR/QuonService") || fail "cannot find the demo's QuonService"
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
mb() { awk -v kb="$1" 'BEGIN { printf "%.1f", kb / 1024 }'; }

# One API call: the reply's body.
api() {
  local method=$1 path=$2 body=${3:-}
  if [ -n "$body" ]; then
    curl -sS -k --max-time 150 -b "QuonSessionID=$TOKEN" -H 'Content-Type: application/json' -X "$method" \
      -d "$body" "$BASE/$path"
  else
    curl -sS -k --max-time 150 -b "QuonSessionID=$TOKEN" -X "$method" "$BASE/$path"
  fi
}
code_of() { jq -r '.errorCode // "none"' 2>/dev/null <<< "$1" || echo none; }

VPN_ID=$(api POST add "$(jq -cn --arg l "$LINK" '{invitationUrl: $l}')" | jq -r '.result.vpnId // empty')
[ -n "$VPN_ID" ] || fail "the invitation was not added"
VPN_BODY=$(jq -cn --arg v "$VPN_ID" '{vpnId: $v}')

# A page polling the status ten times a second.
if [ "$POLL" = 1 ]; then
  ( while :; do api GET getConnectionStatus > /dev/null 2>&1 || true; sleep 0.1; done ) &
  LOAD_PIDS+=($!)
fi
# WebSocket clients that connect, subscribe, listen for 2 to 6 s and leave, again and again.
python3 - "$PORT" "$TOKEN" "$WS_CLIENTS" <<'PY' &
import base64, json, os, random, socket, ssl, sys, threading, time
port, token, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE

def frame(text):
    data, mask = text.encode(), os.urandom(4)
    head = bytes([0x81, 0x80 | len(data)]) if len(data) < 126 else bytes([0x81, 0xFE]) + len(data).to_bytes(2, "big")
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data))

def client():
    while True:
        try:
            with ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=10)) as s:
                key = base64.b64encode(os.urandom(16)).decode()
                s.sendall((f"GET /websocket HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
                           f"Cookie: QuonSessionID={token}\r\n\r\n").encode())
                if b" 101 " not in s.recv(4096):
                    time.sleep(1)
                    continue
                for topic in ("/topic/vpn/speed", "/topic/vpn/vpnConnectionStatusChange", "/topic/vpn/winToast"):
                    s.sendall(frame(json.dumps({"method": "subscribe", "topic": topic})))
                s.settimeout(0.5)
                until = time.time() + random.uniform(2, 6)
                while time.time() < until:
                    try:
                        if not s.recv(65536):
                            break
                    except socket.timeout:
                        pass
        except OSError:
            time.sleep(1)

for _ in range(count):
    threading.Thread(target=client, daemon=True).start()
while True:
    time.sleep(3600)
PY
LOAD_PIDS+=($!)

pings() {
  local i
  for i in $(seq 20); do
    ip netns exec "$CLIENT_NS" ping -c1 -W1 -q "$REMOTE" > /dev/null 2>&1 && return 0
  done
  return 1
}

echo "service pid $SERVICE_PID; $CYCLES rounds of connect,$([ "$PING" = 1 ] && echo " ping,") disconnect;" \
  "$WS_CLIENTS WebSocket clients$([ "$POLL" = 1 ] && echo " and a status poll at 10/s") beside them"
printf '%8s %12s %12s %10s %8s %8s\n' round service_MB agent_MB s/round failed threads
failed=0
warm_kb=0
start=$(date +%s.%N)
last=$start
TIMES=$WORK/times
: > "$TIMES"
# One call of a tunnel change: its reply; after the warm-up its time in ms goes to TIMES under `what`.
timed() {
  local what=$1 t0 reply
  shift
  t0=$(date +%s%N)
  reply=$(api "$@")
  [ "$round" -le "$WARMUP" ] || echo "$what $(( ($(date +%s%N) - t0) / 1000000 ))" >> "$TIMES"
  printf '%s' "$reply"
}
for ((round = 1; round <= CYCLES; round++)); do
  ok=1
  [ "$(code_of "$(timed connect POST connect "$VPN_BODY")")" = 0 ] || ok=0
  if [ "$ok" = 1 ] && [ "$PING" = 1 ]; then pings || ok=0; fi
  [ "$(code_of "$(timed disconnect POST disconnect "$VPN_BODY")")" = 0 ] || ok=0
  [ "$ok" = 1 ] || failed=$((failed + 1))
  kill -0 "$SERVICE_PID" 2>/dev/null || fail "QuonService ended in round $round (see $DEMO_DIR/logs)"
  if [ "$round" = "$WARMUP" ]; then
    warm_kb=$(rss_kb "$SERVICE_PID")
    if [ "$HEAP_PROFILE" = 1 ]; then
      heaptrack -p "$SERVICE_PID" -o "$WORK/heap" > "$WORK/heaptrack.out" 2>&1 &
      HEAP_PID=$!
    fi
  fi
  if [ $((round % REPORT_EVERY)) = 0 ] || [ "$round" = "$WARMUP" ] || [ "$round" = "$CYCLES" ]; then
    now=$(date +%s.%N)
    agent=$(pid_of "$DEMO_DIR/PeerAgent" || true)
    printf '%8d %12s %12s %10.2f %8d %8s\n' "$round" "$(mb "$(rss_kb "$SERVICE_PID")")" \
      "$(mb "$([ -n "$agent" ] && rss_kb "$agent" || echo 0)")" \
      "$(awk -v a="$last" -v b="$now" -v n="$REPORT_EVERY" 'BEGIN { print (b - a) / n }')" "$failed" \
      "$(ls "/proc/$SERVICE_PID/task" | wc -l)"
    last=$now
  fi
done
end_kb=$(rss_kb "$SERVICE_PID")
growth=$((end_kb - warm_kb))
echo "rounds: $CYCLES in $(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.0f", b - a }') s, $failed failed"
echo "service resident memory: $(mb "$warm_kb") MB after $WARMUP rounds, $(mb "$end_kb") MB after $CYCLES: $(mb "$growth") MB more" \
  "(target: within 2 MB: $([ "$growth" -le 2048 ] && echo met || echo missed))"
cap=$(sed -n 's/^log\.maxTotalBytes=//p' "$DEMO_DIR/QuonService.properties" | tail -n 1)
echo "logs folder: $(du -sb "$DEMO_DIR/logs" | cut -f1) bytes in $(find "$DEMO_DIR/logs" -type f | wc -l) files (log.maxTotalBytes: ${cap:-default})"
find "$DEMO_DIR/logs" -type f -printf '  %10s  %f\n' | sort -k2
for what in connect disconnect; do
  awk -v w="$what" '$1 == w { print $2 }' "$TIMES" | sort -n | awk -v w="$what" '
    { t[NR] = $1 }
    END {
      if (!NR) exit
      p90 = int(NR * 0.9 + 0.5)
      if (p90 < 1) p90 = 1
      printf "%s: %d calls, median %d ms, p90 %d ms\n", w, NR, t[int((NR + 1) / 2)], t[p90]
    }'
done
echo "load at the end: $(uptime)"
if [ "$HEAP_PROFILE" = 1 ]; then
  end_load
  kill -KILL "$SERVICE_PID" 2>/dev/null || true
  wait "$HEAP_PID" 2>/dev/null || true
  HEAP_PID=""
  end_demo
  file=$(ls "$WORK"/heap.* 2>/dev/null | head -n 1)
  [ -n "$file" ] && heaptrack_print -f "$file" > "$WORK/heap.txt" 2>&1 && echo "heap profile: $file, summary in $WORK/heap.txt"
fi
[ "$failed" -le $((CYCLES / 20)) ] || fail "$failed of $CYCLES rounds failed"
