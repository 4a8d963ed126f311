#!/usr/bin/env bash
# Requests per second of QuonService's local HTTPS API beside nginx on the same
# machine: the service's own certificate and key, TLS 1.3, at 1, 16 and 64
# connections, runs of the two alternating; each figure is printed, then the
# medians and their ratio (service / nginx). Also the warm start-up time of
# each (exec to the first HTTPS answer), the median of WARM_STARTS starts of
# each, alternating (11 by default: one start varies by a few ms). Modes:
#   keepalive  wrk, the same index.html from both, keep-alive
#   close      wrk, a new connection per request; wrk resumes its TLS sessions,
#              so this measures resumed handshakes
#   api        wrk, keep-alive: the service's getConnectionStatus route with the
#              session cookie against nginx's static index.html
#   getOutbound getUserExperience getAutoBoot getSysInfo getResourceIcons
#              the same for each of the other GET routes the pages poll
#   routes     all five above
#   write      wrk, keep-alive: POST setOutbound with a value that changes
#              ("pac" and "global" in turn on each connection; no VPN
#              connected) against nginx's static index.html
#   handshake  handshake_load: a full handshake per connection, no resumption
#              offered by the client and none allowed by nginx (tickets off,
#              no session cache); also the p99 of a whole connection
# Each line of the summary gives the medians of the rates and their ratio
# (service / nginx), the medians of the p50 and p99 latencies of both, the
# 1-minute load average of the machine over the runs of that line
# (lowest-highest; the benchmark itself raises it, to 4-7 on 8 cores), and
# the CPU that everything else on the machine used during those runs, in
# cores (median and highest): the machine's busy time from /proc/stat less
# the server's and the client's own. Others using more than a core or two
# make a figure a hint only.
#
#   bench/web/compare_nginx.sh                  uses build/run/QuonService
#   BUILD_DIR=build-rel ROUNDS=5 SECONDS_PER_RUN=5 MODES="api handshake" CONNECTIONS=16 bench/web/compare_nginx.sh
#   SERVER_CPUS=0,1 CLIENT_CPUS=2-5 bench/web/compare_nginx.sh
#
# SERVER_CPUS pins both servers to the same CPUs (taskset; nginx then runs one
# worker per CPU, as the service sizes its I/O threads by its CPUs), and
# CLIENT_CPUS pins the clients elsewhere: on a shared machine the two servers
# then compete for the same CPUs, not one with the client. Off by default.
#
# Installs nginx and wrk with apt-get when missing; builds handshake_load and
# session_token in BUILD_DIR when missing. Loopback only; ends by itself.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
BUILD_DIR=${BUILD_DIR:-build}
ROUNDS=${ROUNDS:-3}
SECONDS_PER_RUN=${SECONDS_PER_RUN:-5}
WARM_STARTS=${WARM_STARTS:-11}
CONNECTIONS=${CONNECTIONS:-"1 16 64"}
SERVICE=${SERVICE:-"$ROOT/$BUILD_DIR/run/QuonService"}  # another build of the program may be named
[ -x "$SERVICE" ] || { echo "missing $SERVICE: cmake --build $BUILD_DIR --target QuonService quon_static" >&2; exit 1; }
HANDSHAKE_LOAD="$ROOT/$BUILD_DIR/bench/handshake_load"
SESSION_TOKEN="$ROOT/$BUILD_DIR/bench/session_token"
if [ ! -x "$HANDSHAKE_LOAD" ] || [ ! -x "$SESSION_TOKEN" ]; then
  cmake --build "$ROOT/$BUILD_DIR" -j 3 --target handshake_load session_token >/dev/null
fi

