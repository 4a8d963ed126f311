#!/usr/bin/env bash
# Requests per second of QuonService's local HTTPS API beside nginx on the same
# machine: the same index.html, the service's own certificate and key, TLS 1.3,
# wrk at 1, 16 and 64 connections, with keep-alive and with a new connection
# (handshake) per request. Runs of the two alternate; each figure is printed,
# then the medians and their ratio (service / nginx). Also the warm start-up
# time of each (exec to the first HTTPS answer).
#
#   bench/web/compare_nginx.sh                  uses build/run/QuonService
#   BUILD_DIR=build-rel ROUNDS=5 SECONDS_PER_RUN=5 bench/web/compare_nginx.sh
#
# Installs nginx and wrk with apt-get when missing. Loopback only; ends by itself.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
BUILD_DIR=${BUILD_DIR:-build}
ROUNDS=${ROUNDS:-3}
SECONDS_PER_RUN=${SECONDS_PER_RUN:-5}
CONNECTIONS=${CONNECTIONS:-"1 16 64"}
SERVICE=${SERVICE:-"$ROOT/$BUILD_DIR/run/QuonService"}  # another build of the program may be named
[ -x "$SERVICE" ] || { echo "missing $SERVICE: cmake --build $BUILD_DIR --target QuonService quon_static" >&2; exit 1; }

need=()
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || need+=(nginx)
command -v wrk >/dev/null || need+=(wrk)
if [ ${#need[@]} -gt 0 ]; then
  echo "installing ${need[*]}" >&2
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y --no-install-recommends "${need[@]}" >/dev/null
fi
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

WORK=$(mktemp -d /tmp/quon-web-bench.XXXXXX)
chmod 755 "$WORK"
SERVICE_PID=
NGINX_PID=
cleanup() {
  [ -n "$SERVICE_PID" ] && kill "$SERVICE_PID" 2>/dev/null && wait "$SERVICE_PID" 2>/dev/null || true
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() {
  python3 - <<'PY'
import socket
for _ in range(50):
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close()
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

now_ms() { date +%s%3N; }

# Sets STARTED_MS to the milliseconds from exec to the first 200 over HTTPS;
# fails after 20 s.
STARTED_MS=0
wait_answer() {
  local port=$1 start=$2
  for _ in $(seq 1 4000); do
    if curl -sk -o /dev/null -w '%{http_code}' "https://127.0.0.1:$port/index.html" 2>/dev/null | grep -q 200; then
      STARTED_MS=$(($(now_ms) - start))
      return 0
    fi
    sleep 0.005
  done
  return 1
}

start_service() {
  local t0
  t0=$(now_ms)
  "$SVC/QuonService" -p "$SVC_PORT" >"$WORK/service.out" 2>&1 </dev/null &
  SERVICE_PID=$!
  wait_answer "$SVC_PORT" "$t0" || { echo "the service did not answer; its output:" >&2; cat "$WORK/service.out" >&2; exit 1; }
}
stop_service() {
  kill -INT "$SERVICE_PID" 2>/dev/null || true
  wait "$SERVICE_PID" 2>/dev/null || true
  SERVICE_PID=
}

# The first start makes the certificate; the starts after it are warm.
start_service
stop_service
[ -f "$SVC/QuonService.crt" ] || { echo "the service made no certificate" >&2; exit 1; }

NGX="$WORK/nginx"
mkdir -p "$NGX/logs" "$NGX/tmp"
NGX_PORT=$(free_port)
cat >"$NGX/nginx.conf" <<CONF
worker_processes auto;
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
}
CONF
start_nginx() {
  local t0
  t0=$(now_ms)
  "$NGINX" -p "$NGX" -c "$NGX/nginx.conf" -g 'daemon off;' >"$NGX/logs/stderr" 2>&1 </dev/null &
  NGINX_PID=$!
  wait_answer "$NGX_PORT" "$t0" || { echo "nginx did not answer:" >&2; cat "$NGX/logs/stderr" "$NGX/logs/error.log" >&2; exit 1; }
}
stop_nginx() {
  kill -QUIT "$NGINX_PID" 2>/dev/null || true
  wait "$NGINX_PID" 2>/dev/null || true
  NGINX_PID=
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
echo "certificate: $(openssl x509 -in "$SVC/QuonService.crt" -noout -text | grep -m1 'Public-Key' | tr -s ' ')"

# Warm start-up, alternating.
svc_start=() ngx_start=()
for _ in 1 2 3 4 5; do
  start_service; svc_start+=("$STARTED_MS"); stop_service
  start_nginx; ngx_start+=("$STARTED_MS"); stop_nginx
done

start_service
start_nginx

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
run_wrk() {  # name port conns mode
  local name=$1 port=$2 conns=$3 mode=$4 pid threads header=() before after rps requests
  pid=$([ "$name" = service ] && echo "$SERVICE_PID" || echo "$NGINX_PID")
  threads=$((conns < 4 ? conns : 4))
  [ "$mode" = close ] && header=(-H "Connection: close")
  before=$(usage "$pid")
  out=$(wrk -t"$threads" -c"$conns" -d"${SECONDS_PER_RUN}s" "${header[@]}" "https://127.0.0.1:$port/index.html")
  after=$(usage "$pid")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  errors=$(awk '/Non-2xx|Socket errors/ {printf "%s ", $0}' <<<"$out")
  read -r t0 s0 <<<"$before"
  read -r t1 s1 <<<"$after"
  local cpu_us_per_req=$(( requests > 0 ? (t1 - t0) * 10000 / requests : 0 ))
  local sw_per_req
  sw_per_req=$(awk -v s=$((s1 - s0)) -v r="$requests" 'BEGIN {printf "%.2f", r > 0 ? s / r : 0}')
  printf '%-8s %-10s c=%-3s %10s req/s  cpu %4s us/req  %6s switches/req %s\n' \
    "$name" "$mode" "$conns" "$rps" "$cpu_us_per_req" "$sw_per_req" "$errors"
  echo "$name $mode $conns $rps" >>"$RESULTS"
}

for mode in keepalive close; do
  for conns in $CONNECTIONS; do
    for round in $(seq 1 "$ROUNDS"); do
      if [ $((round % 2)) -eq 1 ]; then
        run_wrk service "$SVC_PORT" "$conns" "$mode"; run_wrk nginx "$NGX_PORT" "$conns" "$mode"
      else
        run_wrk nginx "$NGX_PORT" "$conns" "$mode"; run_wrk service "$SVC_PORT" "$conns" "$mode"
      fi
    done
  done
done

echo
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$RESULTS" "${svc_start[*]}" "${ngx_start[*]}" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
med = {}
for name, mode, conns, rps in rows:
    med.setdefault((mode, int(conns)), {}).setdefault(name, []).append(float(rps))
print(f"{'mode':<10} {'conns':>5} {'service':>12} {'nginx':>12} {'ratio':>7}   (medians, req/s)")
for (mode, conns), by in sorted(med.items(), key=lambda kv: (kv[0][0] != "keepalive", kv[0][1])):
    s, n = statistics.median(by["service"]), statistics.median(by["nginx"])
    print(f"{mode:<10} {conns:>5} {s:>12.0f} {n:>12.0f} {s / n if n else 0:>7.2f}")
svc = [int(x) for x in sys.argv[2].split()]
ngx = [int(x) for x in sys.argv[3].split()]
print(f"warm start to first HTTPS answer: service median {statistics.median(svc)} ms {svc}, "
      f"nginx median {statistics.median(ngx)} ms {ngx}")
PY
