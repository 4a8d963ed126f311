#!/usr/bin/env bash
# Set-up, configure, build, then every test. Non-zero exit on any failure, and
# when ctest finds no test at all. The build always has its tests and
# benchmarks switched on, whatever an earlier configuration of the folder said,
# and (but for the sanitizer builds) turns warnings of the project's own code into errors.
#   BUILD_DIR=build-asan QUON_SANITIZE=ON ./scripts/test.sh   sanitizer build
#   BUILD_DIR=build-tsan QUON_TSAN=ON ./scripts/test.sh -R 'WebSocket|TaskScheduler|ThreadPool'
#                                                             ThreadSanitizer build, threaded tests
#   ./scripts/test.sh -L unit                                 extra arguments go to ctest
#   JOBS=N                                                    parallel jobs (default: scripts/jobs.sh)
#   QUON_TARGETS="a b"                                        build only these targets (sanitizer runs of a few suites)
#   QUON_CHECKS=1|0                                           the extra checks of scripts/checks.d (fuzzers,
#                                                             the state check, ...): run or skipped; by
#                                                             default they run only on a whole run (no
#                                                             arguments for ctest)
#   QUON_WERROR=OFF|ON                                        warnings as errors (default: ON but in sanitizer builds)
#   QUON_COMPILE_MEMORY=1                                     also measure the compiler memory of every test file
#   QUON_LEFTOVERS_IGNORE=regex                               paths the leftover check passes over
# The tests run with a home of their own (BUILD_DIR/test-home, made anew here).
# Whatever they leave in the real home, /tmp, /etc or /var is named and fails
# the run (scripts/lib/leftovers.sh: as root the tests see a /tmp of their own
# and overlays of the rest, so that only their files are named and none stays).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/jobs.sh
source scripts/lib/leftovers.sh
./scripts/setup.sh
BUILD_DIR=${BUILD_DIR:-build}
# The extra checks: asked for, or a whole run.
checks=${QUON_CHECKS:-}
[ -n "$checks" ] || { [ $# -eq 0 ] && checks=1 || checks=0; }
[ "$checks" = 0 ] || [ "$checks" = 1 ] || { echo "test.sh: QUON_CHECKS must be 0 or 1, got '$checks'" >&2; exit 2; }
# Warnings are errors in the plain build; under gcc's sanitizers the standard
# library's inlined code gives false "may be used uninitialized" warnings.
werror=ON
[ "${QUON_SANITIZE:-OFF}" = OFF ] && [ "${QUON_TSAN:-OFF}" = OFF ] || werror=OFF
if ! grep -qs '^QUON_BUILD_TESTS:BOOL=ON$' "$BUILD_DIR/CMakeCache.txt"; then
  echo "test.sh: configuring the build in $BUILD_DIR with its tests (about a minute; nothing is printed meanwhile)"
fi
cmake -S . -B "$BUILD_DIR" -G Ninja -DQUON_BUILD_TESTS=ON -DQUON_BUILD_BENCH=ON \
  -DQUON_SANITIZE="${QUON_SANITIZE:-OFF}" -DQUON_TSAN="${QUON_TSAN:-OFF}" -DQUON_WERROR="${QUON_WERROR:-$werror}" >/dev/null
if [ -n "${QUON_TARGETS:-}" ]; then
  # shellcheck disable=SC2086
  cmake --build "$BUILD_DIR" -j "$JOBS" --target $QUON_TARGETS
else
  cmake --build "$BUILD_DIR" -j "$JOBS"
fi
# Extra checks that are no CTest tests (fuzzers, ...) hook in here. They are
# independent of each other and mostly single-threaded (a fuzzer's build and
# run), so up to JOBS run at once; each one's output is printed when it ends.
if [ -d scripts/checks.d ] && [ "$checks" = 1 ]; then
  checks_log="$BUILD_DIR/checks"
  rm -rf "$checks_log" && mkdir -p "$checks_log"
  declare -A check_of=() check_start=()
  failed_checks=()
  # Waits for one check to end, prints its output and notes a failure.
  check_done() {
    local pid rc=0 c
    wait -n -p pid || rc=$?
    c=${check_of[$pid]}
    unset "check_of[$pid]"
    echo "== $c ($(( $(date +%s) - check_start[$c] )) s)"
    cat "$checks_log/${c##*/}.log"
    [ "$rc" -eq 0 ] || { echo "== $c failed (exit $rc)" >&2; failed_checks+=("$c"); }
  }
  for c in scripts/checks.d/*.sh; do
    [ -e "$c" ] || continue
    [ "${#check_of[@]}" -lt "$JOBS" ] || check_done
    check_start[$c]=$(date +%s)
    BUILD_DIR="$BUILD_DIR" bash "$c" >"$checks_log/${c##*/}.log" 2>&1 &
    check_of[$!]=$c
  done
  while [ "${#check_of[@]}" -gt 0 ]; do check_done; done
  if [ "${#failed_checks[@]}" -gt 0 ]; then
    echo "test.sh: failed checks: ${failed_checks[*]}" >&2
    exit 1
  fi
fi

rm -rf "$BUILD_DIR/test-home"
mkdir -p "$BUILD_DIR/test-home"
# ThreadSanitizer's runtime makes and deletes an empty file of its own as each
# instrumented program starts; a program that a test kills at that instant
# leaves it behind. It is no test's.
if [ "${QUON_TSAN:-OFF}" = ON ]; then
  QUON_LEFTOVERS_IGNORE="${QUON_LEFTOVERS_IGNORE:+$QUON_LEFTOVERS_IGNORE|}^/tmp/tsan\.rodata\.[0-9]+$"
fi
report="$BUILD_DIR/leftovers.txt"
rc=0
leftovers_run "$report" -- ctest --test-dir "$(realpath "$BUILD_DIR")" --output-on-failure --no-tests=error \
  -j "$JOBS" --timeout 300 "$@" || rc=$?
if [ -s "$report" ]; then
  echo "test.sh: the tests left these behind (outside their own folders):" >&2
  cat "$report" >&2
  [ "$rc" -ne 0 ] || rc=1
fi
exit "$rc"