need=()
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || need+=(nginx)
command -v wrk >/dev/null || need+=(wrk)
if [ ${#need[@]} -gt 0 ]; then
  echo "installing ${need[*]}" >&2
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y --no-install-recommends "${need[@]}" >/dev/null
fi
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
SERVER_CPUS=${SERVER_CPUS:-}
CLIENT_CPUS=${CLIENT_CPUS:-}
SERVER_PIN=() CLIENT_PIN=() NGX_WORKERS=auto
if [ -n "$SERVER_CPUS" ]; then
  SERVER_PIN=(taskset -c "$SERVER_CPUS")
  NGX_WORKERS=$(taskset -c "$SERVER_CPUS" nproc)
fi
[ -n "$CLIENT_CPUS" ] && CLIENT_PIN=(taskset -c "$CLIENT_CPUS")

WORK=$(mktemp -d /tmp/quon-web-bench.XXXXXX)
chmod 755 "$WORK"
SERVICE_PID=
NGINX_PID=
cleanup() {
  [ -n "$SERVICE_PID" ] && stop_pid "$SERVICE_PID" INT
  [ -n "$NGINX_PID" ] && stop_pid "$NGINX_PID" QUIT
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() {
  python3 - <<'PY'
import socket
for _ in range(50):
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close()
    if p >= 65535:
        continue
    t = socket.socket()
    try:
        t.bind(("127.0.0.1", p + 1)); t.close(); print(p); break
    except OSError:
        t.close()
PY
}

# The service in a program folder of its own, as the tests set it up.
SVC="$WORK/service"
mkdir -p "$SVC/static"
cp "$SERVICE" "$SVC/QuonService"
cp "$ROOT/static/index.html" "$SVC/static/index.html"
chmod -R a+rX "$SVC/static"
{
  cat "$ROOT/$BUILD_DIR/run/QuonService.properties"
  echo
  echo "protect.machineKeyFile=$SVC/machine.key"
  echo "commonData.production.baseUrl=https://127.0.0.1:1"
  echo "commonData.beta.baseUrl=https://127.0.0.1:1"
} >"$SVC/QuonService.properties"
echo "log4cplus.appender.APPNDER_FILE.filters.1.LogLevelMin=WARN" >"$SVC/mainLog.properties"
SVC_PORT=$(free_port)

# Starts a program in the background and sets STARTED_PID to it and STARTED_MS
# to the milliseconds from its exec to its first 200 over HTTPS (a poller in
# one process, so that no program start of the poller itself is counted).
STARTED_MS=0
STARTED_PID=
start_timed() {  # port log command...
  local port=$1 log=$2 out
  shift 2
  out=$(python3 - "$port" "$log" "$@" <<'PY'
import os, socket, ssl, subprocess, sys, time
port, log, cmd = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
t0 = time.monotonic()
p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=open(log, "ab"), stderr=subprocess.STDOUT,
                     start_new_session=True)
while time.monotonic() - t0 < 20 and p.poll() is None:
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as raw, \
                ctx.wrap_socket(raw, server_hostname="localhost") as s:
            s.sendall(b"GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % port)
            if s.recv(64).startswith(b"HTTP/1.1 200"):
                print(p.pid, int((time.monotonic() - t0) * 1000))
                sys.exit(0)
    except OSError:
        pass
    time.sleep(0.002)
print(p.pid, -1)
PY
)
  read -r STARTED_PID STARTED_MS <<<"$out"
  [ "$STARTED_MS" -ge 0 ]
}
# The programs are not children of this shell: wait for them by polling.
stop_pid() {
  local pid=$1 sig=$2
  kill "-$sig" "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 400); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.05; done
  kill -KILL "$pid" 2>/dev/null || true
}

start_service() {
  start_timed "$SVC_PORT" "$WORK/service.out" "${SERVER_PIN[@]}" "$SVC/QuonService" -p "$SVC_PORT" ||
    { echo "the service did not answer; its output:" >&2; cat "$WORK/service.out" >&2; exit 1; }
  SERVICE_PID=$STARTED_PID
}
stop_service() {
  stop_pid "$SERVICE_PID" INT
  SERVICE_PID=
}

# The first start makes the certificate; the starts after it are warm.
start_service
stop_service
[ -f "$SVC/QuonService.crt" ] || { echo "the service made no certificate" >&2; exit 1; }

NGX="$WORK/nginx"
mkdir -p "$NGX/logs" "$NGX/tmp"
NGX_PORT=$(free_port)
NGX_FULL_PORT=$(free_port)  # the same files, no resumption at all
cat >"$NGX/nginx.conf" <<CONF
worker_processes $NGX_WORKERS;
pid $NGX/nginx.pid;
error_log $NGX/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $NGX/tmp;
  proxy_temp_path $NGX/tmp;
  fastcgi_temp_path $NGX/tmp;
  uwsgi_temp_path $NGX/tmp;
  scgi_temp_path $NGX/tmp;
  types { text/html html; }
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$NGX_PORT ssl;
    ssl_certificate $SVC/QuonService.crt;
    ssl_certificate_key $SVC/QuonService.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $SVC/static;
  }
  server {
    listen 127.0.0.1:$NGX_FULL_PORT ssl;
    ssl_certificate $SVC/QuonService.crt;
    ssl_certificate_key $SVC/QuonService.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_session_tickets off;
    ssl_session_cache off;
    root $SVC/static;
  }
}
CONF
start_nginx() {
  start_timed "$NGX_PORT" "$NGX/logs/stderr" "${SERVER_PIN[@]}" "$NGINX" -p "$NGX" -c "$NGX/nginx.conf" -g 'daemon off;' ||
    { echo "nginx did not answer:" >&2; cat "$NGX/logs/stderr" "$NGX/logs/error.log" >&2; exit 1; }
  NGINX_PID=$STARTED_PID
}
stop_nginx() {
  stop_pid "$NGINX_PID" QUIT
  NGINX_PID=
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
[ -n "$SERVER_CPUS$CLIENT_CPUS" ] && echo "servers on CPUs ${SERVER_CPUS:-any} (nginx workers: $NGX_WORKERS), wrk on CPUs ${CLIENT_CPUS:-any}"
echo "certificate: $(openssl x509 -in "$SVC/QuonService.crt" -noout -text | grep -m1 'Public-Key' | tr -s ' ')"

# Warm start-up, alternating.
svc_start=() ngx_start=()
for _ in $(seq 1 "$WARM_STARTS"); do
  start_service; svc_start+=("$STARTED_MS"); stop_service
  start_nginx; ngx_start+=("$STARTED_MS"); stop_nginx
done

start_service
start_nginx
TOKEN=
for _ in $(seq 1 100); do
  TOKEN=$("$SESSION_TOKEN" "$SVC" 2>/dev/null) && [ -n "$TOKEN" ] && break
  sleep 0.05
done
[ -n "$TOKEN" ] || { echo "no session token in $SVC" >&2; exit 1; }
API_PATH=/api/v1/vpn/getConnectionStatus
code=$(python3 - "$SVC_PORT" "$TOKEN" "$API_PATH" <<'PY'
import socket, ssl, sys
port, token, path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
ctx = ssl.create_default_context(); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
with socket.create_connection(("127.0.0.1", port)) as raw, ctx.wrap_socket(raw) as s:
    s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nCookie: QuonSessionID=%s\r\nConnection: close\r\n\r\n"
               % (path, port, token)).encode())
    print(s.recv(64).split(b" ")[1].decode())
PY
)
[ "$code" = 200 ] || { echo "the API route answered $code, not 200" >&2; exit 1; }

