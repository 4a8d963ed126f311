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
#   QUON_SKIP_BUILD=1 BUILD_DIR=DIR     use the programs already built in DIR (no set-up, no build)
#   DEMO_DIR=DIR                        the demo's program folder (default BUILD_DIR/demo)
#   QUON_DEMO_PREFIX=NAME               prefix of the demo's namespace and tunnel names (default quondemo-)
#   JOBS=N                              parallel build jobs (default: scripts/jobs.sh)
# Ctrl+C, SIGTERM or a hang-up stops every process the script started (the
# desktop program first) and removes its namespaces; once that clean-up has
# begun, further signals (a closing terminal sends its hang-up twice, an
# impatient user presses Ctrl+C again) are ignored until it is done. One demo
# per demo folder and per name prefix.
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
usage() {
  cat <<'EOF'
Usage: sudo ./scripts/run.sh [-p PORT] [--service-only]
  (no option)      build, then start the demo site: stand-in cloud, STUN server and
                   remote device, and QuonService with its PeerAgent (Ctrl+C stops it all)
  -p PORT          port of the web application on 127.0.0.1 (default 8400)
  --service-only   build, then start just QuonService from build/run with its shipped settings
  -h, --help       this text
Both need root.
EOF
}
# A wrong command line: what is wrong, then the usage, exit code 2.
bad_usage() { echo "$ME: $*" >&2; usage >&2; exit 2; }

SERVICE_ONLY=0
PORT=8400
while [ $# -gt 0 ]; do
  case $1 in
    -h | --help) usage; exit 0 ;;
    --service-only) SERVICE_ONLY=1 ;;
    -p)
      [ $# -ge 2 ] || bad_usage "-p needs a port number"
      PORT=$2
      shift ;;
    *) bad_usage "unknown option '$1'" ;;
  esac
  shift
done
[[ "$PORT" =~ ^[0-9]{1,5}$ ]] && [ "$((10#$PORT))" -ge 1 ] && [ "$((10#$PORT))" -le 65535 ] \
  || bad_usage "-p needs a port number from 1 to 65535, got '$PORT'"
