#!/usr/bin/env bash
# Fuzzes the STUN message reader for a bounded time (STUN_FUZZ_SECONDS, 25 by
# default) when clang with libFuzzer is available; built apart from the g++ tree.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build}
SECONDS_TO_RUN=${STUN_FUZZ_SECONDS:-25}
CXX_FUZZ=$(command -v clang++ || command -v clang++-14 || true)
if [ -z "$CXX_FUZZ" ]; then
  echo "stun-fuzz: clang++ not found, skipped"
  exit 0
fi
OUT="$BUILD_DIR/fuzz"
mkdir -p "$OUT/stun-corpus"
if ! "$CXX_FUZZ" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I. \
    tests/peeragent/stun/fuzz/stun_message_fuzz.cpp peeragent/engine/StunMessage.cpp peeragent/engine/Random.cpp \
    -o "$OUT/stun_message_fuzz" 2>"$OUT/stun-build.log"; then
  if grep -q "fuzzer" "$OUT/stun-build.log" && grep -qi "cannot find\|no such file" "$OUT/stun-build.log"; then
    echo "stun-fuzz: libFuzzer runtime missing (libclang-rt-14-dev), skipped"
    exit 0
  fi
  cat "$OUT/stun-build.log" >&2
  exit 1
fi
# Seeds: a binding request and a full binding answer.
printf '\x00\x01\x00\x08\x01AAAAAAAAAAAAAAA\x00\x03\x00\x04\x00\x00\x00\x00' >"$OUT/stun-corpus/seed-request"
printf '\x01\x01\x00\x24\x01BBBBBBBBBBBBBBB\x00\x01\x00\x08\x00\x01\x9c\xbb\xcb\x00\x71\x07\x00\x04\x00\x08\x00\x01\x0d\x96\xcb\x00\x71\x64\x00\x05\x00\x08\x00\x01\x0d\x97\xcb\x00\x71\x65' \
  >"$OUT/stun-corpus/seed-answer"
echo "stun-fuzz: running for ${SECONDS_TO_RUN}s"
"$OUT/stun_message_fuzz" -max_total_time="$SECONDS_TO_RUN" -max_len=2048 -timeout=10 -rss_limit_mb=1024 \
  -artifact_prefix="$OUT/" -print_final_stats=1 "$OUT/stun-corpus" 2>"$OUT/stun-fuzz.log" || {
  tail -40 "$OUT/stun-fuzz.log" >&2
  echo "stun-fuzz: crash or failure, see $OUT/stun-fuzz.log" >&2
  exit 1
}
grep -E "^stat::number_of_executed_units|^Done" "$OUT/stun-fuzz.log" || true
echo "stun-fuzz: no crash"
