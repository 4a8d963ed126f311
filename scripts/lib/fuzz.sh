# Sourced by the fuzz checks of scripts/checks.d: builds a libFuzzer target with
# clang, apart from the g++ tree, and runs it for a bounded time.
#   fuzz_build CHECK KEY BINARY SOURCE...   CHECK names the lines ("url-fuzz"),
#       KEY the corpus and logs under $BUILD_DIR/fuzz ("url"); without clang or
#       its libFuzzer runtime the check is skipped (exit 0), a failed build fails it.
#       The sources (and the harness) are compiled with coverage and the
#       sanitizers; arguments after them (libraries, -l flags) go to the link.
#   FUZZ_CHECK=name fuzz_link_libs NAME...  sets FUZZ_LIBS to the static
#       libraries libNAME.a of the g++ build in $BUILD_DIR, for what the code
#       under test calls but is not fuzzed itself (the log sink, the platform
#       layer). Skips the check when $BUILD_DIR is a sanitizer build (its
#       libraries need another runtime); fails it when one is not built.
#   (seeds go to "$FUZZ_CORPUS")
#   fuzz_run SECONDS MAX_LEN                runs it; a crash fails the check.

fuzz_build() {
  FUZZ_CHECK=$1 FUZZ_KEY=$2 FUZZ_BINARY=$3
  shift 3
  FUZZ_OUT="${BUILD_DIR:-build}/fuzz"
  FUZZ_CORPUS="$FUZZ_OUT/$FUZZ_KEY-corpus"
  local cxx build_log="$FUZZ_OUT/$FUZZ_KEY-build.log"
  cxx=$(command -v clang++ || command -v clang++-14 || true)
  if [ -z "$cxx" ]; then
    echo "$FUZZ_CHECK: clang++ not found, skipped"
    exit 0
  fi
  mkdir -p "$FUZZ_CORPUS"
  if ! "$cxx" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I. \
      -DQUON_VERSION='"fuzz"' "$@" -o "$FUZZ_OUT/$FUZZ_BINARY" 2>"$build_log"; then
    if grep -q "fuzzer" "$build_log" && grep -qi "cannot find\|no such file" "$build_log"; then
      echo "$FUZZ_CHECK: libFuzzer runtime missing (libclang-rt-14-dev), skipped"
      exit 0
    fi
    cat "$build_log" >&2
    exit 1
  fi
}

fuzz_link_libs() {
  local build=${BUILD_DIR:-build} name lib
  if grep -qE '^QUON_(SANITIZE|TSAN):BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
    echo "$FUZZ_CHECK: $build is a sanitizer build, whose libraries do not link into a fuzzer; skipped"
    exit 0
  fi
  FUZZ_LIBS=()
  for name in "$@"; do
    lib=$(find "$build" -name "lib$name.a" -not -path "$build/fuzz/*" -print -quit 2>/dev/null)
    if [ -z "$lib" ]; then
      echo "$FUZZ_CHECK: $build has no lib$name.a (build the tree first)" >&2
      exit 1
    fi
    FUZZ_LIBS+=("$lib")
  done
}

fuzz_run() {
  local seconds=$1 max_len=$2 log="$FUZZ_OUT/$FUZZ_KEY-fuzz.log"
  echo "$FUZZ_CHECK: running for ${seconds}s"
  "$FUZZ_OUT/$FUZZ_BINARY" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$FUZZ_OUT/" -print_final_stats=1 "$FUZZ_CORPUS" 2>"$log" || {
    tail -40 "$log" >&2
    echo "$FUZZ_CHECK: crash or failure, see $log" >&2
    exit 1
  }
  grep -E "^stat::number_of_executed_units|^Done" "$log" || true
  echo "$FUZZ_CHECK: no crash"
}
