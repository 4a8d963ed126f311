#!/usr/bin/env bash
# Set-up, configure, build, then every test. Non-zero exit on any failure, and
# when ctest finds no test at all. The build always has its tests and
# benchmarks switched on, whatever an earlier configuration of the folder said.
#   BUILD_DIR=build-asan QUON_SANITIZE=ON ./scripts/test.sh   sanitizer build
#   BUILD_DIR=build-tsan QUON_TSAN=ON ./scripts/test.sh -R 'WebSocket|TaskScheduler|ThreadPool'
#                                                             ThreadSanitizer build, threaded tests
#   ./scripts/test.sh -L unit                                 extra arguments go to ctest
#   JOBS=N                                                    parallel jobs (default: scripts/jobs.sh)
#   QUON_COMPILE_MEMORY=1                                     also measure the compiler memory of every test file
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/jobs.sh
./scripts/setup.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DQUON_BUILD_TESTS=ON -DQUON_BUILD_BENCH=ON \
  -DQUON_SANITIZE="${QUON_SANITIZE:-OFF}" -DQUON_TSAN="${QUON_TSAN:-OFF}" >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS"
# Extra checks that are no CTest tests (fuzzers, ...) hook in here.
if [ -d scripts/checks.d ]; then
  for c in scripts/checks.d/*.sh; do
    [ -e "$c" ] || continue
    echo "== $c"
    BUILD_DIR="$BUILD_DIR" bash "$c"
  done
fi
cd "$BUILD_DIR"
ctest --output-on-failure --no-tests=error -j "$JOBS" --timeout 300 "$@"
