#!/usr/bin/env bash
# The main job: set-up, build, then start QuonService in console mode beside the
# stand-in cloud (testbed/cloud_control.py with the demo scenario). The service
# runs in a demo copy of the program folder, build/demo, whose
# QuonService.properties names the stand-in and its CA; build/run itself keeps
# the shipped settings. On a desktop (DISPLAY or WAYLAND_DISPLAY set) the
# desktop program Quon starts beside it. Ctrl+C stops them all.
#   STAND_IN_PORT=8443 ./scripts/run.sh     a fixed port for the stand-in (default: any free one)
set -euo pipefail
cd "$(dirname "$0")/.."
SOURCE_DIR=$PWD
./scripts/setup.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DQUON_BUILD_TESTS=OFF -DQUON_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)"
RUN_DIR="$BUILD_DIR/run"
if [ ! -x "$RUN_DIR/QuonService" ]; then
  echo "Built into $RUN_DIR:"
  ls -1 "$RUN_DIR"
  echo "QuonService is not built yet; nothing to start."
  exit 0
fi

# Demo copy of the program folder: the programs and shipped files, without what
# a run leaves behind there (the demo keeps its own database, logs and certificate).
DEMO_DIR="$(cd "$BUILD_DIR" && pwd)/demo"
STAND_IN_DIR="$DEMO_DIR/stand-in"
mkdir -p "$STAND_IN_DIR"
tar -C "$RUN_DIR" -cf - \
  --exclude=./QuonService.properties --exclude=./service.port --exclude='./vpn_client.db*' \
  --exclude='./analytics_events.db*' --exclude=./QuonService.crt --exclude=./QuonService.key \
  --exclude=./backup --exclude=./logs --exclude=./p2p.pid --exclude=./icon_cache --exclude=./files \
  --exclude=./Config --exclude=./stand-in . | tar -C "$DEMO_DIR" -xf -

# The demo's settings: the shipped ones, every cloud base URL replaced by the
# stand-in's and its CA trusted.
OVERRIDDEN='^(cloud\.(production|alpha|beta|staging)|commonData\.(production|beta)|firmware\.(production|beta)|analytics\.(production|beta))\.baseUrl=|^tls\.extraCaFile='
grep -Ev "$OVERRIDDEN" "$RUN_DIR/QuonService.properties" > "$DEMO_DIR/QuonService.properties.shipped" || true

STAND_IN=""
SERVICE=""
DESKTOP=""
stop_all() {
  [ -n "$DESKTOP" ] && kill -TERM "$DESKTOP" 2>/dev/null || true
  [ -n "$SERVICE" ] && kill -TERM "$SERVICE" 2>/dev/null || true
}
cleanup() {
  stop_all
  [ -n "$DESKTOP" ] && wait "$DESKTOP" 2>/dev/null || true
  [ -n "$SERVICE" ] && wait "$SERVICE" 2>/dev/null || true
  [ -n "$STAND_IN" ] && kill -TERM "$STAND_IN" 2>/dev/null || true
  [ -n "$STAND_IN" ] && wait "$STAND_IN" 2>/dev/null || true
}
trap cleanup EXIT
trap 'stop_all' INT TERM

# The stand-in takes the keys it checks from the demo's settings file.
cp "$DEMO_DIR/QuonService.properties.shipped" "$DEMO_DIR/QuonService.properties"
/usr/bin/python3 "$SOURCE_DIR/testbed/cloud_control.py" --listen "127.0.0.1:${STAND_IN_PORT:-0}" \
  --make-certs "$STAND_IN_DIR/certs" --scenario "$SOURCE_DIR/testbed/demo_cloud.json" \
  --keys-from "$DEMO_DIR/QuonService.properties" --lifetime 31536000 --idle 120 \
  > "$STAND_IN_DIR/cloud.log" 2> "$STAND_IN_DIR/cloud.err" < /dev/null &
STAND_IN=$!
CLOUD=""
for _ in $(seq 300); do
  CLOUD=$(sed -n 's/^listen //p' "$STAND_IN_DIR/cloud.log" | head -n 1)
  [ -n "$CLOUD" ] && break
  kill -0 "$STAND_IN" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$CLOUD" ]; then
  echo "The stand-in cloud did not start:" >&2
  cat "$STAND_IN_DIR/cloud.err" >&2
  exit 1
fi
CLOUD_URL="https://$CLOUD"
{
  cat "$DEMO_DIR/QuonService.properties.shipped"
  echo "# Demo: every cloud endpoint is the stand-in cloud, trusted through its CA."
  for key in cloud.production cloud.alpha cloud.beta cloud.staging commonData.production commonData.beta \
             firmware.production firmware.beta analytics.production analytics.beta; do
    echo "$key.baseUrl=$CLOUD_URL"
  done
  echo "tls.extraCaFile=$STAND_IN_DIR/certs/ca.crt"
} > "$DEMO_DIR/QuonService.properties"
rm -f "$DEMO_DIR/QuonService.properties.shipped"

cd "$DEMO_DIR"
PORT=8400
prev=""
for a in "$@"; do [ "$prev" = "-p" ] && PORT=$a; prev=$a; done
echo "Starting QuonService in $PWD (Ctrl+C stops it and the stand-in cloud)."
echo "Web application: https://127.0.0.1:$PORT/index.html"
echo "Stand-in cloud:  $CLOUD_URL (requests in $STAND_IN_DIR/cloud.log)"
LINKS=$(/usr/bin/python3 -c 'import json, sys; print("  ".join(json.load(open(sys.argv[1]))["invitations"]))' \
  "$SOURCE_DIR/testbed/demo_cloud.json")
echo "Invitation links: $LINKS"
./QuonService "$@" &
SERVICE=$!
# The desktop program finds the console service through service.port.
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -x ./Quon ]; then
  printf '%s' "$PORT" > service.port
  for _ in $(seq 150); do
    (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && break
    kill -0 "$SERVICE" 2>/dev/null || break
    sleep 0.2
  done
  echo "Starting the desktop program Quon."
  ./Quon &
  DESKTOP=$!
fi
rc=0
wait "$SERVICE" || rc=$?
# A signal ends the first wait early; the service's own exit code comes with the second.
if kill -0 "$SERVICE" 2>/dev/null; then
  rc=0
  wait "$SERVICE" || rc=$?
fi
SERVICE=""
exit "$rc"
