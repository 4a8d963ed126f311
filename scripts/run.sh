#!/usr/bin/env bash
# The main job: set-up, build, then a demo site on this machine (as root):
# the stand-in cloud and STUN server, one remote device behind a NAT with its
# WireGuard end, and QuonService (console mode, with its PeerAgent) behind a NAT
# of its own. Everything but the desktop window lives in network namespaces
# named quondemo-*, made anew at each start; the host's own network is left
# alone (the service's local API reaches the host's loopback through a
# forwarder). The demo runs from a copy of the program folder, build/demo,
# whose QuonService.properties names the stand-ins and their CA.
#
#   ./scripts/run.sh [-p PORT]          the demo site (PORT of the web application, default 8400)
#   ./scripts/run.sh --service-only     QuonService from build/run with its shipped settings, nothing else
#   QUON_SKIP_BUILD=1 BUILD_DIR=DIR     use the programs already built in DIR (no set-up, no build)
#   DEMO_DIR=DIR                        the demo's program folder (default BUILD_DIR/demo)
# Ctrl+C stops every process the script started and removes its namespaces.
set -euo pipefail
# Started in the background of a script, a shell ignores SIGINT and cannot trap
# it: run again with SIGINT at its default, so that Ctrl+C (or kill -INT) stops the demo.
if [ -z "${QUON_RUN_SIGINT:-}" ]; then
  export QUON_RUN_SIGINT=1
  exec env --default-signal=INT bash "$0" "$@"
fi
cd "$(dirname "$0")/.."
SOURCE_DIR=$PWD
ME="run.sh"
fail() { echo "$ME: $*" >&2; exit 1; }

SERVICE_ONLY=0
if [ "${1:-}" = "--service-only" ]; then SERVICE_ONLY=1; shift; fi
PORT=8400
prev=""
for a in "$@"; do [ "$prev" = "-p" ] && PORT=$a; prev=$a; done
[[ "$PORT" =~ ^[0-9]+$ ]] && [ "$PORT" -ge 1 ] && [ "$PORT" -le 65535 ] || fail "-p needs a port number, got '$PORT'"

# The demo makes network namespaces: root only, checked before anything is installed or built.
if [ "$SERVICE_ONLY" = 0 ] && [ "$(id -u)" -ne 0 ]; then
  fail "the demo site needs root (network namespaces): run 'sudo ./scripts/run.sh', or './scripts/run.sh --service-only'"
fi

BUILD_DIR=${BUILD_DIR:-build}
if [ "${QUON_SKIP_BUILD:-0}" != 1 ]; then
  ./scripts/setup.sh
  cmake -S . -B "$BUILD_DIR" -G Ninja -DQUON_BUILD_TESTS=OFF -DQUON_BUILD_BENCH=OFF >/dev/null
  cmake --build "$BUILD_DIR" -j "${JOBS:-$(nproc)}"
fi
BUILD_DIR=$(cd "$BUILD_DIR" && pwd)
RUN_DIR="$BUILD_DIR/run"
[ -x "$RUN_DIR/QuonService" ] || fail "QuonService is not built in $RUN_DIR"

if [ "$SERVICE_ONLY" = 1 ]; then
  cd "$RUN_DIR"
  echo "Starting QuonService in $PWD with its shipped settings (Ctrl+C stops it)."
  echo "Web application: https://127.0.0.1:$PORT/index.html"
  exec ./QuonService "$@"
fi

# ---------------------------------------------------------------- demo site
P=quondemo-
NAMESPACES="${P}client ${P}natc ${P}inet ${P}natr ${P}remote"
CLIENT_NS=${P}client
TUNNEL_CLIENT=${P}wgc
TUNNEL_REMOTE=${P}wgr
CLOUD_IP=203.0.113.10
SIDE_PORT=7000
STUN_IP=203.0.113.100
REMOTE_LAN=198.19.1.20
REMOTE_WAN=192.0.2.2
CLIENT_TUNNEL=198.18.200.2
REMOTE_TUNNEL=198.18.200.1
DEMO_LINK="https://share.stand-in.test/invite?info=demo-office"

for tool in wireguard-go wg ip nft setpriv; do
  command -v "$tool" >/dev/null || fail "$tool is missing (./scripts/setup.sh installs it)"
done
for f in PeerAgent wireGuard/wireguard static/index.html; do
  [ -e "$RUN_DIR/$f" ] || fail "$RUN_DIR/$f is not built"
done

DEMO_DIR=${DEMO_DIR:-$BUILD_DIR/demo}
mkdir -p "$DEMO_DIR"
DEMO_DIR=$(cd "$DEMO_DIR" && pwd)
STAND_IN_DIR="$DEMO_DIR/stand-in"

PIDS=()          # every process started, in start order
SERVICE=""
HOST_PIDS="$DEMO_DIR/host.pids"   # processes outside the namespaces: "pid program" lines