PORT=$((10#$PORT))

# Root only (network namespaces; the service's machine key and program folder
# are root's), checked before anything is installed, built or started.
if [ "$(id -u)" -ne 0 ]; then
  if [ "$SERVICE_ONLY" = 1 ]; then
    fail "--service-only needs root (QuonService protects its data with the machine's key): run 'sudo ./scripts/run.sh --service-only'"
  fi
  fail "the demo site needs root (network namespaces): run 'sudo ./scripts/run.sh'"
fi

# The demo's machine-wide names: namespaces, tunnels and the file naming the run.sh that owns them.
P=${QUON_DEMO_PREFIX:-quondemo-}
[[ "$P" =~ ^[a-z0-9][a-z0-9-]{0,11}$ ]] \
  || fail "QUON_DEMO_PREFIX must be 1 to 12 characters of a-z, 0-9 and '-', starting with a letter or digit; got '$P'"
BUILD_DIR=${BUILD_DIR:-build}
CLAIMS=()
# Whether pid $1 still runs a run.sh (its command line read without a word
# on standard error when it has just ended).
runs_run_sh() { { tr '\0' ' ' < "/proc/$1/cmdline"; } 2>/dev/null | grep -q 'run\.sh'; }
# Takes the file $1 for this run.sh, or ends naming the run.sh that holds it
# ($2 says what it holds): a pid counts while it still runs a run.sh; one of a
# crashed run is taken over (its leftovers are cleared further down). The file
# holds "PID starting" until the demo is up, then "PID up".
claim() {
  local file=$1 what=$2 fd owner stage
  exec {fd}<>"$file" || fail "cannot write $file"
  flock -w 30 "$fd" || fail "another run.sh is starting; try again"
  read -r owner stage < "$file" || true
  [[ "$owner" =~ ^[0-9]+$ ]] || owner=""
  if [ -n "$owner" ] && [ "$owner" != "$$" ] && runs_run_sh "$owner"; then
    if [ "${stage:-up}" = starting ]; then
      fail "a demo site is still starting (run.sh pid $owner, $what: set-up, build or start-up): wait for its \"Demo site is up\", or stop it with Ctrl+C in its terminal or 'sudo kill -INT $owner'"
    fi
    fail "a demo site is already running (run.sh pid $owner, $what): stop it with Ctrl+C in its terminal or 'sudo kill -INT $owner', then start again"
  fi
  printf '%s starting\n' "$$" > "$file"
  exec {fd}>&-
  CLAIMS+=("$file")
}
# Our claims say the demo is up.
claims_up() {
  local f
  for f in ${CLAIMS[@]+"${CLAIMS[@]}"}; do
    [ "$(cut -d' ' -f1 "$f" 2>/dev/null)" = "$$" ] && printf '%s up\n' "$$" > "$f"
  done
  return 0
}
# Our claims go when we end (each only while it is still ours).
release_claims() {
  local f
  for f in ${CLAIMS[@]+"${CLAIMS[@]}"}; do [ "$(cut -d' ' -f1 "$f" 2>/dev/null)" = "$$" ] && rm -f "$f"; done
  return 0
}
# A signal ends the script (its EXIT trap cleans up); the same or another
# signal meanwhile is ignored, so that the clean-up always runs to its end.
on_signal() {
  trap '' INT HUP TERM
  exit "$1"
}
# Whether something listens on 127.0.0.1:$1 (bash alone: nothing installed yet).
port_taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
if [ "$SERVICE_ONLY" = 0 ]; then
  # One demo per name set and one per demo folder, whatever its names: a
  # running one is left alone.
  trap release_claims EXIT
  trap 'on_signal 130' INT
  trap 'on_signal 129' HUP
  trap 'on_signal 143' TERM
  claim "/run/${P}run.pid" "names ${P}*"
  DEMO_DIR=${DEMO_DIR:-$BUILD_DIR/demo}
  mkdir -p "$DEMO_DIR" || fail "cannot make the demo folder $DEMO_DIR"
  DEMO_DIR=$(cd "$DEMO_DIR" && pwd)
  claim "$DEMO_DIR/run.pid" "folder $DEMO_DIR"
fi

# ---------------------------------------------------------------- demo site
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
# Waits up to $2 tenths of a second for all pids of $1 to end.
wait_all_gone() {
  local i pid
  for ((i = 0; i < $2; i++)); do
    for pid in $1; do kill -0 "$pid" 2>/dev/null && break; pid=""; done
    [ -z "$pid" ] && return 0
    sleep 0.1
  done
  return 1
}
# The processes running one of the program files given (the demo's copies)
# and all their descendants (the web view's helpers): a desktop program
# reopened through open-quon included, whoever started it. Found by the program
# file, never by name; shell built-ins only, so that a busy machine answers at once.
demo_processes() {
  local pid prog line ppid found=" " more=1
  local -A parent=()
  for pid in /proc/[0-9]*; do
    pid=${pid#/proc/}
    [ "$pid" != "$$" ] || continue
    for prog in "$@"; do
      if [ "/proc/$pid/exe" -ef "$prog" ]; then found+="$pid "; break; fi
    done
    { read -r line < "/proc/$pid/stat"; } 2>/dev/null || continue
    ppid=${line##*) }   # "state ppid ...", after the program name (which may hold anything)
    ppid=${ppid#* }
    parent[$pid]=${ppid%% *}
  done
  while [ "$more" = 1 ]; do
    more=0
    for pid in "${!parent[@]}"; do
      [[ "$found" == *" ${parent[$pid]} "* && "$found" != *" $pid "* ]] && { found+="$pid "; more=1; }
    done
  done
  echo $found
}
# The program files of the demo's folder (links to programs elsewhere left out).
demo_programs() { find "$DEMO_REAL" -xdev -type f -perm -u+x 2>/dev/null || true; }
# Ends the processes of those program files: SIGTERM (the desktop program
# closes its connection to the service), then SIGKILL for what is left after a while.
end_demo_processes() {
  local pids
  pids=$(demo_processes "$@")
  [ -n "$pids" ] || return 0
  kill -TERM $pids 2>/dev/null || true
  wait_all_gone "$pids" 100 || kill -KILL $pids 2>/dev/null || true
}
cleanup() {
  local pid desktop="" mains=""
  # Once begun, it runs to its end: further signals are ignored.
  trap '' INT HUP TERM
  trap - EXIT
  # The desktop programs first, while the service still answers their
  # "close"; their web view's helpers end in their own time, waited for last.
  if [ -n "$DEMO_REAL" ]; then
    desktop=$(demo_processes "$DEMO_REAL/Quon")
    for pid in $desktop; do [ "/proc/$pid/exe" -ef "$DEMO_REAL/Quon" ] && mains+="$pid "; done
    if [ -n "$desktop" ]; then
      kill -TERM $desktop 2>/dev/null || true
      wait_all_gone "$mains" 100 || kill -KILL $mains 2>/dev/null || true
    fi
  fi
  # Then the service: it removes its tunnel and stops its peer agent.
  if [ -n "$SERVICE" ] && kill -0 "$SERVICE" 2>/dev/null; then
    kill -TERM "$SERVICE" 2>/dev/null || true
    wait_gone "$SERVICE" 150 || kill -KILL "$SERVICE" 2>/dev/null || true
  fi
  # (Its end taken in silence: no notice of bash's of a killed job.)
  [ -z "$SERVICE" ] || { wait "$SERVICE"; } 2>/dev/null || true
  # The stand-ins and the forwarder, all at once.
  if [ "${#PIDS[@]}" -gt 0 ]; then
    kill -TERM "${PIDS[@]}" 2>/dev/null || true
    wait_all_gone "${PIDS[*]}" 100 || kill -KILL "${PIDS[@]}" 2>/dev/null || true
    for pid in "${PIDS[@]}"; do { wait "$pid"; } 2>/dev/null || true; done
  fi
  [ -z "$desktop" ] || wait_all_gone "$desktop" 100 || kill -KILL $desktop 2>/dev/null || true
  # Whatever of the demo's programs is still there (an agent the service left).
  if [ -n "$DEMO_REAL" ]; then mapfile -t programs < <(demo_programs); end_demo_processes "${programs[@]}"; fi
  rm -f "$HOST_PIDS"
  rm -rf "$DESKTOP_DIR"
  remove_namespaces
  release_claims
}

if [ "$SERVICE_ONLY" = 0 ]; then
  DEMO_REAL=$(cd "$DEMO_DIR" && pwd -P)   # as the kernel names the programs in it
  STAND_IN_DIR="$DEMO_DIR/stand-in"

  PIDS=()          # every process started, in start order
  SERVICE=""
  HOST_PIDS="$DEMO_DIR/host.pids"   # processes outside the namespaces: "pid program" lines
  # The desktop program's (and the service's) user folders: config, data, cache
  # and state inside the demo folder, so that nothing lands in a real home;
  # made anew at each start and removed at the stop.
  DESKTOP_DIR="$DEMO_DIR/desktop"
  XDG_ENV=(XDG_CONFIG_HOME="$DESKTOP_DIR/config" XDG_DATA_HOME="$DESKTOP_DIR/data"
           XDG_CACHE_HOME="$DESKTOP_DIR/cache" XDG_STATE_HOME="$DESKTOP_DIR/state")
  trap cleanup EXIT

  # A crashed run may have left its forwarder, desktop program and namespaces:
  # all go first, before the port is looked at (a pid only while it still runs
  # the program it was written for).
  if [ -s "$HOST_PIDS" ]; then
    while read -r old program; do
      [[ "$old" =~ ^[0-9]+$ ]] || continue
      { tr '\0' ' ' < "/proc/$old/cmdline"; } 2>/dev/null | grep -qF "$program" || continue
      kill -TERM "$old" 2>/dev/null || true
      wait_gone "$old" 50 || kill -KILL "$old" 2>/dev/null || true
    done < "$HOST_PIDS"
    rm -f "$HOST_PIDS"
  fi
  mapfile -t programs < <(demo_programs)
  end_demo_processes "${programs[@]}"
  remove_namespaces
fi

# The web application's port (and for --service-only the peer link's, the
# next one), looked at before the set-up and the build: a port in use is
# said at once. The demo's own forwarder of a crashed run is gone by now.
for p in "$PORT" $([ "$SERVICE_ONLY" = 1 ] && [ "$PORT" -lt 65535 ] && echo $((PORT + 1))); do
  port_taken "$p" && fail "port $p on 127.0.0.1 is taken (a program listens on it): choose another with -p PORT"
done

source scripts/jobs.sh
if [ "${QUON_SKIP_BUILD:-0}" != 1 ]; then
  ./scripts/setup.sh demo || fail "the set-up failed (see above)"
  # A new folder is configured without tests and benchmarks (their packages are
  # test.sh's); one configured before keeps its switches (test.sh sets them).
  # Only the programs of the demo are built here.
  switches=()
  if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
    switches=(-DQUON_BUILD_TESTS=OFF -DQUON_BUILD_BENCH=OFF)
    echo "$ME: configuring the build in $BUILD_DIR (about a minute; nothing is printed meanwhile)"
  fi
  cmake -S . -B "$BUILD_DIR" -G Ninja ${switches[@]+"${switches[@]}"} >/dev/null \
    || fail "cannot configure the build in $BUILD_DIR (see above)"
  cmake --build "$BUILD_DIR" -j "$JOBS" --target QuonService PeerAgent Quon wireguard quon_static DemoSession \
    || fail "the build failed (see above)"
fi
BUILD_DIR=$(cd "$BUILD_DIR" && pwd)
RUN_DIR="$BUILD_DIR/run"
[ -x "$RUN_DIR/QuonService" ] || fail "QuonService is not built in $RUN_DIR"

if [ "$SERVICE_ONLY" = 1 ]; then
  cd "$RUN_DIR"
  echo "Starting QuonService in $PWD with its settings there (Ctrl+C stops it)."
  echo "Its cloud is what QuonService.properties names: the shipped addresses are placeholders, to be replaced by a deployment's own."
  echo "Web application: https://127.0.0.1:$PORT/index.html"
  key=$(sed -n 's/^protect\.machineKeyFile=//p' QuonService.properties | tail -n 1)
  echo "Its machine key: ${key:-/etc/ardenta/machine.key} (made at its first start)."
  echo "Its session, once it runs (the cookie QuonSessionID): sudo $BUILD_DIR/tools/DemoSession $RUN_DIR"
  exec ./QuonService -p "$PORT"
fi

# ---------------------------------------------------------------- demo site
for tool in wireguard-go wg ip nft setpriv; do
  command -v "$tool" >/dev/null || fail "$tool is missing (./scripts/setup.sh demo installs it)"
done
for f in PeerAgent wireGuard/wireguard static/index.html; do
  [ -e "$RUN_DIR/$f" ] || fail "$RUN_DIR/$f is not built"
done
SESSION_TOOL="$BUILD_DIR/tools/DemoSession"
[ -x "$SESSION_TOOL" ] || fail "$SESSION_TOOL is not built"

# Every process of the demo starts in a session (and process group) of its
# own, so that the terminal's Ctrl+C or hang-up reaches run.sh alone, which
# ends them in order: the desktop program first, while the service (and the
# forwarder to it) still answers its "close", then the service.

# The web application's port on the host's loopback, held from here on.
mkdir -p "$STAND_IN_DIR"
setsid /usr/bin/python3 "$SOURCE_DIR/testbed/demo_forward.py" --listen "127.0.0.1:$PORT" --netns "$CLIENT_NS" \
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

# Demo copy of the program folder: the demo's programs and shipped files by
# name (the demo keeps its own settings, database, logs and certificate), so
# that whatever else a run or a test writes into build/run meanwhile is no
# part of it. Each is copied beside its place and then moved over it.
for f in QuonService PeerAgent Quon mainLog.properties wireGuard static; do
  [ -e "$RUN_DIR/$f" ] || continue
  rm -rf "$DEMO_DIR/.$f.new"
  cp -a "$RUN_DIR/$f" "$DEMO_DIR/.$f.new" || fail "cannot copy $RUN_DIR/$f into $DEMO_DIR"
  if [ -d "$DEMO_DIR/.$f.new" ]; then rm -rf "${DEMO_DIR:?}/$f"; fi
  mv -T "$DEMO_DIR/.$f.new" "$DEMO_DIR/$f" || fail "cannot put the copy of $f into $DEMO_DIR"
done
rm -f "$STAND_IN_DIR"/*.log "$STAND_IN_DIR"/*.key "$STAND_IN_DIR"/wg.json
rm -rf "$DESKTOP_DIR"
mkdir -p "$DESKTOP_DIR"/{config,data,cache,state}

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
# The demo's own settings, kept across starts (QuonService.properties is
# written anew at each one): a key set there replaces the shipped one; the
# demo's cloud, CA, STUN, tunnel, key and group settings stay the demo's.
LOCAL_SETTINGS="$DEMO_DIR/demo.properties"
local_keys='^$'
if [ -f "$LOCAL_SETTINGS" ]; then
  local_keys=$(sed -n 's/^[[:space:]]*\([^#!=[:space:]][^=[:space:]]*\)[[:space:]]*=.*/\1/p' "$LOCAL_SETTINGS" \
    | sed 's/[.[\*^$]/\\&/g' | paste -sd'|')
  local_keys="^(${local_keys:-\$NONE})[[:space:]]*="
fi
{
  grep -Ev "$OVERRIDDEN" "$RUN_DIR/QuonService.properties" | grep -Ev "$local_keys" || true
  if [ -f "$LOCAL_SETTINGS" ]; then
    echo "# The demo's own settings ($LOCAL_SETTINGS)."
    grep -Ev "$OVERRIDDEN" "$LOCAL_SETTINGS" || true
  fi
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
ip netns exec ${P}inet setsid /usr/bin/python3 "$SOURCE_DIR/testbed/stun_server.py" \
  --addr $STUN_IP --addr 203.0.113.101 --port 3478 --alt-port 3479 --feedback-port 8089 \
  --ready "$STAND_IN_DIR/stun.ready" --lifetime 31536000 \
  > "$STAND_IN_DIR/stun.log" 2>&1 < /dev/null &
PIDS+=($!)
ip netns exec ${P}inet setsid /usr/bin/python3 "$SOURCE_DIR/testbed/cloud_control.py" \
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
ip netns exec ${P}remote setsid /usr/bin/python3 "$SOURCE_DIR/testbed/demo_remote.py" \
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
ip netns exec "$CLIENT_NS" setsid /bin/sh -c '
  for d in /usr/local/sbin /usr/local/bin /usr/sbin /usr/bin /sbin /bin; do
    [ -f "$d/resolvectl" ] && { mount --bind /dev/null "$d/resolvectl" || exit 1; }
  done
  exec "$@"' sh env "${XDG_ENV[@]}" ./QuonService -p "$PORT" > "$STAND_IN_DIR/service.out" 2> "$STAND_IN_DIR/service.err" < /dev/null &
SERVICE=$!
# Up once its API listens and its peer agent has subscribed for connects (a
# connect before that finds no agent).
up=0
# (bash's standard error is silent meanwhile: a service that dies is said
# below in one line, not in bash's notice of a killed job.)
{
  for _ in $(seq 600); do
    if tail -c +"$((LOG_FROM + 1))" "$SERVICE_LOG" | grep -q 'Server is running at https://'; then up=1; fi
    if [ "$up" = 1 ] && tail -c +"$((LOG_FROM + 1))" "$SERVICE_LOG" \
         | grep -qF '"subscribe", "topic":"/topic/p2p/vpn/connect"'; then up=2; break; fi
    kill -0 "$SERVICE" || break
    sleep 0.1
  done
} 2>/dev/null
[ "$up" -ge 1 ] || fail "QuonService did not start: $(tail -n 1 "$STAND_IN_DIR/service.err" 2>/dev/null)"
[ "$up" = 2 ] || fail "the peer agent did not connect to QuonService (see $SERVICE_LOG)"
printf '%s' "$PORT" > service.port

# The session the desktop program would hand to its page, for a browser or curl
# of the root terminal (the service writes it while it starts).
token=""
for _ in $(seq 100); do
  token=$("$SESSION_TOOL" "$DEMO_DIR" 2>/dev/null) && break
  kill -0 "$SERVICE" 2>/dev/null || break
  sleep 0.1
done
[ -n "$token" ] || fail "cannot read the session token: $("$SESSION_TOOL" "$DEMO_DIR" 2>&1 | head -n 1)"
[[ "$token" =~ ^[A-Za-z0-9._~-]+$ ]] || fail "the session token has unexpected characters"
# The service's certificate is its own (no name of this address in it): curl
# checks its key instead, as the desktop program does.
pin=$(openssl x509 -in "$DEMO_DIR/QuonService.crt" -pubkey -noout 2>/dev/null | openssl pkey -pubin -outform der 2>/dev/null \
  | openssl dgst -sha256 -binary | base64) || pin=""
[ "${#pin}" = 44 ] || fail "cannot read the key of $DEMO_DIR/QuonService.crt"

# The desktop program's environment: the demo's user folders, the display,
# and the user's session bus (tray, notifications) where there is one; without
# one, no bus rather than one started on the fly that would outlive the demo
# and write into the home. As the user who called sudo, when there is one.
DESKTOP_ENV=("PATH=/usr/local/bin:/usr/bin:/bin" "${XDG_ENV[@]}")
for v in LANG LC_ALL DISPLAY WAYLAND_DISPLAY; do [ -z "${!v:-}" ] || DESKTOP_ENV+=("$v=${!v}"); done
if [ -n "$DESKTOP_USER" ]; then
  uid=$(id -u "$DESKTOP_USER")
  home=$(getent passwd "$DESKTOP_USER" | cut -d: -f6)
  runtime=""
  [ -d "/run/user/$uid" ] && runtime=/run/user/$uid
  bus=disabled:
  [ -S "/run/user/$uid/bus" ] && bus="unix:path=/run/user/$uid/bus"
  DESKTOP_ENV+=("HOME=$home" "USER=$DESKTOP_USER" "LOGNAME=$DESKTOP_USER" "XAUTHORITY=${XAUTHORITY:-$home/.Xauthority}")
else
  runtime=${XDG_RUNTIME_DIR:-}
  bus=${DBUS_SESSION_BUS_ADDRESS:-}
  [ -n "$bus" ] || { [ -n "$runtime" ] && [ -S "$runtime/bus" ] && bus="unix:path=$runtime/bus"; } || bus="disabled:"
  DESKTOP_ENV+=("HOME=$HOME" "USER=${USER:-root}" "LOGNAME=${LOGNAME:-root}")
  [ -z "${XAUTHORITY:-}" ] || DESKTOP_ENV+=("XAUTHORITY=$XAUTHORITY")
fi
[ -z "$runtime" ] || DESKTOP_ENV+=("XDG_RUNTIME_DIR=$runtime")
DESKTOP_ENV+=("DBUS_SESSION_BUS_ADDRESS=$bus")

# Its launcher, also to reopen it: the same environment whoever runs it, as
# that user when root runs it. Ctrl+C in run.sh's terminal ends a Quon it started too.
OPEN_QUON="$DESKTOP_DIR/open-quon"
{
  echo '#!/bin/sh'
  echo '# Starts the demo'"'"'s desktop program as run.sh does (a running one is raised).'
  if [ -n "$DESKTOP_USER" ]; then
    printf '[ "$(id -u)" != 0 ] || exec setpriv --reuid %q --regid %q --init-groups -- "$0" "$@"\n' \
      "$uid" "$(id -g "$DESKTOP_USER")"
  fi
  printf 'cd %q || exit 1\n' "$DEMO_DIR"
  printf 'exec env -i'; printf ' %q' "${DESKTOP_ENV[@]}"; printf ' ./Quon "$@"\n'
} > "$OPEN_QUON"
chmod 755 "$OPEN_QUON"

# The desktop program on the display.
DESKTOP_NOTE="No display (DISPLAY and WAYLAND_DISPLAY unset): the desktop program Quon is not started."
REOPEN_NOTE=""
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -x ./Quon ]; then
  if [ -n "$DESKTOP_USER" ]; then
    chown -R "$DESKTOP_USER:$(id -g "$DESKTOP_USER")" "$DESKTOP_DIR"/{config,data,cache,state}
    REOPEN_NOTE="(as $DESKTOP_USER or root): $OPEN_QUON"
  else
    REOPEN_NOTE="$OPEN_QUON"
  fi
  setsid "$OPEN_QUON" > "$STAND_IN_DIR/desktop.out" 2>&1 < /dev/null &
  PIDS+=($!)
  echo "$! ./Quon" >> "$HOST_PIDS"
  DESKTOP_NOTE="The desktop program Quon shows the web application${DESKTOP_USER:+ (running as $DESKTOP_USER)}."
fi

ADDRESS="https://127.0.0.1:$PORT"
# The API for a root shell without the window: a launcher with the demo's
# address, folder and session tool (gone with the demo, like open-quon).
QUON_API="$DESKTOP_DIR/quon-api"
{
  echo '#!/bin/sh'
  echo '# The demo'"'"'s API as the web application uses it: quon-api --help (as root).'
  printf 'exec /usr/bin/python3 %q %q %q %q "$@"\n' "$SOURCE_DIR/scripts/lib/demo_api.py" "$ADDRESS" "$DEMO_DIR" \
    "$SESSION_TOOL"
} > "$QUON_API"
chmod 755 "$QUON_API"
# The demo site's device name, as the stand-in cloud answers its link.
DEMO_SITE=$(/usr/bin/python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["invitations"][sys.argv[2]]["deviceName"])' \
  "$SOURCE_DIR/testbed/demo_cloud.json" "$DEMO_LINK") || fail "cannot read the demo site's name from testbed/demo_cloud.json"
site_arg="'${DEMO_SITE//\'/\'\\\'\'}'"   # single-quoted for a shell
claims_up
echo "Demo site is up."
echo "  Web application:        $ADDRESS/index.html"
echo "  Invitation link:        $DEMO_LINK"
echo "  Remote tunnel address:  $REMOTE_TUNNEL  (once connected: ip netns exec $CLIENT_NS ping $REMOTE_TUNNEL)"
echo "  $DESKTOP_NOTE"
if [ -n "$REOPEN_NOTE" ]; then
  echo "  Closing its window (or Exit in its tray menu) quits Quon, and QuonService then disconnects every VPN;"
  echo "  start it again $REOPEN_NOTE"
fi
echo "  Without the window, as root (each reads the current session; the page lists what these import):"
echo "    import:      $QUON_API import '$DEMO_LINK'"
echo "    connect:     $QUON_API connect $site_arg"
echo "    disconnect:  $QUON_API disconnect $site_arg"
echo "    delete:      $QUON_API delete $site_arg"
echo "  The desktop program's session, for use without it (it changes when Quon exits; read it again: $SESSION_TOOL $DEMO_DIR):"
echo "    curl:    curl -sS -k --pinnedpubkey 'sha256//$pin' -b 'QuonSessionID=$token' $ADDRESS/api/v1/vpn/getConnectionStatus"
echo "    browser: open $ADDRESS/index.html (the certificate is the demo service's own: accept it), then in the"
echo "             browser's console (F12): document.cookie = 'QuonSessionID=$token; path=/; Secure; SameSite=Strict'"
echo "             and reload the page."
echo "  Logs: QuonService and the desktop program in $DEMO_DIR/logs, the stand-ins in $STAND_IN_DIR"
echo "  Stop: Ctrl+C (or kill -INT $$): every process of the demo ends and its namespaces go."

# Until Ctrl+C, or until the service ends by itself.
rc=0
{ wait "$SERVICE"; } 2>/dev/null || rc=$?
if ! kill -0 "$SERVICE" 2>/dev/null; then
  SERVICE=""
  echo "$ME: QuonService ended (exit code $rc); the demo stops" >&2
  exit 1
fi
