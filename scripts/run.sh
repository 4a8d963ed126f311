#!/usr/bin/env bash
# The main job: set-up, build, then start QuonService in console mode in the
# build's program folder (build/run).
set -euo pipefail
cd "$(dirname "$0")/.."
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
cd "$RUN_DIR"
PORT=8400
prev=""
for a in "$@"; do [ "$prev" = "-p" ] && PORT=$a; prev=$a; done
echo "Starting QuonService in $PWD (Ctrl+C stops it)."
echo "Web application: https://127.0.0.1:$PORT/index.html"
exec ./QuonService "$@"