# Kills what a namespace still holds (by pid) and deletes it; only our own names.
remove_namespaces() {
  local ns pid
  for ns in $NAMESPACES; do
    [ -e "/run/netns/$ns" ] || continue
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
}
# Waits up to $2 tenths of a second for pid $1 to end.
wait_gone() {
  local i
  for ((i = 0; i < $2; i++)); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
  return 1
}
cleanup() {
  local i pid
  trap - INT TERM EXIT
  # The service first: it removes its tunnel and stops its peer agent.
  if [ -n "$SERVICE" ] && kill -0 "$SERVICE" 2>/dev/null; then
    kill -TERM "$SERVICE" 2>/dev/null || true
    wait_gone "$SERVICE" 150 || kill -KILL "$SERVICE" 2>/dev/null || true
  fi
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
    pid=${PIDS[$i]}
    kill -TERM "$pid" 2>/dev/null || true
    wait_gone "$pid" 100 || kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -f "$HOST_PIDS"
  remove_namespaces
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A crashed run may have left its forwarder, desktop program and namespaces:
# all go first (a pid only while it still runs the program it was written for).
if [ -s "$HOST_PIDS" ]; then
  while read -r old program; do
    [[ "$old" =~ ^[0-9]+$ ]] || continue
    tr '\0' ' ' < "/proc/$old/cmdline" 2>/dev/null | grep -qF "$program" || continue
    kill -TERM "$old" 2>/dev/null || true
    wait_gone "$old" 50 || kill -KILL "$old" 2>/dev/null || true
  done < "$HOST_PIDS"
  rm -f "$HOST_PIDS"
fi
remove_namespaces

# The web application's port on the host's loopback, held from here on.
mkdir -p "$STAND_IN_DIR"
/usr/bin/python3 "$SOURCE_DIR/testbed/demo_forward.py" --listen "127.0.0.1:$PORT" --netns "$CLIENT_NS" \
  --to "127.0.0.1:$PORT" > "$STAND_IN_DIR/forward.out" 2> "$STAND_IN_DIR/forward.err" < /dev/null &
PIDS+=($!)
echo "$! demo_forward.py" > "$HOST_PIDS"
for _ in $(seq 100); do
  grep -q '^listen ' "$STAND_IN_DIR/forward.out" 2>/dev/null && break
  kill -0 "${PIDS[-1]}" 2>/dev/null || break
  sleep 0.1
done
grep -q '^listen ' "$STAND_IN_DIR/forward.out" 2>/dev/null \
  || fail "$(head -n 1 "$STAND_IN_DIR/forward.err" 2>/dev/null || echo "the port forwarder did not start")"

# The lab: client and remote site, each behind a port-restricted NAT, and inet between them.
LAB_PREFIX=$P "$SOURCE_DIR/testbed/lab/topo.sh" up >/dev/null 2>&1 || fail "cannot make the demo's network namespaces"
"$SOURCE_DIR/testbed/lab/nat.sh" ${P}natc c-wan 198.18.1.20 prc >/dev/null 2>&1 || fail "cannot set up the client's NAT"
"$SOURCE_DIR/testbed/lab/nat.sh" ${P}natr r-wan $REMOTE_LAN prc >/dev/null 2>&1 || fail "cannot set up the remote site's NAT"

# Demo copy of the program folder: the programs and shipped files, without what
# a run leaves behind there (the demo keeps its own database, logs and certificate).
tar -C "$RUN_DIR" -cf - \
  --exclude=./QuonService.properties --exclude=./service.port --exclude='./vpn_client.db*' \
  --exclude='./analytics_events.db*' --exclude=./QuonService.crt --exclude=./QuonService.key \
  --exclude=./backup --exclude=./logs --exclude=./p2p.pid --exclude=./icon_cache --exclude=./files \
  --exclude=./Config --exclude=./stand-in --exclude=./machine.key --exclude=./host.pids . | tar -C "$DEMO_DIR" -xf -
rm -f "$STAND_IN_DIR"/*.log "$STAND_IN_DIR"/*.key "$STAND_IN_DIR"/wg.json

# The demo's settings: the shipped ones with every cloud base URL on the stand-in
# cloud, its CA trusted, the stand-in STUN server, the demo's tunnel name and a
# machine key of its own. The desktop program runs as the user who called sudo:
# that user's group may read the session token of this copy.
OVERRIDDEN='^(cloud\.(production|alpha|beta|staging)|commonData\.(production|beta)|firmware\.(production|beta)|analytics\.(production|beta))\.baseUrl=|^(tls\.extraCaFile|stun\.defaultHost|wireguard\.tunnelName|protect\.machineKeyFile|files\.group)='
DESKTOP_USER=""
if [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ] && id -u "$SUDO_USER" >/dev/null 2>&1; then
  DESKTOP_USER=$SUDO_USER
fi
SETTINGS="$DEMO_DIR/QuonService.properties"
{
  grep -Ev "$OVERRIDDEN" "$RUN_DIR/QuonService.properties" || true
  echo "# Demo site: every cloud endpoint is the stand-in cloud, trusted through its CA."
  for key in cloud.production cloud.alpha cloud.beta cloud.staging commonData.production commonData.beta \
             firmware.production firmware.beta analytics.production analytics.beta; do
    echo "$key.baseUrl=https://$CLOUD_IP"
  done
  echo "tls.extraCaFile=$STAND_IN_DIR/certs/ca.crt"
  echo "stun.defaultHost=$STUN_IP"
  echo "wireguard.tunnelName=$TUNNEL_CLIENT"
  echo "protect.machineKeyFile=$DEMO_DIR/machine.key"
  if [ -n "$DESKTOP_USER" ]; then echo "files.group=$(id -gn "$DESKTOP_USER")"; else grep -E '^files\.group=' "$RUN_DIR/QuonService.properties" || true; fi
} > "$SETTINGS.new"
mv "$SETTINGS.new" "$SETTINGS"

# The tunnel's keys, made for this run; the stand-in cloud hands the client's
# side out as the VPN configuration.
( umask 077
  wg genkey > "$STAND_IN_DIR/client.key"; wg genkey > "$STAND_IN_DIR/remote.key" ) || fail "wg genkey failed"
CLIENT_PUB=$(wg pubkey < "$STAND_IN_DIR/client.key")
REMOTE_PUB=$(wg pubkey < "$STAND_IN_DIR/remote.key")
( umask 077
  /usr/bin/python3 - "$STAND_IN_DIR/client.key" "$REMOTE_PUB" "$CLIENT_TUNNEL" "$REMOTE_TUNNEL" \
    "$SOURCE_DIR/testbed/demo_cloud.json" "$STAND_IN_DIR" "$STUN_IP" <<'PY'
import json, sys
key_file, remote_pub, client_ip, remote_ip, scenario_in, out, stun = sys.argv[1:]
wg = {"wgInterface": {"privateKey": open(key_file).read().strip(), "address": client_ip + "/32",
                      "dnsServer1": remote_ip},
      "wgPeer": [{"publicKey": remote_pub, "keepAlive": 1, "allowedIpList": [remote_ip + "/32"]}]}
json.dump(wg, open(out + "/wg.json", "w"))
scenario = json.load(open(scenario_in))
scenario["stunHost"] = stun
json.dump(scenario, open(out + "/scenario.json", "w"))
PY
) || fail "cannot write the stand-in cloud's scenario"

# Stand-ins in inet: STUN and the cloud (its certificate and CA made anew).
rm -rf "$STAND_IN_DIR/certs" "$STAND_IN_DIR/stun.ready"
ip netns exec ${P}inet /usr/bin/python3 "$SOURCE_DIR/testbed/stun_server.py" \
  --addr $STUN_IP --addr 203.0.113.101 --port 3478 --alt-port 3479 --feedback-port 8089 \
  --ready "$STAND_IN_DIR/stun.ready" --lifetime 31536000 \
  > "$STAND_IN_DIR/stun.log" 2>&1 < /dev/null &
PIDS+=($!)
ip netns exec ${P}inet /usr/bin/python3 "$SOURCE_DIR/testbed/cloud_control.py" \
  --listen "$CLOUD_IP:443" --side "$CLOUD_IP:$SIDE_PORT" --make-certs "$STAND_IN_DIR/certs" --san "$CLOUD_IP" \
  --scenario "$STAND_IN_DIR/scenario.json" --keys-from "$SETTINGS" --wg-config "$STAND_IN_DIR/wg.json" \
  --lifetime 31536000 --idle 600 \
  > "$STAND_IN_DIR/cloud.log" 2> "$STAND_IN_DIR/cloud.err" < /dev/null &
PIDS+=($!)
CLOUD_PID=$!
for _ in $(seq 300); do
  grep -q '^side ' "$STAND_IN_DIR/cloud.log" 2>/dev/null && [ -e "$STAND_IN_DIR/stun.ready" ] && break
  kill -0 "$CLOUD_PID" 2>/dev/null || break
  sleep 0.1
done
grep -q '^side ' "$STAND_IN_DIR/cloud.log" 2>/dev/null \
  || fail "the stand-in cloud did not start: $(tail -n 1 "$STAND_IN_DIR/cloud.err" 2>/dev/null)"
[ -e "$STAND_IN_DIR/stun.ready" ] || fail "the STUN stand-in did not start: $(tail -n 1 "$STAND_IN_DIR/stun.log")"

# The remote device in remote, behind natr: a fresh one for each connect.
ip netns exec ${P}remote /usr/bin/python3 "$SOURCE_DIR/testbed/demo_remote.py" \
  --cloud-log "$STAND_IN_DIR/cloud.log" --device-log "$STAND_IN_DIR/device.log" -- \
  --register "$CLOUD_IP:$SIDE_PORT" --bind "$REMOTE_LAN:5000" --public "$REMOTE_WAN:5000" --nat-type 6 \
  --interval 0.2 --lifetime 31536000 --wg-name "$TUNNEL_REMOTE" --wg-key "$STAND_IN_DIR/remote.key" \
  --wg-peer-key "$CLIENT_PUB" --wg-address "$REMOTE_TUNNEL/24" --wg-allowed "$CLIENT_TUNNEL/32" \
  > /dev/null 2> "$STAND_IN_DIR/remote.err" < /dev/null &
PIDS+=($!)

# QuonService in client, behind natc. Inside its own mount namespace resolvectl
# is hidden: it would talk to the host's resolver about an interface it cannot see.
SERVICE_LOG="$DEMO_DIR/logs/tools.log"
LOG_FROM=$(stat -c %s "$SERVICE_LOG" 2>/dev/null || echo 0)
cd "$DEMO_DIR"
ip netns exec "$CLIENT_NS" /bin/sh -c '
  for d in /usr/local/sbin /usr/local/bin /usr/sbin /usr/bin /sbin /bin; do
    [ -f "$d/resolvectl" ] && { mount --bind /dev/null "$d/resolvectl" || exit 1; }
  done
  exec "$@"' sh ./QuonService "$@" > "$STAND_IN_DIR/service.out" 2> "$STAND_IN_DIR/service.err" < /dev/null &
SERVICE=$!
# Up once its API listens and its peer agent has subscribed for connects (a
# connect before that finds no agent).
up=0
for _ in $(seq 600); do
  if tail -c +"$((LOG_FROM + 1))" "$SERVICE_LOG" 2>/dev/null | grep -q 'Server is running at https://'; then up=1; fi
  if [ "$up" = 1 ] && tail -c +"$((LOG_FROM + 1))" "$SERVICE_LOG" 2>/dev/null \
       | grep -qF '"subscribe", "topic":"/topic/p2p/vpn/connect"'; then up=2; break; fi
  kill -0 "$SERVICE" 2>/dev/null || break
  sleep 0.1
done
[ "$up" -ge 1 ] || fail "QuonService did not start: $(tail -n 1 "$STAND_IN_DIR/service.err" 2>/dev/null)"
[ "$up" = 2 ] || fail "the peer agent did not connect to QuonService (see $SERVICE_LOG)"
printf '%s' "$PORT" > service.port

# The desktop program on the display, as the user who called sudo.
DESKTOP_NOTE="No display (DISPLAY and WAYLAND_DISPLAY unset): the desktop program Quon is not started."
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -x ./Quon ]; then
  if [ -n "$DESKTOP_USER" ]; then
    uid=$(id -u "$DESKTOP_USER")
    home=$(getent passwd "$DESKTOP_USER" | cut -d: -f6)
    env_user=(HOME="$home" USER="$DESKTOP_USER" LOGNAME="$DESKTOP_USER" XAUTHORITY="${XAUTHORITY:-$home/.Xauthority}")
    [ -d "/run/user/$uid" ] && env_user+=(XDG_RUNTIME_DIR="/run/user/$uid")
    setpriv --reuid "$uid" --regid "$(id -g "$DESKTOP_USER")" --init-groups \
      env "${env_user[@]}" ./Quon > "$STAND_IN_DIR/desktop.out" 2>&1 < /dev/null &
  else
    ./Quon > "$STAND_IN_DIR/desktop.out" 2>&1 < /dev/null &
  fi
  PIDS+=($!)
  echo "$! ./Quon" >> "$HOST_PIDS"
  DESKTOP_NOTE="The desktop program Quon shows the web application${DESKTOP_USER:+ (running as $DESKTOP_USER)}."
fi

echo "Demo site is up (stand-ins and logs in $STAND_IN_DIR)."
echo "  Web application:        https://127.0.0.1:$PORT/index.html"
echo "  Invitation link:        $DEMO_LINK"
echo "  Remote tunnel address:  $REMOTE_TUNNEL  (once connected: ip netns exec $CLIENT_NS ping $REMOTE_TUNNEL)"
echo "  $DESKTOP_NOTE"
echo "  Stop: Ctrl+C (or kill -INT $$): every process of the demo ends and its namespaces go."

# Until Ctrl+C, or until the service ends by itself.
rc=0
wait "$SERVICE" || rc=$?
if ! kill -0 "$SERVICE" 2>/dev/null; then
  SERVICE=""
  echo "$ME: QuonService ended (exit code $rc); the demo stops" >&2
  exit 1
fi