# The write mode's client: each connection posts "pac" and "global" in turn,
# so that every write changes the stored value.
cat >"$WORK/write.lua" <<LUA
local modes = { '{"mode":"pac"}', '{"mode":"global"}' }
local n = 0
request = function()
  n = n + 1
  return wrk.format("POST", "/api/v1/vpn/setOutbound",
    { ["Cookie"] = "QuonSessionID=$TOKEN", ["Content-Type"] = "application/json" }, modes[n % 2 + 1])
end
LUA
wrote=$(python3 - "$SVC_PORT" "$TOKEN" <<'PY'
import socket, ssl, sys
port, token = int(sys.argv[1]), sys.argv[2]
ctx = ssl.create_default_context(); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
body = b'{"mode":"global"}'
with socket.create_connection(("127.0.0.1", port)) as raw, ctx.wrap_socket(raw) as s:
    s.sendall(b"POST /api/v1/vpn/setOutbound HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nCookie: QuonSessionID=%s\r\n"
              b"Content-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s"
              % (port, token.encode(), len(body), body))
    reply = b""
    while True:
        part = s.recv(4096)
        if not part:
            break
        reply += part
    print(reply.split(b"\r\n\r\n", 1)[-1].decode())
PY
)
[[ "$wrote" == *'"errorCode":0'* ]] || { echo "setOutbound answered $wrote" >&2; exit 1; }

# CPU ticks and context switches of a process and its children (nginx workers).
usage() {
  local pids
  pids="$1 $(pgrep -P "$1" | tr '\n' ' ')"
  local ticks=0 switches=0 t s
  for p in $pids; do
    for task in /proc/$p/task/*; do
      t=$(awk '{print $14 + $15}' "$task/stat" 2>/dev/null || echo 0)
      s=$(awk '/ctxt_switches/ {n += $2} END {print n + 0}' "$task/status" 2>/dev/null || echo 0)
      ticks=$((ticks + t)); switches=$((switches + s))
    done
  done
  echo "$ticks $switches"
}

RESULTS="$WORK/results.txt"
: >"$RESULTS"
load1() { cut -d' ' -f1 /proc/loadavg; }
# The machine's busy ticks (all CPUs: user, nice, system, irq, softirq, steal)
# and the time, before a run.
MACHINE_TICKS0=0 MACHINE_NS0=0
machine_ticks() { awk '$1 == "cpu" {print $2 + $3 + $4 + $7 + $8 + $9; exit}' /proc/stat; }
machine_before() {
  MACHINE_TICKS0=$(machine_ticks)
  MACHINE_NS0=$(date +%s%N)
}
# The cores used by everything but the server and the client over the run
# that machine_before started: busy ticks less the server's (usage before and
# after) and the client's (the last two lines of `times` in its output).
others_cores() {  # before after client_output
  local t0 t1 ticks now client
  read -r t0 _ <<<"$1"
  read -r t1 _ <<<"$2"
  ticks=$(machine_ticks)
  now=$(date +%s%N)
  client=$(tail -n1 <<<"$3" | awk '{
    s = 0
    for (i = 1; i <= NF; i++) { v = $i; sub(/s$/, "", v); split(v, p, "m"); s += p[1] * 60 + p[2] }
    print s }')
  awk -v busy=$((ticks - MACHINE_TICKS0)) -v server=$((t1 - t0)) -v client="$client" -v hz="$(getconf CLK_TCK)" \
    -v ns=$((now - MACHINE_NS0)) 'BEGIN {
      c = (busy - server) / hz - client
      printf "%.2f", (ns > 0 && c > 0 ? c / (ns / 1e9) : 0) }'
}
# Records CPU per request and switches per request of the server around a client run.
report() {  # name mode conns rate requests before after p50_ms p99_ms load others extra
  local name=$1 mode=$2 conns=$3 rate=$4 requests=$5 before=$6 after=$7 p50=$8 p99=$9 load=${10} others=${11}
  local extra=${12} t0 s0 t1 s1
  read -r t0 s0 <<<"$before"
  read -r t1 s1 <<<"$after"
  local cpu_us_per_req=$(( requests > 0 ? (t1 - t0) * 10000 / requests : 0 ))
  local sw_per_req
  sw_per_req=$(awk -v s=$((s1 - s0)) -v r="$requests" 'BEGIN {printf "%.2f", (r > 0 ? s / r : 0)}')
  printf '%-8s %-17s c=%-3s %10s req/s  p50 %7s ms  p99 %7s ms  cpu %4s us/req  %6s switches/req  load %s  others %s cores %s\n' \
    "$name" "$mode" "$conns" "$rate" "$p50" "$p99" "$cpu_us_per_req" "$sw_per_req" "$load" "$others" "$extra"
  echo "$name $mode $conns $rate $p50 $p99 $load $others" >>"$RESULTS"
}

# A wrk latency figure ("850.00us", "1.20ms", "2.00s") in milliseconds.
wrk_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u)
    if (u == "us") n /= 1000; else if (u == "s") n *= 1000; else if (u == "m") n *= 60000
    printf "%.3f", n }'
}

run_wrk() {  # name port conns mode
  local name=$1 port=$2 conns=$3 mode=$4 pid threads args=() before after rps requests path=/index.html load
  pid=$([ "$name" = service ] && echo "$SERVICE_PID" || echo "$NGINX_PID")
  threads=$((conns < 4 ? conns : 4))
  [ "$mode" = close ] && args=(-H "Connection: close")
  if [ "$name" = service ]; then
    case "$mode" in
      api) args=(-H "Cookie: QuonSessionID=$TOKEN"); path=$API_PATH ;;
      get*) args=(-H "Cookie: QuonSessionID=$TOKEN"); path=/api/v1/vpn/$mode ;;
      write) args=(-s "$WORK/write.lua"); path=/api/v1/vpn/setOutbound ;;
    esac
  fi
  load=$(load1)
  machine_before
  before=$(usage "$pid")
  out=$("${CLIENT_PIN[@]}" wrk --latency -t"$threads" -c"$conns" -d"${SECONDS_PER_RUN}s" "${args[@]}" "https://127.0.0.1:$port$path"; times)
  after=$(usage "$pid")
  others=$(others_cores "$before" "$after" "$out")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  errors=$(awk '/Non-2xx|Socket errors/ {printf "%s ", $0}' <<<"$out")
  p50=$(wrk_ms "$(awk '$1 == "50%" {print $2}' <<<"$out")")
  p99=$(wrk_ms "$(awk '$1 == "99%" {print $2}' <<<"$out")")
  report "$name" "$mode" "$conns" "$rps" "$requests" "$before" "$after" "$p50" "$p99" "$load" "$others" "$errors"
}

run_handshakes() {  # name port conns
  local name=$1 port=$2 conns=$3 pid before after out load
  pid=$([ "$name" = service ] && echo "$SERVICE_PID" || echo "$NGINX_PID")
  load=$(load1)
  machine_before
  before=$(usage "$pid")
  out=$("${CLIENT_PIN[@]}" "$HANDSHAKE_LOAD" "$port" "$conns" "$SECONDS_PER_RUN"; times)
  after=$(usage "$pid")
  others=$(others_cores "$before" "$after" "$out")
  # handshakes N per_sec R p50_ms A p99_ms B resumed K errors E
  read -r _ n _ rate _ p50 _ p99 _ resumed _ errs <<<"$(head -n1 <<<"$out")"
  report "$name" handshake "$conns" "$rate" "$n" "$before" "$after" "$p50" "$p99" "$load" "$others" \
    "resumed $resumed errors $errs"
}

run_one() {  # name mode conns
  local name=$1 mode=$2 conns=$3
  if [ "$mode" = handshake ]; then
    run_handshakes "$name" "$([ "$name" = service ] && echo "$SVC_PORT" || echo "$NGX_FULL_PORT")" "$conns"
  else
    run_wrk "$name" "$([ "$name" = service ] && echo "$SVC_PORT" || echo "$NGX_PORT")" "$conns" "$mode"
  fi
}

ROUTES="getOutbound getUserExperience getAutoBoot getSysInfo getResourceIcons"
modes=()
for mode in ${MODES:-keepalive api routes write close handshake}; do
  if [ "$mode" = routes ]; then modes+=($ROUTES); else modes+=("$mode"); fi
done
for mode in "${modes[@]}"; do
  for conns in $CONNECTIONS; do
    for round in $(seq 1 "$ROUNDS"); do
      if [ $((round % 2)) -eq 1 ]; then
        run_one service "$mode" "$conns"; run_one nginx "$mode" "$conns"
      else
        run_one nginx "$mode" "$conns"; run_one service "$mode" "$conns"
      fi
    done
  done
done

echo
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$RESULTS" "${svc_start[*]}" "${ngx_start[*]}" "${modes[*]}" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
med = {}
for name, mode, conns, rps, p50, p99, load, others in rows:
    by = med.setdefault((mode, int(conns)), {}).setdefault(name, {"rate": [], "p50": [], "p99": [], "load": [],
                                                                  "others": []})
    by["rate"].append(float(rps))
    by["p50"].append(float(p50))
    by["p99"].append(float(p99))
    by["load"].append(float(load))
    by["others"].append(float(others))
order = {m: i for i, m in enumerate(sys.argv[4].split())}
print("(api, the GET routes and write: the service's route against nginx's static file)")
print(f"{'mode':<17} {'conns':>5} {'service':>9} {'nginx':>9} {'ratio':>6}   "
      f"{'p50 ms svc/ngx':>16}   {'p99 ms svc/ngx':>16}   {'load':>9}   others cores"
      "   (medians; load lowest-highest; others median/highest)")
for (mode, conns), by in sorted(med.items(), key=lambda kv: (order.get(kv[0][0], 99), kv[0][1])):
    if "service" not in by or "nginx" not in by:
        continue
    sv, ng = by["service"], by["nginx"]
    s, n = statistics.median(sv["rate"]), statistics.median(ng["rate"])
    loads = sv["load"] + ng["load"]
    others = sv["others"] + ng["others"]
    print(f"{mode:<17} {conns:>5} {s:>9.0f} {n:>9.0f} {s / n if n else 0:>6.2f}   "
          f"{statistics.median(sv['p50']):>7.3f}/{statistics.median(ng['p50']):<8.3f}   "
          f"{statistics.median(sv['p99']):>7.3f}/{statistics.median(ng['p99']):<8.3f}   "
          f"{min(loads):.2f}-{max(loads):.2f}   {statistics.median(others):.2f}/{max(others):.2f}")
svc = [int(x) for x in sys.argv[2].split()]
ngx = [int(x) for x in sys.argv[3].split()]
print(f"warm start to first HTTPS answer: service median {statistics.median(svc)} ms {svc}, "
      f"nginx median {statistics.median(ngx)} ms {ngx}")
PY
